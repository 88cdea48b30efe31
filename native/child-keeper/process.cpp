#include "process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "platform/group_listing.hpp"

namespace {

constexpr int64_t rollback_deadline_ms = 2000;
constexpr long rollback_pass_ns = 10000000;

void sleep_one_pass() {
  timespec request{0, rollback_pass_ns};
  while (nanosleep(&request, &request) != 0 && errno == EINTR) {
  }
}

}  // namespace

int64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

probe_outcome probe_exit(pid_t pid) {
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof(info));
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) {
        continue;
      }
      return {probe_state::lost, 0, 0};
    }
    if (info.si_pid == pid) {
      return {probe_state::exited, info.si_code, info.si_status};
    }
    return {probe_state::running, 0, 0};
  }
}

census_outcome judge_census(pid_t pid, const pid_t* slots, int bytes) {
  constexpr int full = static_cast<int>(census_slots * sizeof(pid_t));
  if (bytes < 1 || bytes >= full || bytes % static_cast<int>(sizeof(pid_t)) != 0) {
    return {census_state::invalid, 0};
  }
  size_t count = static_cast<size_t>(bytes) / sizeof(pid_t);
  bool leader = false;
  uint32_t others = 0;
  for (size_t i = 0; i < count; i++) {
    if (slots[i] == pid) {
      leader = true;
    } else if (slots[i] > 0) {
      others++;
    }
  }
  if (!leader) {
    return {census_state::leader_absent, 0};
  }
  return {census_state::counted, others};
}

census_outcome census_group(pid_t pid) {
  pid_t slots[census_slots];
  int bytes = list_group(pid, slots, census_slots);
  return judge_census(pid, slots, bytes);
}

bool reap_child(pid_t pid) {
  for (;;) {
    int status = 0;
    pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped < 0 && errno == EINTR) {
      continue;
    }
    return reaped == pid;
  }
}

bool kill_group(pid_t pid) {
  // -0 and -1 would name our own group and every process: never.
  if (pid < 2) {
    return false;
  }
  if (kill(-pid, SIGKILL) == 0) {
    return true;
  }
  return errno == ESRCH || errno == EPERM;
}

bool rollback_blocking(pid_t pid) {
  int64_t deadline = monotonic_ms() + rollback_deadline_ms;
  for (;;) {
    probe_outcome probe = probe_exit(pid);
    if (probe.state == probe_state::lost) {
      return false;
    }
    if (probe.state == probe_state::exited) {
      census_outcome census = census_group(pid);
      if (census.state == census_state::counted && census.others == 0) {
        return reap_child(pid);
      }
    }
    if (!kill_group(pid)) {
      return false;
    }
    if (monotonic_ms() >= deadline) {
      return false;
    }
    sleep_one_pass();
  }
}
