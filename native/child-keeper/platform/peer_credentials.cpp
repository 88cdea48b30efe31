/*
 * Has the kernel attach the sender's ids to data arriving on a socket, then reads that data with
 * recvmsg so that the ids come back beside the bytes. Each read walks the control messages, copies
 * the ids out and closes descriptors that came along. After a failed read, or one without
 * credentials, the caller's creds keep their old content and only the known flag tells.
 */
#include "platform/peer_credentials.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

bool enable_peer_credentials(int fd) {
  int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) == 0;
}

namespace {

constexpr size_t passed_fd_room = 16;

void close_passed_descriptors(const cmsghdr* header) {
  // cmsg_len counts the header too; two descriptors leave 8 bytes here, so a count of 2.
  size_t bytes = header->cmsg_len - CMSG_LEN(0);
  size_t count = bytes / sizeof(int);
  const unsigned char* data = CMSG_DATA(header);
  for (size_t i = 0; i < count; i++) {
    int fd;
    std::memcpy(&fd, data + i * sizeof(int), sizeof(int));
    close(fd);
  }
}

}  // namespace

ssize_t receive_with_credentials(int fd, void* buffer, size_t size, peer_credentials* creds,
                                 bool* known) {
  // The union gives the bytes the alignment that the CMSG macros need.
  union {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * passed_fd_room)];
  } control;
  std::memset(&control, 0, sizeof(control));
  iovec vector{buffer, size};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof(control.bytes);

  *known = false;
  ssize_t received = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  if (received < 0) {
    return received;
  }
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET) {
      continue;
    }
    if (header->cmsg_type == SCM_RIGHTS) {
      close_passed_descriptors(header);
    } else if (header->cmsg_type == SCM_CREDENTIALS &&
               header->cmsg_len == CMSG_LEN(sizeof(ucred))) {
      ucred taken;
      std::memcpy(&taken, CMSG_DATA(header), sizeof(taken));
      creds->pid = taken.pid;
      creds->uid = taken.uid;
      creds->gid = taken.gid;
      *known = true;
    }
  }
  return received;
}
