// The Linux stand-ins: group listing, process identity, peer credentials and
// writes that never raise SIGPIPE.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "child_helpers.hpp"
#include "platform/group_listing.hpp"
#include "platform/peer_credentials.hpp"
#include "platform/process_identity.hpp"
#include "platform/quiet_write.hpp"

namespace {

// A failed listing becomes a single -1, so it can pass neither for an empty group nor for the
// expected three members.
std::vector<pid_t> listed(pid_t group, size_t room = 64) {
  std::vector<pid_t> slots(room);
  int bytes = list_group(group, slots.data(), slots.size());
  if (bytes < 0) {
    return {-1};
  }
  // The result is a byte count: three members give 12 bytes with a 4-byte pid_t, so three slots
  // are kept.
  slots.resize(static_cast<size_t>(bytes) / sizeof(pid_t));
  std::sort(slots.begin(), slots.end());
  return slots;
}

// The count includes ".", ".." and the descriptor that opendir itself holds. These add the same
// amount to each call, so only the difference between two counts means anything.
size_t open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  size_t count = 0;
  while (dir != nullptr && readdir(dir) != nullptr) {
    count++;
  }
  if (dir != nullptr) {
    closedir(dir);
  }
  return count;
}

TEST(GroupListing, ListsLiveAndEndedMembersAndStopsWhenFull) {
  pid_t pid = start_leader("sleep 100 & sleep 100 & exit 0");
  ASSERT_GT(pid, 1);
  // Three members are the ended shell and its two sleeps. has_ended leaves the shell uncollected,
  // which also keeps its pid, and so the group id, from being reused until the waitpid below.
  ASSERT_TRUE(eventually([&] { return has_ended(pid) && listed(pid).size() == 3; }));
  std::vector<pid_t> members = listed(pid);
  EXPECT_TRUE(std::find(members.begin(), members.end(), pid) != members.end())
      << "the ended, uncollected leader is listed";

  pid_t two[2];
  // Two slots for three members: the result is the size of the whole array, so a caller cannot
  // tell a group that just fits from one that was cut short.
  EXPECT_EQ(list_group(pid, two, 2), static_cast<int>(sizeof(two))) << "a full listing";
  EXPECT_TRUE(listed(2147483000).empty()) << "no such group";

  kill(-pid, SIGKILL);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
}

TEST(ProcStat, ReadsFieldsAfterTheLastParenthesis) {
  int sync[2];
  ASSERT_EQ(pipe(sync), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The child leads its own group but stays in the parent's session, so pgrp and session must
    // come from different fields to match below.
    setpgid(0, 0);
    // A parser that stopped at the first parenthesis would take "1" as the state and 2 as the
    // parent's pid.
    prctl(PR_SET_NAME, "a) 1 2 (b) 3", 0, 0, 0);
    close(sync[0]);
    close(sync[1]);
    pause();
    _exit(0);
  }
  // The parent's copy of the write end has to go first, or the read below would never see the end
  // of the pipe.
  close(sync[1]);
  char byte;
  ASSERT_EQ(read(sync[0], &byte, 1), 0) << "the child has named itself";
  close(sync[0]);
  proc_stat stat{};
  // The pipe closes before the child reaches pause, so the sleeping state has to be polled for.
  ASSERT_TRUE(eventually([&] { return stat_of(pid, &stat) && stat.state == 'S'; }));
  EXPECT_EQ(stat.ppid, getpid());
  EXPECT_EQ(stat.pgrp, pid);
  EXPECT_EQ(stat.session, getsid(0));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(ProcessIdentity, TakenOnlyFromAnUncollectedChildOfOurs) {
  pid_t pid = start_leader("exec sleep 100");
  ASSERT_GT(pid, 1);
  int64_t version = 0;
  int64_t now = 0;
  ASSERT_TRUE(take_child_identity(pid, &version));
  ASSERT_TRUE(read_pid_version(pid, &now));
  EXPECT_EQ(version, now);
  EXPECT_GT(version, 0);

  kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return has_ended(pid); }));
  EXPECT_TRUE(take_child_identity(pid, &version)) << "ended but not collected: still ours";
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  EXPECT_FALSE(take_child_identity(pid, &version)) << "collected";
  // Process 1 exists, so this shows that a running process is not enough: it must be a child of
  // the caller.
  EXPECT_FALSE(take_child_identity(1, &version)) << "not our child";

  int64_t self_version = 0;
  ASSERT_TRUE(read_pid_version(getpid(), &self_version));
  // Equality is allowed because two processes can start within the same clock tick.
  EXPECT_LE(self_version, version) << "a later process has a later start time";
}

// SIGPIPE at its default action would end this test program.
class QuietWrite : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = signal(SIGPIPE, SIG_DFL); }
  void TearDown() override { signal(SIGPIPE, saved_); }
  // A SIGPIPE shows up here only while it is blocked; unblocked, the default action would already
  // have ended the program.
  static bool sigpipe_pending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
  }
  sighandler_t saved_ = SIG_DFL;
};

TEST_F(QuietWrite, PipeWithoutReaderFailsWithEpipe) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  errno = 0;
  EXPECT_EQ(write_without_sigpipe(ends[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(sigpipe_pending());
  close(ends[1]);
}

TEST_F(QuietWrite, LeavesAnEarlierPendingSigpipeAlone) {
  sigset_t pipe_only;
  sigset_t saved;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // Blocking comes before raising, so the signal stays pending on this thread. A second SIGPIPE
  // from the write would merge with it, since standard signals do not queue.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_only, &saved), 0);
  ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  EXPECT_EQ(write_without_sigpipe(ends[1], "x", 1), -1);
  EXPECT_TRUE(sigpipe_pending()) << "somebody else's SIGPIPE was consumed";
  const timespec no_wait{0, 0};
  // Takes the pending signal before the old mask returns; unblocking it first would end the
  // program under the default action.
  EXPECT_EQ(sigtimedwait(&pipe_only, nullptr, &no_wait), SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  close(ends[1]);
}

TEST_F(QuietWrite, SocketWithoutPeerFailsWithEpipe) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  close(ends[1]);
  errno = 0;
  EXPECT_EQ(send_without_sigpipe(ends[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(ends[0]);
}

// A child that writes `text` to `fd` and, when `pass` is 0 or more, passes
// that descriptor along; the parent waits for it.
pid_t writer_child(int fd, const char* text, int pass) {
  pid_t pid = fork();
  if (pid != 0) {
    return pid;
  }
  iovec vector{const_cast<char*>(text), std::strlen(text)};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  union {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(int))];
  } control{};
  // With a negative `pass` the message keeps its null control pointer and carries the text alone.
  if (pass >= 0) {
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof(control.bytes);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &pass, sizeof(int));
  }
  // _exit ends the forked copy without running the test program's exit handlers or flushing its
  // inherited output buffers a second time.
  _exit(sendmsg(fd, &message, 0) == static_cast<ssize_t>(vector.iov_len) ? 0 : 1);
}

TEST(PeerCredentials, EachReadCarriesTheWritersCredentials) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  ASSERT_TRUE(enable_peer_credentials(ends[0]));
  pid_t first = writer_child(ends[1], "one", -1);
  // Each writer is gone before anything is read, so its pid must come from what the kernel stored
  // with the bytes when they were sent. Waiting also fixes the order: "one", then "two".
  ASSERT_EQ(waitpid(first, nullptr, 0), first);
  pid_t second = writer_child(ends[1], "two", -1);
  ASSERT_EQ(waitpid(second, nullptr, 0), second);

  for (pid_t writer : {first, second}) {
    char buffer[16] = {};
    peer_credentials creds{};
    bool known = false;
    // The buffer has room for all six queued bytes, so a result of 3 shows that the read stopped
    // where the writer changed.
    ASSERT_EQ(receive_with_credentials(ends[0], buffer, sizeof(buffer), &creds, &known), 3)
        << "bytes of two writers are never returned together";
    EXPECT_TRUE(known);
    EXPECT_EQ(creds.pid, writer);
    EXPECT_EQ(creds.uid, getuid());
    EXPECT_EQ(creds.gid, getgid());
  }
  close(ends[0]);
  close(ends[1]);
}

TEST(PeerCredentials, NoneWithoutPasscred) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  ASSERT_EQ(write(ends[1], "x", 1), 1);
  char byte;
  peer_credentials creds{};
  // Starts as true so that the check below passes only if the call clears it.
  bool known = true;
  EXPECT_EQ(receive_with_credentials(ends[0], &byte, 1, &creds, &known), 1);
  EXPECT_FALSE(known);
  close(ends[0]);
  close(ends[1]);
}

TEST(PeerCredentials, PassedDescriptorsAreClosed) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  ASSERT_TRUE(enable_peer_credentials(ends[0]));
  // Counted after the socket pair is open, so a received descriptor left open would make the later
  // count one higher. The writer's own descriptors belong to another process and do not show here.
  size_t before = open_descriptors();
  pid_t writer = writer_child(ends[1], "fd", 1);
  ASSERT_EQ(waitpid(writer, nullptr, 0), writer);
  char buffer[4];
  peer_credentials creds{};
  bool known = false;
  EXPECT_EQ(receive_with_credentials(ends[0], buffer, sizeof(buffer), &creds, &known), 2);
  EXPECT_EQ(open_descriptors(), before);
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
