// The process primitives beneath every method: exit probe, group census,
// reap, group kill and the bounded blocking rollback. Each takes the child's
// pid, which is also its process group id (every owned child leads its own
// session). No state, no JavaScript, no heap.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

enum class probe_state { running, exited, lost };

struct probe_outcome {
  probe_state state;
  int code;    // si_code of an exited child: CLD_EXITED, CLD_KILLED, CLD_DUMPED
  int status;  // exit status, or the signal number
};

enum class census_state { invalid, leader_absent, counted };

struct census_outcome {
  census_state state;
  uint32_t others;  // members other than the leader, when counted
};

inline constexpr size_t census_slots = 4096;

// Milliseconds of the monotonic clock.
int64_t monotonic_ms();

// Has the child ended? Never collects it.
probe_outcome probe_exit(pid_t pid);

// How many other processes are in the group whose leader is `pid`?
census_outcome census_group(pid_t pid);

// Judges a listing of `bytes` bytes in `slots` (room for census_slots ids): a
// failed, empty or completely full listing is invalid.
census_outcome judge_census(pid_t pid, const pid_t* slots, int bytes);

// Collects the ended child without blocking; true when this call collected it.
bool reap_child(pid_t pid);

// SIGKILL to the whole group; ESRCH and EPERM count as done.
bool kill_group(pid_t pid);

// Kills the group again and again until the child has ended and is alone in
// its group, then collects it. The pass after the first kill comes as soon as
// a running leader has ended, the later ones 10 ms apart. Gives up after
// about 2 seconds.
// `seen`, when given, gets the probe of the ended child that it collected.
bool rollback_blocking(pid_t pid, probe_outcome* seen = nullptr);

// rollback_blocking for several children against one deadline: every group
// is killed on the first pass and the later passes, 10 ms apart, go over the
// children not yet collected, so that N children cost one deadline, not N.
// `outcomes` holds a zero for each child on entry; on return 1 for each
// child rolled back, -1 or 0 for each that was not.
void rollback_all(const pid_t* pids, int8_t* outcomes, size_t count);

// Told the pid of each child whose rollback (rollback_blocking or
// rollback_all) gave up at its deadline; none when null, as in the shipped
// addon. The tests' build sets it, so that a test allows for a child that a
// loaded machine had not ended yet only when a deadline really passed.
extern void (*rollback_deadline_passed)(pid_t pid);

// The clock a rollback reads and the wait between its passes. `watch` is the
// running leader's end watch, or -1 once the leader has ended (or when no
// watch could be had): then the wait is a plain sleep.
struct rollback_pacing {
  int64_t (*now_ms)();
  void (*wait)(int watch, int64_t timeout_ms);
};

// rollback_blocking with the given clock and wait; the tests count its passes
// with their own.
bool rollback_paced(pid_t pid, const rollback_pacing& pacing, probe_outcome* seen = nullptr);
