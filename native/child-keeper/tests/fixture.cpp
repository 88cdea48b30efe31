// A child program for the tests: behaviours that /bin/sh cannot show
// exactly, each chosen by the first argument.
//
//   channel-echo        copy standard input to descriptor 3, then echo what
//                       arrives on 3 back to it until its end; exit 0
//   grandchild-writes   a grandchild writes "g" to descriptor 3 and ends; the
//                       child waits for the end of 3
//   stuck PIDFILE       leaves a zombie in its own group whose parent is in
//                       another group and never collects it, writes that
//                       parent's pid to PIDFILE, then sleeps. PIDFILE
//                       appears only whole; with CHILD_KEEPER_FIXTURE_HOLD
//                       set, a third of a second after it was written
//   pass-descriptors    sends "d" on descriptor 3 twenty times, the n-th with
//                       n descriptors of /dev/null attached (more than a
//                       reader may have room for), then waits for the end of 3
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int channel_fd = 3;
constexpr unsigned stuck_parent_lifetime_s = 120;

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Copies `from` to `to` until the end of `from`; false on an error.
bool copy_stream(int from, int to) {
  char buffer[65536];
  for (;;) {
    ssize_t got = read(from, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      return true;
    }
    if (!write_all(to, buffer, static_cast<size_t>(got))) {
      return false;
    }
  }
}

// Reads until the end of `fd` or an error.
void wait_for_end(int fd) {
  char byte;
  for (;;) {
    ssize_t got = read(fd, &byte, 1);
    if (got == 0 || (got < 0 && errno != EINTR)) {
      return;
    }
  }
}

int channel_echo() {
  if (!copy_stream(0, channel_fd) || !copy_stream(channel_fd, channel_fd)) {
    return 1;
  }
  return 0;
}

int grandchild_writes() {
  pid_t grandchild = fork();
  if (grandchild < 0) {
    return 1;
  }
  if (grandchild == 0) {
    _exit(write_all(channel_fd, "g", 1) ? 0 : 1);
  }
  wait_for_end(channel_fd);
  return 0;
}

constexpr int passed_rounds = 20;

// One byte with `count` descriptors of /dev/null attached.
bool send_descriptors(int count) {
  int fds[passed_rounds];
  for (int i = 0; i < count; i++) {
    fds[i] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fds[i] < 0) {
      return false;
    }
  }
  union {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(fds))];
  } control{};
  char byte = 'd';
  iovec vector{&byte, 1};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<size_t>(count));
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<size_t>(count));
  std::memcpy(CMSG_DATA(header), fds, sizeof(int) * static_cast<size_t>(count));
  ssize_t sent;
  do {
    sent = sendmsg(channel_fd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  for (int i = 0; i < count; i++) {
    close(fds[i]);
  }
  return sent == 1;
}

int pass_descriptors() {
  for (int round = 1; round <= passed_rounds; round++) {
    if (!send_descriptors(round)) {
      return 1;
    }
  }
  wait_for_end(channel_fd);
  return 0;
}

// The parent outside the group: it never collects its child, which joined
// the leader's group before it ended.
int stuck_parent(pid_t leader, const char* pidfile) {
  if (setpgid(0, 0) != 0) {
    return 1;
  }
  pid_t zombie = fork();
  if (zombie < 0) {
    return 1;
  }
  if (zombie == 0) {
    _exit(setpgid(0, leader) == 0 ? 0 : 1);
  }
  siginfo_t info;
  std::memset(&info, 0, sizeof(info));
  if (waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT) != 0) {
    return 1;
  }
  char text[32];
  int length = std::snprintf(text, sizeof(text), "%d\n", static_cast<int>(getpid()));
  // Written beside it and renamed: a reader that sees the file sees the pid,
  // never an empty file that would read as 0, the caller's own group.
  char part[4096];
  int part_length = std::snprintf(part, sizeof(part), "%s.part", pidfile);
  if (length < 0 || part_length < 0 || static_cast<size_t>(part_length) >= sizeof(part)) {
    return 1;
  }
  int fd = open(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || !write_all(fd, text, static_cast<size_t>(length))) {
    return 1;
  }
  close(fd);
  if (std::getenv("CHILD_KEEPER_FIXTURE_HOLD") != nullptr) {
    usleep(300000);
  }
  if (rename(part, pidfile) != 0) {
    return 1;
  }
  // Bounded, in case a test forgets it.
  sleep(stuck_parent_lifetime_s);
  return 0;
}

int stuck(const char* pidfile) {
  pid_t leader = getpid();
  pid_t parent = fork();
  if (parent < 0) {
    return 1;
  }
  if (parent == 0) {
    _exit(stuck_parent(leader, pidfile));
  }
  for (;;) {
    pause();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "channel-echo") == 0) {
    return channel_echo();
  }
  if (argc == 2 && std::strcmp(argv[1], "grandchild-writes") == 0) {
    return grandchild_writes();
  }
  if (argc == 2 && std::strcmp(argv[1], "pass-descriptors") == 0) {
    return pass_descriptors();
  }
  if (argc == 3 && std::strcmp(argv[1], "stuck") == 0) {
    return stuck(argv[2]);
  }
  return 2;
}
