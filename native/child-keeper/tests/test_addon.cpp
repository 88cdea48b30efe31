// A test-only addon with what JavaScript cannot do by itself:
//   reap(pid)        collects a child behind child-keeper's back, the way
//                    another part of a host could (the "lost" paths)
//   foreign()        an object tagged with a type tag of another addon
//   openPlain(n)     n descriptors of /dev/null without close-on-exec, as a
//                    host may hold them (node marks its own close-on-exec)
//   closeAll(fds)    closes them again
//   inheritable(fds, on)
//                    clears (on true) or sets close-on-exec on descriptors
//                    the host already holds, such as node's own 3 to 5;
//                    gives true when every one of them was open and changed
//   limitDescriptors(free)
//                    lowers the soft descriptor limit and fills the table so
//                    that exactly `free` more descriptors can be opened; gives
//                    the fillers
//   restoreDescriptors(fillers)
//                    closes the fillers and puts the limit back
//   blockSignals()   blocks every signal that is not raised by a fault of the
//                    calling thread's own, on that thread, as a host thread
//                    may; gives true
//   restoreSignals() puts back the mask that blockSignals found
//   defaultSigpipe() puts SIGPIPE back to its default action, which Node
//                    changes to ignore at start-up; gives true
//   exit(code, cells, waitMs)
//                    calls exit() on the calling thread, as native code in a
//                    host may do from any thread. `cells` is an Int32Array on
//                    shared memory that other threads write with Atomics;
//                    cells[0] is theirs alone. Once every exit handler
//                    installed after this addon was loaded has run
//                    (child-keeper's among them), cells[1] onwards are
//                    written to standard output on one line, as soon as none
//                    is 0 any more or after waitMs in all. Then the process
//                    ends with _exit(code): what exit() does after that
//                    destroys Node's process-wide state (its tracing
//                    controller among it) while the host's other threads may
//                    still be in Node, finishing pool work or completing it
//                    on the main thread, and Node does not survive that
#include <dirent.h>
#include <fcntl.h>
#include <node_api.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>

namespace {

napi_value reap(napi_env env, napi_callback_info info) {
  size_t count = 1;
  napi_value arg;
  int32_t pid = 0;
  napi_value result;
  if (napi_get_cb_info(env, info, &count, &arg, nullptr, nullptr) != napi_ok || count != 1 ||
      napi_get_value_int32(env, arg, &pid) != napi_ok || pid < 2) {
    return nullptr;
  }
  pid_t reaped;
  do {
    reaped = waitpid(pid, nullptr, 0);
  } while (reaped < 0 && errno == EINTR);
  if (napi_get_boolean(env, reaped == pid, &result) != napi_ok) {
    return nullptr;
  }
  return result;
}

// An object tagged like a handle, but with a tag of its own.
napi_value foreign(napi_env env, napi_callback_info info) {
  (void)info;
  static const napi_type_tag other_tag = {0x0123456789abcdefULL, 0xfedcba9876543210ULL};
  napi_value object;
  if (napi_create_object(env, &object) != napi_ok ||
      napi_type_tag_object(env, object, &other_tag) != napi_ok) {
    return nullptr;
  }
  return object;
}

napi_value open_plain(napi_env env, napi_callback_info info) {
  size_t count = 1;
  napi_value arg;
  uint32_t wanted = 0;
  napi_value result;
  if (napi_get_cb_info(env, info, &count, &arg, nullptr, nullptr) != napi_ok || count != 1 ||
      napi_get_value_uint32(env, arg, &wanted) != napi_ok || wanted > 256 ||
      napi_create_array_with_length(env, wanted, &result) != napi_ok) {
    return nullptr;
  }
  for (uint32_t i = 0; i < wanted; i++) {
    // Deliberately inheritable: that is the point of the fixture.
    int fd = open("/dev/null", O_RDONLY);
    napi_value number;
    if (fd < 0 || napi_create_int32(env, fd, &number) != napi_ok ||
        napi_set_element(env, result, i, number) != napi_ok) {
      return nullptr;
    }
  }
  return result;
}

napi_value close_all(napi_env env, napi_callback_info info) {
  size_t count = 1;
  napi_value arg;
  uint32_t length = 0;
  if (napi_get_cb_info(env, info, &count, &arg, nullptr, nullptr) != napi_ok || count != 1 ||
      napi_get_array_length(env, arg, &length) != napi_ok) {
    return nullptr;
  }
  for (uint32_t i = 0; i < length; i++) {
    napi_value element;
    int32_t fd = -1;
    if (napi_get_element(env, arg, i, &element) == napi_ok &&
        napi_get_value_int32(env, element, &fd) == napi_ok && fd > 2) {
      close(fd);
    }
  }
  return nullptr;
}

napi_value inheritable(napi_env env, napi_callback_info info) {
  size_t count = 2;
  napi_value args[2];
  uint32_t length = 0;
  bool on = false;
  if (napi_get_cb_info(env, info, &count, args, nullptr, nullptr) != napi_ok || count != 2 ||
      napi_get_array_length(env, args[0], &length) != napi_ok ||
      napi_get_value_bool(env, args[1], &on) != napi_ok) {
    return nullptr;
  }
  bool all = true;
  for (uint32_t i = 0; i < length; i++) {
    napi_value element;
    int32_t fd = -1;
    if (napi_get_element(env, args[0], i, &element) != napi_ok ||
        napi_get_value_int32(env, element, &fd) != napi_ok || fd < 0) {
      return nullptr;
    }
    int flags = fcntl(fd, F_GETFD);
    all =
        all && flags >= 0 && fcntl(fd, F_SETFD, on ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC) == 0;
  }
  napi_value result;
  if (napi_get_boolean(env, all, &result) != napi_ok) {
    return nullptr;
  }
  return result;
}

rlimit saved_limit;
bool limited = false;

// The highest descriptor open now, or -1.
int highest_open() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  int highest = -1;
  for (dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd > highest && fd != dirfd(dir)) {
      highest = fd;
    }
  }
  closedir(dir);
  return highest;
}

constexpr int filler_room = 64;

napi_value limit_descriptors(napi_env env, napi_callback_info info) {
  size_t count = 1;
  napi_value arg;
  uint32_t wanted_free = 0;
  napi_value result;
  if (limited || napi_get_cb_info(env, info, &count, &arg, nullptr, nullptr) != napi_ok ||
      count != 1 || napi_get_value_uint32(env, arg, &wanted_free) != napi_ok ||
      wanted_free > filler_room || getrlimit(RLIMIT_NOFILE, &saved_limit) != 0) {
    return nullptr;
  }
  int highest = highest_open();
  if (highest < 0) {
    return nullptr;
  }
  rlimit lowered = saved_limit;
  lowered.rlim_cur = static_cast<rlim_t>(highest) + 1 + filler_room;
  if (lowered.rlim_cur > saved_limit.rlim_cur || setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
    return nullptr;
  }
  limited = true;
  // Fills every hole below the limit; the last ones opened are the highest.
  int fillers[filler_room * 2 + 1024];
  int filled = 0;
  constexpr int capacity = static_cast<int>(sizeof(fillers) / sizeof(fillers[0]));
  int fd;
  while (filled < capacity && (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) {
    fillers[filled++] = fd;
  }
  if (filled == capacity || errno != EMFILE) {
    // Not a full table: the caller gets nothing rather than a wrong count.
    while (filled > 0) {
      close(fillers[--filled]);
    }
    setrlimit(RLIMIT_NOFILE, &saved_limit);
    limited = false;
    return nullptr;
  }
  for (uint32_t i = 0; i < wanted_free && filled > 0; i++) {
    close(fillers[--filled]);
  }
  if (napi_create_array_with_length(env, static_cast<size_t>(filled), &result) != napi_ok) {
    return nullptr;
  }
  for (int i = 0; i < filled; i++) {
    napi_value number;
    if (napi_create_int32(env, fillers[i], &number) != napi_ok ||
        napi_set_element(env, result, static_cast<uint32_t>(i), number) != napi_ok) {
      return nullptr;
    }
  }
  return result;
}

napi_value restore_descriptors(napi_env env, napi_callback_info info) {
  napi_value none = close_all(env, info);
  if (limited) {
    setrlimit(RLIMIT_NOFILE, &saved_limit);
    limited = false;
  }
  return none;
}

sigset_t saved_mask;
bool blocked = false;

napi_value true_value(napi_env env) {
  napi_value result;
  return napi_get_boolean(env, true, &result) == napi_ok ? result : nullptr;
}

napi_value block_signals(napi_env env, napi_callback_info info) {
  (void)info;
  sigset_t mask;
  sigfillset(&mask);
  // A fault of the thread's own with its signal blocked kills the process.
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
    sigdelset(&mask, fault);
  }
  if (blocked || pthread_sigmask(SIG_BLOCK, &mask, &saved_mask) != 0) {
    return nullptr;
  }
  blocked = true;
  return true_value(env);
}

napi_value restore_signals(napi_env env, napi_callback_info info) {
  (void)env;
  (void)info;
  if (blocked) {
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    blocked = false;
  }
  return nullptr;
}

napi_value default_sigpipe(napi_env env, napi_callback_info info) {
  (void)info;
  if (signal(SIGPIPE, SIG_DFL) == SIG_ERR) {
    return nullptr;
  }
  return true_value(env);
}

std::atomic<int32_t>* reported_cells = nullptr;
size_t reported_count = 0;
int32_t report_wait_ms = 0;
int32_t exit_code = 0;

bool all_set() {
  for (size_t i = 1; i < reported_count; i++) {
    if (reported_cells[i].load() == 0) {
      return false;
    }
  }
  return true;
}

void write_cells() {
  for (int32_t waited = 0; waited < report_wait_ms && !all_set(); waited++) {
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  char text[256];
  size_t used = 0;
  for (size_t i = 1; i < reported_count; i++) {
    int length =
        std::snprintf(text + used, sizeof(text) - used, i + 1 < reported_count ? "%d " : "%d\n",
                      static_cast<int>(reported_cells[i].load()));
    if (length < 0 || static_cast<size_t>(length) >= sizeof(text) - used) {
      return;
    }
    used += static_cast<size_t>(length);
  }
  ssize_t written = write(STDOUT_FILENO, text, used);
  (void)written;
}

// The exit handler: the caller of exit() set the cells before exit() ran it.
// Runs after child-keeper's handler and before Node's own teardown.
void report_cells() {
  if (reported_cells == nullptr) {
    return;
  }
  write_cells();
  _exit(exit_code);
}

constexpr size_t max_reported = 16;

napi_value exit_process(napi_env env, napi_callback_info info) {
  size_t count = 3;
  napi_value args[3];
  int32_t code = 0;
  napi_typedarray_type type;
  size_t length = 0;
  void* data = nullptr;
  int32_t wait_ms = 0;
  if (napi_get_cb_info(env, info, &count, args, nullptr, nullptr) != napi_ok || count != 3 ||
      napi_get_value_int32(env, args[0], &code) != napi_ok ||
      napi_get_typedarray_info(env, args[1], &type, &length, &data, nullptr, nullptr) != napi_ok ||
      type != napi_int32_array || length < 2 || length > max_reported ||
      napi_get_value_int32(env, args[2], &wait_ms) != napi_ok || wait_ms < 0) {
    return nullptr;
  }
  reported_cells = reinterpret_cast<std::atomic<int32_t>*>(data);
  reported_count = length;
  report_wait_ms = wait_ms;
  exit_code = code;
  std::exit(code);
}

}  // namespace

extern "C" {
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) {
  return NAPI_VERSION;
}

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  // Installed at the first load, before child-keeper's handler when this
  // addon is loaded first, so that it runs after that one.
  static const bool report_installed = std::atexit(report_cells) == 0;
  if (!report_installed) {
    return nullptr;
  }
  const napi_property_descriptor methods[] = {
      {"reap", nullptr, reap, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"foreign", nullptr, foreign, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"openPlain", nullptr, open_plain, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"closeAll", nullptr, close_all, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"inheritable", nullptr, inheritable, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"limitDescriptors", nullptr, limit_descriptors, nullptr, nullptr, nullptr, napi_enumerable,
       nullptr},
      {"restoreDescriptors", nullptr, restore_descriptors, nullptr, nullptr, nullptr,
       napi_enumerable, nullptr},
      {"blockSignals", nullptr, block_signals, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"restoreSignals", nullptr, restore_signals, nullptr, nullptr, nullptr, napi_enumerable,
       nullptr},
      {"defaultSigpipe", nullptr, default_sigpipe, nullptr, nullptr, nullptr, napi_enumerable,
       nullptr},
      {"exit", nullptr, exit_process, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
  };
  if (napi_define_properties(env, exports, sizeof(methods) / sizeof(methods[0]), methods) !=
      napi_ok) {
    return nullptr;
  }
  return exports;
}
}
