#include "waits.hpp"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "arguments.hpp"
#include "channel.hpp"
#include "errors.hpp"
#include "platform/child_end_watch.hpp"
#include "platform/ready_wait.hpp"
#include "values.hpp"

namespace {

// A wake names its child and what it waits for: serial * 2 + kind.
enum wait_kind : uint64_t { exit_kind = 0, channel_kind = 1 };

uint64_t key_of(uint64_t serial, wait_kind kind) {
  return serial << 1 | kind;
}

struct child_waits {
  napi_ref exit_callback = nullptr;
  int pidfd = -1;
  // What release or a rollback saw before it collected the child.
  bool ended_known = false;
  probe_outcome ended{};
  // Kept between wakes, so that a closed channel or a dropped record can
  // still say 'end' to a stream that is not waiting.
  napi_ref channel_callback = nullptr;
  bool channel_armed = false;
  bool dropped = false;
};

struct watched_fd {
  int fd;
  uint64_t key;
};

}  // namespace

struct env_waits {
  napi_env env = nullptr;
  child_list* list = nullptr;
  napi_threadsafe_function wakes = nullptr;
  std::thread thread;
  int wake = -1;
  bool referenced = false;
  // By serial; only the environment's thread touches them.
  std::map<uint64_t, child_waits> children;
  // Shared with the waiting thread.
  std::mutex lock;
  std::vector<watched_fd> watched;
  bool stopping = false;
};

namespace {

// The waiting thread: poll(2) on what is armed, no timeout. A descriptor
// that turned ready is disarmed before its wake is sent, so a full stream or
// a settled child costs no further wake until the environment arms it again.
void wait_loop(env_waits* waits) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  try {
    std::vector<int> fds;
    std::vector<uint64_t> keys;
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(waits->lock);
        if (waits->stopping) {
          return;
        }
        fds.clear();
        keys.clear();
        for (const watched_fd& entry : waits->watched) {
          fds.push_back(entry.fd);
          keys.push_back(entry.key);
        }
      }
      std::unique_ptr<bool[]> ready(new bool[fds.size() + 1]());
      if (!wait_ready(waits->wake, fds.data(), ready.get(), fds.size())) {
        return;
      }
      for (size_t i = 0; i < fds.size(); i++) {
        if (!ready[i]) {
          continue;
        }
        {
          std::lock_guard<std::mutex> hold(waits->lock);
          std::erase_if(waits->watched, [&](const watched_fd& entry) {
            return entry.key == keys[i] && entry.fd == fds[i];
          });
        }
        napi_status sent = napi_call_threadsafe_function(
            waits->wakes, reinterpret_cast<void*>(static_cast<uintptr_t>(keys[i])),
            napi_tsfn_nonblocking);
        (void)sent;
      }
    }
  } catch (const std::bad_alloc&) {
    // Without room the thread ends; what it watched waits until teardown.
  }
}

void arm(env_waits* waits, int fd, uint64_t key) {
  {
    std::lock_guard<std::mutex> hold(waits->lock);
    for (const watched_fd& entry : waits->watched) {
      if (entry.key == key && entry.fd == fd) {
        return;
      }
    }
    waits->watched.push_back({fd, key});
  }
  signal_wake(waits->wake);
}

// Before the descriptor is closed: the thread then polls it no more.
void disarm(env_waits* waits, uint64_t key) {
  {
    std::lock_guard<std::mutex> hold(waits->lock);
    std::erase_if(waits->watched, [key](const watched_fd& entry) { return entry.key == key; });
  }
  signal_wake(waits->wake);
}

// The loop stays alive while a child's end is awaited or a stream waits for
// bytes, as it does for a ChildProcess and its pipes.
void update_ref(env_waits* waits) {
  bool wanted = false;
  for (const auto& [serial, child] : waits->children) {
    if (child.exit_callback != nullptr || child.channel_armed) {
      wanted = true;
      break;
    }
  }
  if (wanted == waits->referenced) {
    return;
  }
  napi_status status = wanted ? napi_ref_threadsafe_function(waits->env, waits->wakes)
                              : napi_unref_threadsafe_function(waits->env, waits->wakes);
  if (status == napi_ok) {
    waits->referenced = wanted;
  }
}

void close_pidfd(env_waits* waits, uint64_t serial, child_waits* child) {
  if (child->pidfd >= 0) {
    disarm(waits, key_of(serial, exit_kind));
    close(child->pidfd);
    child->pidfd = -1;
  }
}

void forget(napi_env env, napi_ref* ref) {
  if (*ref != nullptr) {
    napi_status deleted = napi_delete_reference(env, *ref);
    (void)deleted;
    *ref = nullptr;
  }
}

// A wake of the environment's thread for `key`, also when nothing is armed.
void queue_wake(env_waits* waits, uint64_t key) {
  napi_status sent = napi_call_threadsafe_function(
      waits->wakes, reinterpret_cast<void*>(static_cast<uintptr_t>(key)), napi_tsfn_nonblocking);
  (void)sent;
}

child_record* find_record(child_list* list, uint64_t serial) {
  for (child_record* record = list->head; record != nullptr; record = record->next) {
    if (record->serial == serial) {
      return record;
    }
  }
  return nullptr;
}

// The coded error as a value, for a callback.
napi_value error_value(napi_env env, owned_error error) {
  throw_owned_error(env, error);
  napi_value value = nullptr;
  if (napi_get_and_clear_last_exception(env, &value) != napi_ok) {
    return nullptr;
  }
  return value;
}

// "SIGKILL" for 9; a real-time signal as "SIGRTMIN+n".
bool set_signal_name(napi_env env, napi_value object, int number) {
  char name[32];
  const char* abbreviation = sigabbrev_np(number);
  if (abbreviation != nullptr) {
    std::snprintf(name, sizeof(name), "SIG%s", abbreviation);
  } else if (number > SIGRTMIN && number <= SIGRTMAX) {
    std::snprintf(name, sizeof(name), "SIGRTMIN+%d", number - SIGRTMIN);
  } else {
    std::snprintf(name, sizeof(name), "%d", number);
  }
  return set_string(env, object, "signal", name);
}

// {status, signal} as ChildProcess's 'exit' gives them.
napi_value exit_value(napi_env env, const probe_outcome& probe) {
  napi_value object;
  if (napi_create_object(env, &object) != napi_ok) {
    return nullptr;
  }
  bool normal = probe.code == CLD_EXITED;
  bool killed = probe.code == CLD_KILLED || probe.code == CLD_DUMPED;
  bool ok =
      (normal ? set_int64(env, object, "status", probe.status) : set_null(env, object, "status")) &&
      (killed ? set_signal_name(env, object, probe.status) : set_null(env, object, "signal"));
  return ok ? object : nullptr;
}

void call_back(napi_env env, napi_ref callback, napi_value argument) {
  napi_value function;
  napi_value receiver;
  napi_value result;
  if (argument == nullptr || napi_get_reference_value(env, callback, &function) != napi_ok ||
      function == nullptr || napi_get_undefined(env, &receiver) != napi_ok) {
    return;
  }
  napi_status called = napi_call_function(env, receiver, function, 1, &argument, &result);
  (void)called;
}

// The exit wait of `serial`: settled when the child has ended, been lost or
// been dropped; armed on its pidfd again after a wake that finds it running.
void settle_exit(env_waits* waits, uint64_t serial, child_waits* child, child_record* record) {
  napi_env env = waits->env;
  if (child->exit_callback == nullptr || (record != nullptr && record->job != nullptr)) {
    // Cancelled; or a rollback is in flight, whose end drops the record.
    return;
  }
  napi_value outcome = nullptr;
  if (record == nullptr) {
    outcome =
        child->ended_known ? exit_value(env, child->ended) : error_value(env, owned_error::handle);
  } else {
    probe_outcome probe = child->ended_known ? child->ended : probe_exit(record->pid);
    if (probe.state == probe_state::running) {
      if (child->pidfd >= 0) {
        arm(waits, child->pidfd, key_of(serial, exit_kind));
        return;
      }
      outcome = error_value(env, owned_error::wait);
    } else {
      outcome = probe.state == probe_state::exited ? exit_value(env, probe)
                                                   : error_value(env, owned_error::lost);
    }
  }
  close_pidfd(waits, serial, child);
  napi_ref callback = child->exit_callback;
  child->exit_callback = nullptr;
  update_ref(waits);
  call_back(env, callback, outcome);
  forget(env, &callback);
}

void settle_channel(env_waits* waits, child_waits* child, child_record* record) {
  napi_env env = waits->env;
  if (child->channel_callback == nullptr || (record != nullptr && record->job != nullptr)) {
    // Cancelled; or a rollback is in flight, whose end drops the record or
    // wakes this wait again.
    return;
  }
  bool ended = record == nullptr || record->channel_fd < 0;
  napi_value event;
  if (napi_create_string_utf8(env, ended ? "end" : "readable", NAPI_AUTO_LENGTH, &event) !=
      napi_ok) {
    return;
  }
  napi_ref callback = child->channel_callback;
  child->channel_armed = false;
  if (ended) {
    child->channel_callback = nullptr;
  }
  update_ref(waits);
  call_back(env, callback, event);
  if (ended) {
    forget(env, &callback);
  }
}

// The thread-safe function's body, on the environment's thread.
void on_wake(napi_env env, napi_value js_callback, void* context, void* data) {
  (void)js_callback;
  if (env == nullptr) {
    // The function is being torn down; the wake owns nothing.
    return;
  }
  env_waits* waits = static_cast<env_waits*>(context);
  child_list* list = waits->list;
  std::lock_guard<std::recursive_timed_mutex> hold(list->lock);
  if (list->waits != waits) {
    return;
  }
  uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));
  uint64_t serial = key >> 1;
  auto found = waits->children.find(serial);
  if (found == waits->children.end()) {
    return;
  }
  child_record* record = found->second.dropped ? nullptr : find_record(list, serial);
  napi_handle_scope scope;
  if (napi_open_handle_scope(env, &scope) != napi_ok) {
    return;
  }
  if ((key & 1) == exit_kind) {
    settle_exit(waits, serial, &found->second, record);
  } else {
    settle_channel(waits, &found->second, record);
  }
  napi_status closed = napi_close_handle_scope(env, scope);
  (void)closed;
  // The callback may have changed the map: look again.
  found = waits->children.find(serial);
  if (found != waits->children.end() && found->second.exit_callback == nullptr &&
      found->second.channel_callback == nullptr && found->second.pidfd < 0) {
    waits->children.erase(found);
  }
}

// The environment's waits, made at the first wait; nullptr after throwing.
env_waits* waits_of(napi_env env, child_list* list) {
  if (list->waits != nullptr) {
    return list->waits;
  }
  env_waits* waits = new (std::nothrow) env_waits{};
  napi_value name;
  if (waits == nullptr) {
    throw_owned_error(env, owned_error::wait);
    return nullptr;
  }
  waits->env = env;
  waits->list = list;
  waits->wake = open_wake();
  if (waits->wake < 0 ||
      napi_create_string_utf8(env, "childKeeperWaits", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr, waits,
                                      on_wake, &waits->wakes) != napi_ok) {
    if (waits->wake >= 0) {
      close(waits->wake);
    }
    delete waits;
    throw_owned_error(env, owned_error::wait);
    return nullptr;
  }
  bool started = napi_unref_threadsafe_function(env, waits->wakes) == napi_ok;
  if (started) {
    try {
      waits->thread = std::thread(wait_loop, waits);
      // Named before anyone looks: the tests find it by its name.
      pthread_setname_np(waits->thread.native_handle(), "child-keeper");
    } catch (const std::system_error&) {
      started = false;
    }
  }
  if (!started) {
    napi_status released = napi_release_threadsafe_function(waits->wakes, napi_tsfn_abort);
    (void)released;
    close(waits->wake);
    delete waits;
    throw_owned_error(env, owned_error::wait);
    return nullptr;
  }
  list->waits = waits;
  return waits;
}

// The record's entry, made on first use; nullptr after throwing.
child_waits* child_of(napi_env env, env_waits* waits, child_record* record) {
  try {
    child_waits* child = &waits->children[record->serial];
    record->waits = waits;
    return child;
  } catch (const std::bad_alloc&) {
    throw_owned_error(env, owned_error::wait);
    return nullptr;
  }
}

// A function, or null to cancel; false after throwing.
bool callback_argument(napi_env env, napi_value value, bool* cancel) {
  napi_valuetype type;
  if (napi_typeof(env, value, &type) != napi_ok || (type != napi_function && type != napi_null)) {
    throw_argument_error(env, "callback", "not a function or null");
    return false;
  }
  *cancel = type == napi_null;
  return true;
}

bool replace_callback(napi_env env, napi_value function, napi_ref* ref) {
  napi_ref made;
  if (napi_create_reference(env, function, 1, &made) != napi_ok) {
    return false;
  }
  forget(env, ref);
  *ref = made;
  return true;
}

}  // namespace

napi_value watch_exit(napi_env env, napi_callback_info info) {
  napi_value args[2];
  child_list* list = nullptr;
  child_record* record = take_handle(env, info, 2, args, &list);
  bool cancel = false;
  if (record == nullptr || !callback_argument(env, args[1], &cancel)) {
    return nullptr;
  }
  env_waits* waits = waits_of(env, list);
  child_waits* child = waits == nullptr ? nullptr : child_of(env, waits, record);
  if (child == nullptr) {
    return nullptr;
  }
  uint64_t key = key_of(record->serial, exit_kind);
  if (cancel) {
    forget(env, &child->exit_callback);
    close_pidfd(waits, record->serial, child);
    update_ref(waits);
    return boolean_value(env, true);
  }
  if (!replace_callback(env, args[1], &child->exit_callback)) {
    return nullptr;
  }
  if (child->pidfd < 0 && probe_exit(record->pid).state == probe_state::running) {
    // Opened while the child is ours and uncollected, so it names no other
    // process; looked at once more, as it may have ended meanwhile.
    child->pidfd = watch_child_end(record->pid);
    if (child->pidfd < 0) {
      forget(env, &child->exit_callback);
      update_ref(waits);
      throw_owned_error(env, owned_error::wait);
      return nullptr;
    }
  }
  // Ended or lost already: the wake settles it at once, never synchronously.
  if (child->pidfd >= 0 && probe_exit(record->pid).state == probe_state::running) {
    arm(waits, child->pidfd, key);
  } else {
    queue_wake(waits, key);
  }
  update_ref(waits);
  return boolean_value(env, true);
}

napi_value watch_channel(napi_env env, napi_callback_info info) {
  napi_value callback;
  child_record* record = channel_args(env, info, &callback, 1);
  bool cancel = false;
  if (record == nullptr || !callback_argument(env, callback, &cancel)) {
    return nullptr;
  }
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) != napi_ok || data == nullptr) {
    throw_owned_error(env, owned_error::argument);
    return nullptr;
  }
  env_waits* waits = waits_of(env, static_cast<child_list*>(data));
  child_waits* child = waits == nullptr ? nullptr : child_of(env, waits, record);
  if (child == nullptr) {
    return nullptr;
  }
  uint64_t key = key_of(record->serial, channel_kind);
  if (cancel) {
    forget(env, &child->channel_callback);
    child->channel_armed = false;
    disarm(waits, key);
  } else {
    if (!replace_callback(env, callback, &child->channel_callback)) {
      return nullptr;
    }
    child->channel_armed = true;
    arm(waits, record->channel_fd, key);
  }
  update_ref(waits);
  return boolean_value(env, true);
}

void note_child_end(child_record* record, const probe_outcome& seen) {
  if (record->waits == nullptr) {
    return;
  }
  auto found = record->waits->children.find(record->serial);
  if (found != record->waits->children.end() && seen.state == probe_state::exited) {
    found->second.ended_known = true;
    found->second.ended = seen;
  }
}

void child_waits_dropped(child_record* record) {
  env_waits* waits = record->waits;
  record->waits = nullptr;
  if (waits == nullptr) {
    return;
  }
  auto found = waits->children.find(record->serial);
  if (found == waits->children.end()) {
    return;
  }
  child_waits& child = found->second;
  child.dropped = true;
  close_pidfd(waits, record->serial, &child);
  if (child.channel_armed) {
    disarm(waits, key_of(record->serial, channel_kind));
  }
  if (child.exit_callback != nullptr) {
    queue_wake(waits, key_of(record->serial, exit_kind));
  }
  if (child.channel_callback != nullptr) {
    queue_wake(waits, key_of(record->serial, channel_kind));
  }
  if (child.exit_callback == nullptr && child.channel_callback == nullptr) {
    waits->children.erase(found);
  }
}

void child_waits_resumed(child_record* record) {
  env_waits* waits = record->waits;
  if (waits == nullptr) {
    return;
  }
  auto found = waits->children.find(record->serial);
  if (found == waits->children.end()) {
    return;
  }
  if (found->second.exit_callback != nullptr) {
    queue_wake(waits, key_of(record->serial, exit_kind));
  }
  if (found->second.channel_callback != nullptr) {
    queue_wake(waits, key_of(record->serial, channel_kind));
  }
}

void channel_waits_closed(child_record* record) {
  env_waits* waits = record->waits;
  if (waits == nullptr) {
    return;
  }
  auto found = waits->children.find(record->serial);
  if (found == waits->children.end() || found->second.channel_callback == nullptr) {
    return;
  }
  uint64_t key = key_of(record->serial, channel_kind);
  disarm(waits, key);
  queue_wake(waits, key);
}

void end_waits(child_list* list, bool from_environment) {
  env_waits* waits = list->waits;
  if (waits == nullptr) {
    return;
  }
  {
    std::lock_guard<std::mutex> hold(waits->lock);
    waits->stopping = true;
  }
  signal_wake(waits->wake);
  if (waits->thread.joinable()) {
    waits->thread.join();
  }
  for (child_record* record = list->head; record != nullptr; record = record->next) {
    record->waits = nullptr;
  }
  if (!from_environment) {
    // exit(): no call into the host any more. A wake still queued finds the
    // list without waits; the block is left to the process's end.
    list->waits = nullptr;
    return;
  }
  // No JavaScript of this environment runs any more: the callbacks are
  // dropped unanswered, with everything they held.
  for (auto& [serial, child] : waits->children) {
    forget(waits->env, &child.exit_callback);
    forget(waits->env, &child.channel_callback);
    if (child.pidfd >= 0) {
      close(child.pidfd);
    }
  }
  napi_status released = napi_release_threadsafe_function(waits->wakes, napi_tsfn_abort);
  (void)released;
  close(waits->wake);
  list->waits = nullptr;
  delete waits;
}
