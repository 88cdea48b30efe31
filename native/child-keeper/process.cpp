/*
 * Ends a child together with its process group and collects it last. Each pass probes the leader
 * without collecting it, counts the group once the leader has ended, and reaps only when nobody
 * else is left; otherwise it sends SIGKILL to the group and waits for the next pass. The
 * uncollected leader keeps its pid reserved, so the group id cannot come to name strangers while
 * signals are still sent. One child can be rolled back with a watch that shortens the wait, or
 * many under one shared deadline.
 */
#include "process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/child_end_watch.hpp"
#include "platform/group_listing.hpp"

namespace {

constexpr int64_t rollback_deadline_ms = 2000;
constexpr int64_t rollback_pass_ms = 10;

void report_deadline(pid_t pid) {
  if (rollback_deadline_passed != nullptr) {
    rollback_deadline_passed(pid);
  }
}

// An interrupted nanosleep writes the time left into request, so the loop finishes the remainder.
// 10 ms becomes 0 s and 10,000,000 ns.
void sleep_ms(int64_t ms) {
  timespec request{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&request, &request) != 0 && errno == EINTR) {
  }
}

// While the leader runs, the wait ends as soon as it ends: its group is
// usually empty a moment later, not a whole pass later.
void wait_pass(int watch, int64_t timeout_ms) {
  if (watch >= 0) {
    wait_child_end(watch, timeout_ms);
  } else {
    sleep_ms(timeout_ms);
  }
}

void close_watch(int* watch) {
  if (*watch >= 0) {
    close(*watch);
    *watch = -1;
  }
}

// True only once the child is reaped. *seen is filled just before the reap, so it may be set even
// when the result is false.
bool rollback_passes(pid_t pid, const rollback_pacing& pacing, int* watch, probe_outcome* seen) {
  int64_t deadline = pacing.now_ms() + rollback_deadline_ms;
  for (;;) {
    probe_outcome probe = probe_exit(pid);
    if (probe.state == probe_state::lost) {
      return false;
    }
    if (probe.state == probe_state::exited) {
      // Its work is done, and an ended leader's watch is readable for good.
      // The census may need the descriptor.
      close_watch(watch);
      census_outcome census = census_group(pid);
      if (census.state == census_state::counted && census.others == 0) {
        if (seen != nullptr) {
          *seen = probe;
        }
        return reap_child(pid);
      }
    } else if (*watch < 0) {
      // Running, so still our uncollected child: the watch names it.
      *watch = watch_child_end(pid);
    }
    if (!kill_group(pid)) {
      return false;
    }
    // Checked after the kill, so even an expired deadline has been preceded by a SIGKILL in the
    // same pass.
    if (pacing.now_ms() >= deadline) {
      report_deadline(pid);
      return false;
    }
    // Once the leader has ended its watch is closed: later passes sleep.
    pacing.wait(*watch, rollback_pass_ms);
  }
}

}  // namespace

void (*rollback_deadline_passed)(pid_t pid) = nullptr;

int64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

probe_outcome probe_exit(pid_t pid) {
  for (;;) {
    siginfo_t info;
    // With WNOHANG, waitid also returns 0 for a child that still runs; the zeroed si_pid is what
    // tells that case from an exit.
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
  // A completely filled buffer may have been cut short, so it counts as invalid rather than as a
  // total.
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
  // The uncollected leader must appear in its own group, so a list without it proves nothing. For
  // pid 50, slots 50, 51, 0 give one other.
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
    // With WNOHANG, waitpid returns 0 for a child still running, which gives false here.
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
  // Neither error ends the rollback: the next pass's probe and census decide.
  return errno == ESRCH || errno == EPERM;
}

namespace {

enum class pass_outcome { collected, failed, pending };

// One pass of a rollback without a watch: collect the child if it ended and
// is alone, else kill its group again.
pass_outcome rollback_pass(pid_t pid) {
  probe_outcome probe = probe_exit(pid);
  if (probe.state == probe_state::lost) {
    return pass_outcome::failed;
  }
  if (probe.state == probe_state::exited) {
    census_outcome census = census_group(pid);
    if (census.state == census_state::counted && census.others == 0) {
      return reap_child(pid) ? pass_outcome::collected : pass_outcome::failed;
    }
  }
  return kill_group(pid) ? pass_outcome::pending : pass_outcome::failed;
}

}  // namespace

// An outcome of 0 is open on entry, 1 means collected and -1 failed; nonzero entries are skipped.
// Those still open at the deadline stay 0 and are reported.
void rollback_all(const pid_t* pids, int8_t* outcomes, size_t count) {
  int64_t deadline = monotonic_ms() + rollback_deadline_ms;
  for (;;) {
    bool pending = false;
    for (size_t i = 0; i < count; i++) {
      if (outcomes[i] != 0) {
        continue;
      }
      pass_outcome outcome = rollback_pass(pids[i]);
      if (outcome == pass_outcome::collected) {
        outcomes[i] = 1;
      } else if (outcome == pass_outcome::failed) {
        outcomes[i] = -1;
      } else {
        pending = true;
      }
    }
    if (!pending) {
      return;
    }
    if (monotonic_ms() >= deadline) {
      for (size_t i = 0; i < count; i++) {
        if (outcomes[i] == 0) {
          report_deadline(pids[i]);
        }
      }
      return;
    }
    sleep_ms(rollback_pass_ms);
  }
}

// Owns the watch, so the descriptor is closed whichever way the passes end.
bool rollback_paced(pid_t pid, const rollback_pacing& pacing, probe_outcome* seen) {
  int watch = -1;
  bool done = rollback_passes(pid, pacing, &watch, seen);
  close_watch(&watch);
  return done;
}

bool rollback_blocking(pid_t pid, probe_outcome* seen) {
  return rollback_paced(pid, {monotonic_ms, wait_pass}, seen);
}
