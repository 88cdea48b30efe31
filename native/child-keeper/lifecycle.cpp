#include "lifecycle.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "arguments.hpp"
#include "errors.hpp"
#include "faults.hpp"
#include "process.hpp"
#include "records.hpp"
#include "values.hpp"
#include "waits.hpp"

// One asynchronous rollback: rollback_blocking on a thread of the host's
// pool, then its outcome applied on the environment's thread. The pool's
// thread touches only the pid and the fields under `lock`, never the record,
// so a teardown on another thread can wait for it and take over.
struct rollback_job {
  pid_t pid;
  child_list* list;
  napi_deferred deferred;
  napi_async_work work;
  std::mutex lock;
  std::condition_variable changed;
  bool finished;     // the pool's thread is done with the pid
  bool rolled_back;  // and collected the child
  bool orphaned;     // a teardown took the record: the completion only frees
  // The ended child that it collected.
  probe_outcome seen;
};

namespace {

napi_value exited_object(napi_env env, const probe_outcome& probe) {
  napi_value object = new_state_object(env, "exited");
  if (object == nullptr) {
    return nullptr;
  }
  bool normal = probe.code == CLD_EXITED;
  bool killed = probe.code == CLD_KILLED || probe.code == CLD_DUMPED;
  bool ok =
      (normal ? set_int64(env, object, "code", probe.status) : set_null(env, object, "code")) &&
      (killed ? set_int64(env, object, "signal", probe.status) : set_null(env, object, "signal"));
  return ok ? object : nullptr;
}

// False after throwing: a committed child is no longer the addon's to stop.
bool uncommitted(napi_env env, const child_record* record) {
  if (record->committed != 0) {
    throw_owned_error(env, owned_error::committed);
    return false;
  }
  return true;
}

// The probe of a child that must not be lost; false after throwing.
bool probe_held(napi_env env, const child_record* record, probe_outcome* probe) {
  *probe = probe_exit(record->pid);
  if (probe->state == probe_state::lost) {
    throw_owned_error(env, owned_error::lost);
    return false;
  }
  return true;
}

// The lists whose teardown has not begun, newest first. Whoever takes a list
// out of here, the environment's cleanup hook or the process's teardown,
// ends it; the other leaves it alone, so no child is rolled back twice.
std::mutex live_lock;
child_list* live_lists = nullptr;
bool exit_handler_installed = false;

child_list* take_live(child_list* wanted) {
  std::lock_guard<std::mutex> hold(live_lock);
  for (child_list** link = &live_lists; *link != nullptr; link = &(*link)->next_live) {
    child_list* list = *link;
    if (wanted == nullptr || list == wanted) {
      *link = list->next_live;
      return list;
    }
  }
  return nullptr;
}

// The wait of a teardown for an asynchronous rollback that another thread
// runs: that rollback gives up after its own 2 seconds and one pass.
constexpr int64_t job_wait_ms = 3000;
// The wait of the teardown at exit() for a method that another thread is in.
// Every method ends within its own bounds (a spawn within about 4 seconds:
// the input, then the rollback of a failed start); only JavaScript that an
// argument's getter runs could hold it longer.
constexpr int64_t call_wait_ms = 6000;

// The tests' build holds a step this long where CHILD_KEEPER_FAULT names
// it, so that each order of the teardown at exit() and the completion on
// the environment's thread comes about every time.
constexpr auto fault_hold = std::chrono::milliseconds(500);

void hold_if(const char* point) {
  if (fault_injected(point)) {
    std::this_thread::sleep_for(fault_hold);
  }
}

// Waits until the rollback in flight for `record` has ended, and takes the
// job from the record: its completion then only frees it. Gives whether the
// child is still to be rolled back; *collected tells that the job did it.
bool settle_job(child_record* record, bool* collected) {
  rollback_job* job = record->job;
  if (fault_injected("completion-first")) {
    std::unique_lock<std::mutex> done(job->lock);
    job->changed.wait_for(done, std::chrono::milliseconds(job_wait_ms),
                          [job] { return job->finished; });
    done.unlock();
    std::this_thread::sleep_for(fault_hold);
  }
  record->job = nullptr;
  std::unique_lock<std::mutex> hold(job->lock);
  bool finished = job->changed.wait_for(hold, std::chrono::milliseconds(job_wait_ms),
                                        [job] { return job->finished; });
  // With the job's lock released: the completion finds the job finished but
  // not yet taken.
  if (finished && fault_injected("settle-late")) {
    hold.unlock();
    std::this_thread::sleep_for(fault_hold);
    hold.lock();
  }
  job->orphaned = true;
  *collected = finished && job->rolled_back;
  // Unfinished, its thread may still act on the pid: it is not ours to touch.
  return finished && !job->rolled_back;
}

// Rolls back every uncommitted child of `lists` and drops every record; a
// committed child gets no signal. Every group is killed before anything is
// waited for, and all are waited for against one deadline.
void end_lists(child_list* const* lists, size_t count) {
  std::vector<pid_t> pids;
  std::vector<int8_t> outcomes;
  bool room = true;
  try {
    size_t records = 0;
    for (size_t i = 0; i < count; i++) {
      for (child_record* record = lists[i]->head; record != nullptr; record = record->next) {
        records++;
      }
    }
    pids.reserve(records);
    outcomes.assign(records, 0);
  } catch (const std::bad_alloc&) {
    room = false;
  }
  // Without room for the bookkeeping, one after the other still ends them.
  // A lost child's pid may be another process's by now: never signalled.
  auto roll = [&](pid_t pid) {
    if (room) {
      if (probe_exit(pid).state != probe_state::lost) {
        kill_group(pid);
      }
      pids.push_back(pid);
    } else if (!rollback_blocking(pid)) {
      report_teardown_failure();
    }
  };
  for (size_t i = 0; i < count; i++) {
    for (child_record* record = lists[i]->head; record != nullptr; record = record->next) {
      if (record->committed == 0 && record->job == nullptr) {
        roll(record->pid);
      }
    }
  }
  for (size_t i = 0; i < count; i++) {
    for (child_record* record = lists[i]->head; record != nullptr; record = record->next) {
      bool collected = false;
      if (record->job == nullptr) {
        continue;
      }
      if (settle_job(record, &collected)) {
        roll(record->pid);
      } else if (!collected) {
        report_teardown_failure();
      }
    }
  }
  rollback_all(pids.data(), outcomes.data(), pids.size());
  for (size_t i = 0; i < pids.size(); i++) {
    if (outcomes[i] != 1) {
      report_teardown_failure();
    }
  }
  for (size_t i = 0; i < count; i++) {
    child_record* next = nullptr;
    for (child_record* record = lists[i]->head; record != nullptr; record = next) {
      next = record->next;
      free_record(record);
    }
    lists[i]->head = nullptr;
  }
}

// The exit handler. Each list is locked first, so a method that another
// thread is running ends before its records do, and it stays locked: that
// environment's next call waits until the process is gone instead of
// starting a child that nobody would end. A list whose method does not end
// in time is left as it is, with one failure line. The cells are never
// freed, as their environments may still hold them.
void end_process() {
  std::vector<child_list*> locked;
  for (child_list* list = take_live(nullptr); list != nullptr; list = take_live(nullptr)) {
    if (!list->lock.try_lock_for(std::chrono::milliseconds(call_wait_ms))) {
      report_teardown_failure();
      continue;
    }
    end_waits(list, false);
    try {
      locked.push_back(list);
    } catch (const std::bad_alloc&) {
      end_lists(&list, 1);
    }
  }
  end_lists(locked.data(), locked.size());
  // exit() goes on only later: the completion meets a teardown still running.
  hold_if("exit-late");
}

}  // namespace

bool track_list(child_list* list) {
  std::lock_guard<std::mutex> hold(live_lock);
  // Once per process: a handler installed from this library runs at exit(),
  // or when the library is unloaded, which Node does only after every
  // environment that loaded it is gone.
  if (!exit_handler_installed) {
    if (std::atexit(end_process) != 0) {
      return false;
    }
    exit_handler_installed = true;
  }
  list->next_live = live_lists;
  live_lists = list;
  return true;
}

bool untrack_list(child_list* list) {
  return take_live(list) != nullptr;
}

napi_value observe(napi_env env, napi_callback_info info) {
  child_list* list = nullptr;
  child_record* record = only_handle(env, info, &list);
  if (record == nullptr) {
    return nullptr;
  }
  probe_outcome probe = probe_exit(record->pid);
  switch (probe.state) {
    case probe_state::running:
      return new_state_object(env, "running");
    case probe_state::lost:
      return new_state_object(env, "lost");
    case probe_state::exited:
      return exited_object(env, probe);
  }
  return nullptr;
}

napi_value members(napi_env env, napi_callback_info info) {
  child_list* list = nullptr;
  child_record* record = only_handle(env, info, &list);
  if (record == nullptr) {
    return nullptr;
  }
  probe_outcome probe;
  if (!probe_held(env, record, &probe)) {
    return nullptr;
  }
  census_outcome census = census_group(record->pid);
  if (census.state != census_state::counted) {
    throw_owned_error(env, owned_error::enumeration);
    return nullptr;
  }
  napi_value count;
  if (napi_create_uint32(env, census.others, &count) != napi_ok) {
    return nullptr;
  }
  return count;
}

napi_value stop_group(napi_env env, napi_callback_info info) {
  child_list* list = nullptr;
  child_record* record = only_handle(env, info, &list);
  if (record == nullptr) {
    return nullptr;
  }
  if (!uncommitted(env, record)) {
    return nullptr;
  }
  probe_outcome probe;
  if (!probe_held(env, record, &probe)) {
    return nullptr;
  }
  if (!kill_group(record->pid)) {
    throw_owned_error(env, owned_error::signal);
    return nullptr;
  }
  return boolean_value(env, true);
}

napi_value release(napi_env env, napi_callback_info info) {
  child_list* list = nullptr;
  child_record* record = only_handle(env, info, &list);
  if (record == nullptr) {
    return nullptr;
  }
  probe_outcome probe;
  if (!probe_held(env, record, &probe)) {
    return nullptr;
  }
  if (probe.state == probe_state::running) {
    return boolean_value(env, false);
  }
  if (record->committed == 0) {
    census_outcome census = census_group(record->pid);
    if (census.state != census_state::counted) {
      throw_owned_error(env, owned_error::enumeration);
      return nullptr;
    }
    if (census.others > 0) {
      return boolean_value(env, false);
    }
  }
  if (!reap_child(record->pid)) {
    throw_owned_error(env, owned_error::lost);
    return nullptr;
  }
  note_child_end(record, probe);
  drop_record(list, record);
  return boolean_value(env, true);
}

napi_value commit(napi_env env, napi_callback_info info) {
  child_list* list = nullptr;
  child_record* record = only_handle(env, info, &list);
  if (record == nullptr) {
    return nullptr;
  }
  if (!uncommitted(env, record)) {
    return nullptr;
  }
  probe_outcome probe;
  if (!probe_held(env, record, &probe)) {
    return nullptr;
  }
  if (probe.state == probe_state::exited) {
    throw_owned_error(env, owned_error::exited);
    return nullptr;
  }
  record->committed = 1;
  return boolean_value(env, true);
}

napi_value rollback_sync(napi_env env, napi_callback_info info) {
  child_list* list = nullptr;
  child_record* record = only_handle(env, info, &list);
  if (record == nullptr) {
    return nullptr;
  }
  if (!uncommitted(env, record)) {
    return nullptr;
  }
  probe_outcome seen{};
  if (!rollback_blocking(record->pid, &seen)) {
    return boolean_value(env, false);
  }
  note_child_end(record, seen);
  drop_record(list, record);
  return boolean_value(env, true);
}

napi_value rollback_undelivered(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  size_t none = 0;
  if (napi_get_cb_info(env, info, &none, nullptr, nullptr, &data) != napi_ok || data == nullptr) {
    return nullptr;
  }
  child_list* list = static_cast<child_list*>(data);
  bool all = true;
  child_record* next = nullptr;
  for (child_record* record = list->head; record != nullptr; record = next) {
    next = record->next;
    if (record->delivered != 0 || record->committed != 0) {
      continue;
    }
    if (rollback_blocking(record->pid)) {
      drop_record(list, record);
    } else {
      all = false;
    }
  }
  return boolean_value(env, all);
}

namespace {

void run_rollback(napi_env env, void* data) {
  (void)env;
  rollback_job* job = static_cast<rollback_job*>(data);
  probe_outcome seen{};
  bool rolled = rollback_blocking(job->pid, &seen);
  std::lock_guard<std::mutex> hold(job->lock);
  job->rolled_back = rolled;
  job->seen = seen;
  job->finished = true;
  job->changed.notify_all();
}

// The record's outcome, as rollbackSync gives it; then the promise.
void complete_rollback(napi_env env, napi_status status, void* data) {
  (void)status;
  // The teardown at exit(), if one is waiting, takes the job first.
  hold_if("completion-late");
  rollback_job* job = static_cast<rollback_job*>(data);
  bool orphaned = false;
  bool rolled = false;
  {
    std::lock_guard<std::mutex> hold(job->lock);
    orphaned = job->orphaned;
    rolled = job->finished && job->rolled_back;
  }
  // A teardown ended the record, and with it the environment is going: no
  // one is left to learn the outcome.
  if (!orphaned) {
    child_list* list = job->list;
    {
      std::lock_guard<std::recursive_timed_mutex> hold(list->lock);
      for (child_record* record = list->head; record != nullptr; record = record->next) {
        if (record->job == job) {
          record->job = nullptr;
          if (rolled) {
            note_child_end(record, job->seen);
            drop_record(list, record);
          } else {
            child_waits_resumed(record);
          }
          break;
        }
      }
    }
    napi_value result = boolean_value(env, rolled);
    if (result != nullptr) {
      napi_status resolved = napi_resolve_deferred(env, job->deferred, result);
      (void)resolved;
    }
  }
  napi_status deleted = napi_delete_async_work(env, job->work);
  (void)deleted;
  delete job;
}

// Queues the rollback of `record`; false when the host could not.
bool queue_rollback(napi_env env, child_list* list, child_record* record, napi_deferred deferred) {
  rollback_job* job = new (std::nothrow) rollback_job{};
  napi_value name;
  if (job == nullptr) {
    return false;
  }
  job->pid = record->pid;
  job->list = list;
  job->deferred = deferred;
  if (napi_create_string_utf8(env, "childKeeperRollback", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_create_async_work(env, nullptr, name, run_rollback, complete_rollback, job,
                             &job->work) != napi_ok) {
    delete job;
    return false;
  }
  if (napi_queue_async_work(env, job->work) != napi_ok) {
    napi_status deleted = napi_delete_async_work(env, job->work);
    (void)deleted;
    delete job;
    return false;
  }
  record->job = job;
  return true;
}

}  // namespace

napi_value rollback(napi_env env, napi_callback_info info) {
  napi_deferred deferred;
  napi_value promise;
  if (napi_create_promise(env, &deferred, &promise) != napi_ok) {
    return nullptr;
  }
  child_list* list = nullptr;
  child_record* record = only_handle(env, info, &list);
  if (record != nullptr && uncommitted(env, record) &&
      queue_rollback(env, list, record, deferred)) {
    return promise;
  }
  // The call's error, as the promise's rejection. Without one the host
  // failed to queue the work: nothing was rolled back, and the record stays.
  bool pending = false;
  napi_value error;
  napi_value outcome = nullptr;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending &&
      napi_get_and_clear_last_exception(env, &error) == napi_ok) {
    if (napi_reject_deferred(env, deferred, error) != napi_ok) {
      return nullptr;
    }
  } else if ((outcome = boolean_value(env, false)) == nullptr ||
             napi_resolve_deferred(env, deferred, outcome) != napi_ok) {
    return nullptr;
  }
  return promise;
}

void report_teardown_failure() {
  static const char line[] = "Uncommitted child cleanup failed.\n";
  ssize_t written = write(STDERR_FILENO, line, sizeof(line) - 1);
  (void)written;
}

void env_cleanup(void* data) {
  child_list* list = static_cast<child_list*>(data);
  if (!untrack_list(list)) {
    return;
  }
  // No method of this environment runs any more, and the process's teardown
  // can no longer reach the list.
  end_waits(list, true);
  end_lists(&list, 1);
  delete list;
}
