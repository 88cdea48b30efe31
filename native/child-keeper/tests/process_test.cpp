// The process primitives against real children.
#include "process.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "child_helpers.hpp"

namespace {

// Each test starts short-lived shell scripts or a fixture program as leaders of their own process
// groups, polls until the kernel shows the wanted state, then calls one primitive and checks both
// its answer and what is left behind. The order inside a test matters: an ended child stays
// visible as a zombie until it is collected, and collecting it changes what the probe, the census
// and the rollback report afterwards. The judging of census listings is tested on hand-made
// buffers without processes, and the pacing of the rollback on a fake clock held in a shared
// record that is reset before each run.
struct probe_case {
  const char* name;
  const char* script;
  bool kill_it;
  probe_state state;
  // One of the CLD_ values; it decides how status is read: an exit code for CLD_EXITED, a signal
  // number for CLD_KILLED.
  int code;
  int status;
};

TEST(ProbeExit, ReportsHowTheChildEndedWithoutCollectingIt) {
  const probe_case cases[] = {
      {"exit 3", "exit 3", false, probe_state::exited, CLD_EXITED, 3},
      {"exit 0", "exit 0", false, probe_state::exited, CLD_EXITED, 0},
      {"killed", "exec sleep 100", true, probe_state::exited, CLD_KILLED, SIGKILL},
  };
  for (const probe_case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = start_leader(c.script);
    ASSERT_GT(pid, 1);
    if (c.kill_it) {
      ASSERT_EQ(kill(pid, SIGKILL), 0);
    }
    // The end arrives some time after the fork or the kill, so it is polled for. has_ended must
    // leave the zombie in place, or the probes below would find nothing.
    ASSERT_TRUE(eventually([&] { return has_ended(pid); }));
    // The second round shows that the first probe left the child waitable: had it collected the
    // child, the state would now be lost.
    for (int again = 0; again < 2; again++) {
      probe_outcome probe = probe_exit(pid);
      EXPECT_EQ(probe.state, c.state);
      EXPECT_EQ(probe.code, c.code);
      EXPECT_EQ(probe.status, c.status);
    }
    // With WNOHANG the pid comes back only if the zombie is still there to collect. This call also
    // cleans it up.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), pid) << "the probe collected the child";
  }
}

TEST(ProbeExit, RunningAndLost) {
  pid_t pid = start_leader("exec sleep 100");
  ASSERT_GT(pid, 1);
  EXPECT_EQ(probe_exit(pid).state, probe_state::running);
  kill(pid, SIGKILL);
  // Collects the child directly, so that its pid no longer names a child of this process when it
  // is probed next.
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(probe_exit(pid).state, probe_state::lost) << "collected elsewhere";
  EXPECT_EQ(probe_exit(1).state, probe_state::lost) << "never our child";
}

struct judge_case {
  const char* name;
  std::initializer_list<pid_t> slots;
  // -1 stands for a failed listing, so the marker for "use the real size" has to be another value.
  // With 4-byte ids, {7, leader, 9} gives 12 bytes and two others, while 3 bytes do not make up
  // one whole slot.
  int bytes;  // -2: the size of the slots
  census_state state;
  uint32_t others;
};

TEST(JudgeCensus, AcceptsOnlyListingsThatCanBeTrusted) {
  constexpr pid_t leader = 500;
  const judge_case cases[] = {
      {"listing failed", {}, -1, census_state::invalid, 0},
      {"empty listing", {}, 0, census_state::invalid, 0},
      {"partial slot", {leader}, 3, census_state::invalid, 0},
      {"leader alone", {leader}, -2, census_state::counted, 0},
      {"leader and two", {7, leader, 9}, -2, census_state::counted, 2},
      {"zero and negative slots skipped", {0, leader, -4, 0, 8}, -2, census_state::counted, 1},
      {"leader absent", {7, 8}, -2, census_state::leader_absent, 0},
  };
  for (const judge_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The slots behind the listed ones stay zero; the byte count alone tells how much of the
    // buffer is meant.
    pid_t slots[census_slots] = {};
    size_t n = 0;
    for (pid_t slot : c.slots) {
      slots[n++] = slot;
    }
    int bytes = c.bytes == -2 ? static_cast<int>(n * sizeof(pid_t)) : c.bytes;
    census_outcome outcome = judge_census(leader, slots, bytes);
    EXPECT_EQ(outcome.state, c.state);
    EXPECT_EQ(outcome.others, c.others);
  }
}

// A listing that fills the buffer cannot be told from one that was cut off, so it has to be
// refused even though every slot holds a plausible id.
TEST(JudgeCensus, FullBufferIsInvalidOneLessIsCounted) {
  pid_t slots[census_slots];
  for (size_t i = 0; i < census_slots; i++) {
    slots[i] = static_cast<pid_t>(1000 + i);
  }
  constexpr int full = static_cast<int>(census_slots * sizeof(pid_t));
  EXPECT_EQ(judge_census(1000, slots, full).state, census_state::invalid);
  census_outcome almost = judge_census(1000, slots, full - static_cast<int>(sizeof(pid_t)));
  EXPECT_EQ(almost.state, census_state::counted);
  // One slot less leaves census_slots - 1 ids, and the leader, 1000 in the first slot, is not
  // counted among the others.
  EXPECT_EQ(almost.others, census_slots - 2);
}

TEST(CensusGroup, CountsMembersOfTheGroupOnly) {
  std::string moved = temp_path("moved");
  // In a script a background job is no group leader, so setsid runs sleep in the same process and
  // $! stays its pid. The final wait keeps the shell, and with it the leader, alive.
  std::string script = "sleep 100 & sleep 100 & setsid sleep 100 & echo $! > " + moved + "; wait";
  pid_t pid = start_leader(script.c_str());
  ASSERT_GT(pid, 1);
  // The third grandchild is in the group until its setsid() has run: only
  // once it leads a group of its own is the group's count the two others.
  pid_t outside = 0;
  // The lambda stores each reading in outside, which holds the pid once the poll succeeds;
  // anything up to 1 counts as not written yet.
  ASSERT_TRUE(eventually([&] { return (outside = read_pid_file(moved)) > 1; }));
  ASSERT_TRUE(eventually([&] { return getpgid(outside) == outside; }))
      << "the third grandchild leads a group of its own";
  ASSERT_TRUE(eventually([&] {
    census_outcome census = census_group(pid);
    return census.state == census_state::counted && census.others == 2;
  })) << "two grandchildren in the group; the one in its own group is not counted";

  EXPECT_TRUE(rollback_blocking(pid));
  EXPECT_TRUE(is_alive(outside)) << "a process in another group is not killed";
  EXPECT_EQ(census_group(pid).state, census_state::invalid) << "empty group";
  // It left the group, so the rollback did not reach it and it has to be killed by its own pid.
  kill(outside, SIGKILL);
  std::remove(moved.c_str());
}

TEST(CensusGroup, AnEndedLeaderIsStillListed) {
  pid_t pid = start_leader("exit 0");
  ASSERT_GT(pid, 1);
  ASSERT_TRUE(eventually([&] { return has_ended(pid); }));
  // A zombie keeps its group membership until it is collected, so the leader is found and nobody
  // else is.
  census_outcome census = census_group(pid);
  EXPECT_EQ(census.state, census_state::counted);
  EXPECT_EQ(census.others, 0u);
  EXPECT_TRUE(reap_child(pid));
}

TEST(ReapChild, CollectsOnlyAnEndedChildOfOurs) {
  pid_t pid = start_leader("exec sleep 100");
  ASSERT_GT(pid, 1);
  EXPECT_FALSE(reap_child(pid)) << "still running";
  kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return has_ended(pid); }));
  EXPECT_TRUE(reap_child(pid));
  EXPECT_FALSE(reap_child(pid)) << "already collected";
  EXPECT_FALSE(reap_child(1));
}

TEST(KillGroup, KillsEveryMemberAndToleratesAnEmptyGroup) {
  pid_t pid = start_leader("sleep 100 & sleep 100 & wait");
  ASSERT_GT(pid, 1);
  // Waits until the shell has forked both sleeps, so that the kill has three members to reach.
  ASSERT_TRUE(eventually([&] { return census_group(pid).others == 2; }));
  EXPECT_TRUE(kill_group(pid));
  ASSERT_TRUE(eventually([&] { return has_ended(pid); }));
  // The killed sleeps lose their parent and stay in the group until whoever inherits them collects
  // them, hence the poll. The uncollected leader keeps the state at counted.
  ASSERT_TRUE(eventually([&] {
    census_outcome census = census_group(pid);
    return census.state == census_state::counted && census.others == 0;
  }));
  EXPECT_EQ(probe_exit(pid).code, CLD_KILLED);
  EXPECT_TRUE(reap_child(pid));
  EXPECT_TRUE(kill_group(pid)) << "ESRCH counts as done";
}

// Negated for a group kill, 0 would still mean the caller's own group, 1 would become -1, every
// process that may be signalled, and -5 would become the single process 5.
TEST(KillGroup, RefusesIdsThatNameOurGroupOrEveryProcess) {
  EXPECT_FALSE(kill_group(0));
  EXPECT_FALSE(kill_group(1));
  EXPECT_FALSE(kill_group(-5));
}

struct rollback_case {
  const char* name;
  const char* script;
  bool wait_end;  // let the leader end by itself first
  int code;       // how the leader ended, seen before it is collected
};

TEST(RollbackBlocking, EndsTheGroupAndCollectsTheChild) {
  const rollback_case cases[] = {
      {"ended by itself, alone", "exit 3", true, CLD_EXITED},
      {"sleeps forever", "exec sleep 100", false, CLD_KILLED},
      {"running with grandchildren", "sleep 100 & sleep 100 & wait", false, CLD_KILLED},
      {"ended, grandchild left in the group", "sleep 100 & exit 0", true, CLD_EXITED},
  };
  for (const rollback_case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = start_leader(c.script);
    ASSERT_GT(pid, 1);
    if (c.wait_end) {
      ASSERT_TRUE(eventually([&] { return has_ended(pid); }));
    }
    EXPECT_TRUE(rollback_blocking(pid));
    EXPECT_EQ(probe_exit(pid).state, probe_state::lost) << "collected";
    // -1 means there is no such child any more; 0 would mean that it is still running.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(census_group(pid).state, census_state::invalid) << "nothing of the group is left";
  }
}

TEST(RollbackBlocking, LostChildFailsAtOnceWithoutSignal) {
  pid_t pid = start_leader("sleep 100 & exit 0");
  ASSERT_GT(pid, 1);
  ASSERT_TRUE(eventually([&] { return has_ended(pid); }));
  // Takes the leader away first; the sleeping grandchild keeps the group in existence under the
  // same id.
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  EXPECT_FALSE(rollback_blocking(pid));
  census_outcome census = census_group(pid);
  EXPECT_EQ(census.state, census_state::leader_absent) << "the grandchild was not killed";
  // Still aimed at the right group: an id in use by a group is not given to a new process.
  kill(-pid, SIGKILL);
}

// A leader (*pid) whose group keeps a zombie that nobody collects until the
// parent of that zombie (*parent, outside the group) is killed.
bool start_stuck(const std::string& pidfile, pid_t* pid, pid_t* parent) {
  const char* fixture = std::getenv("CHILD_KEEPER_FIXTURE");
  if (fixture == nullptr) {
    ADD_FAILURE() << "CHILD_KEEPER_FIXTURE names the fixture program";
    return false;
  }
  *pid = fork();
  if (*pid == 0) {
    // Makes the child leader of a new group whose id is its pid, which the group kill and the
    // census rely on.
    setsid();
    execl(fixture, fixture, "stuck", pidfile.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and buffered output copied from
    // the test process.
    _exit(127);
  }
  // A failed fork gives -1 and ends here without polling. Otherwise the pid file tells when the
  // fixture is ready.
  return *pid > 1 && eventually([&] { return (*parent = read_pid_file(pidfile)) > 1; });
}

TEST(RollbackBlocking, GivesUpAtTheDeadlineWhileAMemberCannotGo) {
  std::string pidfile = temp_path("stuck");
  pid_t pid = 0;
  pid_t parent = 0;
  ASSERT_TRUE(start_stuck(pidfile, &pid, &parent));

  // Only a lower bound: a loaded machine makes the call longer, never shorter.
  int64_t before = monotonic_ms();
  EXPECT_FALSE(rollback_blocking(pid)) << "an uncollected zombie stays in the group";
  EXPECT_GE(monotonic_ms() - before, 2000) << "gave up before the deadline";
  EXPECT_TRUE(has_ended(pid)) << "the group was killed all the same";
  // Orphans the zombie, so that its new parent can collect it and the group can become empty.
  kill(parent, SIGKILL);
  EXPECT_TRUE(rollback_blocking(pid)) << "once the zombie is collected by its new parent";
  std::remove(pidfile.c_str());
}

TEST(RollbackAll, EndsEveryGroupAndCollectsEveryChildButALostOne) {
  pid_t pids[5];
  for (int i = 0; i < 3; i++) {
    pids[i] = start_leader("sleep 100 & sleep 100 & wait");
    ASSERT_GT(pids[i], 1);
  }
  pids[3] = start_leader("exit 3");
  pids[4] = start_leader("exit 0");
  ASSERT_TRUE(pids[3] > 1 && pids[4] > 1);
  ASSERT_EQ(waitpid(pids[4], nullptr, 0), pids[4]) << "collected here: lost to the rollback";
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(eventually([&] {
      census_outcome census = census_group(pids[i]);
      return census.state == census_state::counted && census.others == 2;
    }));
  }
  ASSERT_TRUE(eventually([&] { return has_ended(pids[3]); }));

  // Zero is neither 1 nor -1, so an entry that the rollback leaves unwritten fails the checks
  // below.
  int8_t outcomes[5] = {};
  rollback_all(pids, outcomes, 5);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(outcomes[i], 1) << "child " << i;
    EXPECT_EQ(waitpid(pids[i], nullptr, WNOHANG), -1) << "child " << i << " was collected";
    // Signal 0 delivers nothing and only asks whether the group has a member left.
    EXPECT_EQ(kill(-pids[i], 0), -1) << "group " << i << " is gone";
  }
  EXPECT_EQ(outcomes[4], -1) << "a lost child fails";
}

// A clock that moves only when the rollback waits, by as much as it asks:
// the passes can be counted whatever the machine's speed.
struct paced_run {
  int64_t now = 1000000;
  int waits = 0;
  int watched = 0;        // waits that could end early, at the leader's end
  int64_t longest = 0;    // the longest wait asked for
  // Negative until the first wait, which then sets it whatever its length.
  int64_t shortest = -1;  // the shortest wait asked for
};
// Global because the clock and the wait are handed over as plain functions with no room for
// context. A test must reset it before its run, or counts from an earlier one carry over.
paced_run run;

int64_t fake_now() {
  return run.now;
}

// watch is a descriptor to poll for the leader's end, or negative when there is nothing to watch.
void fake_wait(int watch, int64_t timeout_ms) {
  run.waits++;
  // Adds the full timeout even if a watched wait ends early, so the fake time depends only on what
  // was asked for.
  run.now += timeout_ms;
  run.longest = std::max(run.longest, timeout_ms);
  run.shortest = run.shortest < 0 ? timeout_ms : std::min(run.shortest, timeout_ms);
  if (watch >= 0) {
    run.watched++;
    // Really wait for the leader's end, so that the next pass sees it.
    pollfd entry{watch, POLLIN, 0};
    // The 5000 ms are real time, not the fake clock's: they keep a missing end from hanging the
    // test.
    EXPECT_EQ(poll(&entry, 1, 5000), 1) << "the watch turns readable once the leader ends";
  }
}

// Passes fall at 0, 10, 20 and so on up to 2000 ms on the fake clock, so the 200 waits of 10 ms
// add up to the deadline exactly.
TEST(RollbackPaced, PassesTenMillisecondsApartUntilTwoSecondsHavePassed) {
  std::string pidfile = temp_path("paced");
  pid_t pid = 0;
  pid_t parent = 0;
  ASSERT_TRUE(start_stuck(pidfile, &pid, &parent));

  run = paced_run{};
  int64_t start = run.now;
  EXPECT_FALSE(rollback_paced(pid, {fake_now, fake_wait}));
  EXPECT_EQ(run.now - start, 2000) << "the deadline, in the rollback's own clock";
  EXPECT_EQ(run.waits, 200) << "one wait between each two of the 201 passes";
  EXPECT_EQ(run.shortest, 10);
  EXPECT_EQ(run.longest, 10);
  EXPECT_EQ(run.watched, 1) << "only the wait after the first kill watches the running leader; "
                               "an ended leader's watch would not wait at all";
  kill(parent, SIGKILL);
  EXPECT_TRUE(rollback_blocking(pid));
  std::remove(pidfile.c_str());
}

TEST(RollbackPaced, ARunningGroupIsCollectedRightAfterItsLeaderEnds) {
  struct paced_case {
    const char* name;
    const char* script;
    bool wait_end;
    int waits;  // the fewest waits possible
  };
  const paced_case cases[] = {
      {"ended by itself, alone: no wait, no signal", "exit 3", true, 0},
      {"sleeps forever: one wait, for its end", "exec sleep 100", false, 1},
  };
  for (const paced_case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = start_leader(c.script);
    ASSERT_GT(pid, 1);
    if (c.wait_end) {
      ASSERT_TRUE(eventually([&] { return has_ended(pid); }));
    } else {
      // A group kill before the fork's child has called setsid reaches nobody.
      ASSERT_TRUE(eventually([&] {
        proc_stat stat{};
        // Until setsid has run, the child still carries the group it inherited from the test, so
        // pgrp differs from pid.
        return stat_of(pid, &stat) && stat.pgrp == pid;
      }));
    }
    run = paced_run{};
    EXPECT_TRUE(rollback_paced(pid, {fake_now, fake_wait}));
    EXPECT_EQ(run.waits, c.waits);
    // Equal to the number of waits: no wait was a blind pause, the one that occurs watches the
    // leader.
    EXPECT_EQ(run.watched, c.waits);
    EXPECT_EQ(probe_exit(pid).state, probe_state::lost) << "collected";
  }
}

}  // namespace
