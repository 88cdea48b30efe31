#include "lifecycle.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "arguments.hpp"
#include "errors.hpp"
#include "process.hpp"
#include "records.hpp"
#include "values.hpp"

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

// Rolls back every uncommitted child and drops every record; a committed
// child gets no signal.
void end_records(child_list* list) {
  child_record* next = nullptr;
  for (child_record* record = list->head; record != nullptr; record = next) {
    next = record->next;
    if (record->committed == 0 && !rollback_blocking(record->pid)) {
      report_teardown_failure();
    }
    free_record(record);
  }
  list->head = nullptr;
}

// The exit handler. Each list is locked first, so a method that another
// thread is running ends before its records do, and it stays locked: that
// environment's next call waits until the process is gone instead of
// starting a child that nobody would end. The cells are never freed, as
// their environments may still hold them.
void end_process() {
  for (child_list* list = take_live(nullptr); list != nullptr; list = take_live(nullptr)) {
    list->lock.lock();
    end_records(list);
  }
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
  if (!rollback_blocking(record->pid)) {
    return boolean_value(env, false);
  }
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
  end_records(list);
  delete list;
}
