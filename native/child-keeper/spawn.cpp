#include "spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "errors.hpp"
#include "faults.hpp"
#include "platform/peer_credentials.hpp"
#include "platform/process_identity.hpp"
#include "platform/quiet_write.hpp"
#include "process.hpp"
#include "values.hpp"

namespace {

constexpr size_t max_string_bytes = 65536;
constexpr uint32_t max_vector_entries = 4096;
constexpr size_t max_input_bytes = 4096;
constexpr int64_t input_deadline_ms = 2000;
constexpr int channel_child_fd = 3;

struct spawn_arguments {
  std::string file;
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  std::string input;
  bool has_input = false;
};

// Why an environment entry is refused, or nullptr.
const char* environment_flaw(const std::string& entry) {
  if (entry.find('=') == std::string::npos) {
    return "has no \"=\"";
  }
  return entry[0] == '=' ? "begins with \"=\"" : nullptr;
}

// The first argument refused, and why.
struct refusal {
  std::string argument;
  const char* reason = nullptr;

  // Keeps the first refusal only.
  void note(const char* name, int64_t entry, const char* why) {
    if (reason != nullptr || why == nullptr) {
      return;
    }
    reason = why;
    try {
      argument = entry < 0 ? name : std::string(name) + "[" + std::to_string(entry) + "]";
    } catch (const std::bad_alloc&) {
      argument.clear();
    }
  }
};

// Copies the four arguments and checks their rules; false after noting the
// first refusal.
bool copy_arguments(napi_env env, const napi_value* args, spawn_arguments* out, refusal* refused) {
  napi_valuetype input_type;
  if (napi_typeof(env, args[3], &input_type) != napi_ok) {
    refused->note("input", -1, "could not be read");
    return false;
  }
  out->has_input = input_type != napi_null;
  // All four are read, whichever of them fails.
  int64_t entry = -1;
  const char* file = copy_string(env, args[0], &out->file);
  refused->note("file", -1, file);
  if (file == nullptr && out->file[0] != '/') {
    refused->note("file", -1, "not absolute");
  }
  const char* argv = copy_vector(env, args[1], 1, &out->argv, &entry);
  refused->note("argv", entry, argv);
  const char* environment = copy_vector(env, args[2], 0, &out->environment, &entry);
  refused->note("environment", entry, environment);
  if (environment == nullptr) {
    for (size_t i = 0; i < out->environment.size(); i++) {
      refused->note("environment", static_cast<int64_t>(i), environment_flaw(out->environment[i]));
    }
  }
  if (out->has_input) {
    const char* input =
        input_type == napi_string ? copy_string(env, args[3], &out->input) : "not a string or null";
    refused->note("input", -1, input);
    if (input == nullptr && out->input.size() > max_input_bytes) {
      refused->note("input", -1, "longer than 4096 bytes");
    }
  }
  return refused->reason == nullptr;
}

// The NUL-terminated array of pointers into `strings` that posix_spawn takes;
// it lives no longer than `strings`.
bool pointer_view(std::vector<std::string>& strings, std::vector<char*>* view) {
  try {
    view->reserve(strings.size() + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (std::string& entry : strings) {
    view->push_back(entry.data());
  }
  view->push_back(nullptr);
  return true;
}

// A descriptor that is closed when its owner goes, unless it was handed on.
class owned_fd {
 public:
  owned_fd() = default;
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;
  ~owned_fd() { reset(); }

  int get() const { return fd_; }
  int* slot() { return &fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

struct spawn_descriptors {
  owned_fd input_read;
  owned_fd input_write;
  owned_fd channel_parent;
  owned_fd channel_child;
};

// The system call that made a start fail, and its error number.
struct spawn_failure {
  int error = 0;
  const char* syscall = nullptr;
  std::string path;  // the program, when it could not be started

  // Notes errno for `call` when `ok` is false; gives `ok`.
  bool check(bool ok, const char* call) {
    if (!ok && syscall == nullptr) {
      error = errno;
      syscall = call;
    }
    return ok;
  }
  // The same for a call that returns its error number.
  bool check_result(int result, const char* call) {
    if (result != 0 && syscall == nullptr) {
      error = result;
      syscall = call;
    }
    return result == 0;
  }
};

bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The input pipe. Both ends are close-on-exec from creation, so that no other thread
// of the host can leak them into a program it starts meanwhile.
bool open_input_pipe(spawn_descriptors* fds, spawn_failure* failure) {
  int ends[2];
  if (!failure->check(pipe2(ends, O_CLOEXEC) == 0, "pipe2")) {
    return false;
  }
  fds->input_read.reset(ends[0]);
  fds->input_write.reset(ends[1]);
  return failure->check(set_nonblocking(fds->input_write.get()), "fcntl");
}

// The channel. Credentials are switched on before the child exists, so that
// every byte it sends carries them.
bool open_channel(spawn_descriptors* fds, spawn_failure* failure) {
  int ends[2];
  if (!failure->check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0,
                      "socketpair")) {
    return false;
  }
  fds->channel_parent.reset(ends[0]);
  fds->channel_child.reset(ends[1]);
  return failure->check(enable_peer_credentials(fds->channel_parent.get()), "setsockopt") &&
         failure->check(
             set_nonblocking(fds->channel_parent.get()) && raise_fd(fds->channel_child.slot()),
             "fcntl");
}

bool set_attributes(posix_spawnattr_t* attributes, spawn_failure* failure) {
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID;
  return failure->check_result(posix_spawnattr_setflags(attributes, flags),
                               "posix_spawnattr_setflags") &&
         failure->check_result(posix_spawnattr_setsigdefault(attributes, &all),
                               "posix_spawnattr_setsigdefault") &&
         failure->check_result(posix_spawnattr_setsigmask(attributes, &none),
                               "posix_spawnattr_setsigmask");
}

// The descriptor layout. Linux has no close-on-exec-by-default flag: every descriptor above
// the layout is closed after it is set up, whatever the host holds open.
bool set_file_actions(posix_spawn_file_actions_t* actions, const spawn_descriptors& fds,
                      bool channel, spawn_failure* failure) {
  bool ok = fds.input_read.get() >= 0
                ? failure->check_result(
                      posix_spawn_file_actions_adddup2(actions, fds.input_read.get(), 0),
                      "posix_spawn_file_actions_adddup2")
                : failure->check_result(
                      posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0),
                      "posix_spawn_file_actions_addopen");
  if (ok && channel) {
    ok = failure->check_result(
        posix_spawn_file_actions_adddup2(actions, fds.channel_child.get(), channel_child_fd),
        "posix_spawn_file_actions_adddup2");
  }
  return ok &&
         failure->check_result(
             posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0),
             "posix_spawn_file_actions_addopen") &&
         failure->check_result(
             posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0),
             "posix_spawn_file_actions_addopen") &&
         failure->check_result(posix_spawn_file_actions_addclosefrom_np(
                                   actions, channel ? channel_child_fd + 1 : channel_child_fd),
                               "posix_spawn_file_actions_addclosefrom_np");
}

// The attributes and file actions of one start, destroyed with it.
struct spawn_setup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  bool have_attributes = false;
  bool have_actions = false;

  spawn_setup() = default;
  spawn_setup(const spawn_setup&) = delete;
  spawn_setup& operator=(const spawn_setup&) = delete;
  ~spawn_setup() {
    if (have_actions) {
      posix_spawn_file_actions_destroy(&actions);
    }
    if (have_attributes) {
      posix_spawnattr_destroy(&attributes);
    }
  }
};

// Attributes, file actions and the start; false when the program was not
// started. The parent's copies of the child's ends are closed either way.
bool start_program(spawn_arguments* arguments, spawn_descriptors* fds, bool channel, pid_t* pid,
                   spawn_failure* failure) {
  std::vector<char*> argv;
  std::vector<char*> environment;
  bool started = false;
  {
    spawn_setup setup;
    setup.have_attributes =
        failure->check_result(posix_spawnattr_init(&setup.attributes), "posix_spawnattr_init");
    setup.have_actions = setup.have_attributes &&
                         failure->check_result(posix_spawn_file_actions_init(&setup.actions),
                                               "posix_spawn_file_actions_init");
    bool views =
        pointer_view(arguments->argv, &argv) && pointer_view(arguments->environment, &environment);
    bool ready = setup.have_actions && failure->check_result(views ? 0 : ENOMEM, "malloc") &&
                 set_attributes(&setup.attributes, failure) &&
                 set_file_actions(&setup.actions, *fds, channel, failure);
    // glibc's posix_spawn gives the error of the program's exec as its own.
    if (ready) {
      started =
          failure->check_result(posix_spawn(pid, arguments->file.c_str(), &setup.actions,
                                            &setup.attributes, argv.data(), environment.data()),
                                "posix_spawn");
      if (!started) {
        failure->path.swap(arguments->file);
      }
    }
  }
  fds->channel_child.reset();
  fds->input_read.reset();
  return started;
}

// Waits until the pipe takes bytes or the deadline passes; false to stop.
// An interrupted poll counts as ready: the write that follows tells.
bool wait_writable(int fd, int64_t deadline) {
  int64_t remaining = deadline - monotonic_ms();
  if (remaining <= 0) {
    return false;
  }
  pollfd entry{fd, POLLOUT, 0};
  return poll(&entry, 1, static_cast<int>(remaining)) >= 0 || errno == EINTR;
}

// The tests' build can hold the input back until the child has closed its
// end of the pipe, so that the write surely meets no reader.
void wait_reader_gone(int fd, int64_t deadline) {
  for (int64_t remaining = deadline - monotonic_ms(); remaining > 0;
       remaining = deadline - monotonic_ms()) {
    pollfd entry{fd, 0, 0};
    if (poll(&entry, 1, static_cast<int>(remaining)) > 0 && (entry.revents & POLLERR) != 0) {
      return;
    }
  }
}

// As much of the input as the child takes within 2 seconds. A short
// delivery does not fail the start.
void deliver_input(int fd, const std::string& input) {
  int64_t deadline = monotonic_ms() + input_deadline_ms;
  if (fault_injected("input-after-reader")) {
    wait_reader_gone(fd, deadline);
  }
  size_t length = input.size();
  size_t done = 0;
  while (done < length) {
    ssize_t written = write_without_sigpipe(fd, input.data() + done, length - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_writable(fd, deadline)) {
        return;
      }
      continue;
    }
    return;
  }
}

struct record_deleter {
  void operator()(child_record* record) const { free_record(record); }
};

struct launch {
  spawn_failure failure;
  bool started = false;
  bool deliverable = false;
  pid_t pid = 0;
  int64_t pidversion = 0;
};

// Descriptors, the start, the identity of a channel child and
// the input. The input pipe's write end is closed on every path.
launch launch_child(spawn_arguments* arguments, spawn_descriptors* fds, bool channel) {
  launch start;
  bool prepared = (!arguments->has_input || open_input_pipe(fds, &start.failure)) &&
                  (!channel || open_channel(fds, &start.failure));
  start.started = prepared && start_program(arguments, fds, channel, &start.pid, &start.failure);
  start.deliverable = start.started;
  if (start.started && channel && !take_child_identity(start.pid, &start.pidversion)) {
    // The child alone; the rollback that follows takes its group.
    kill(start.pid, SIGKILL);
    start.deliverable = false;
  }
  if (start.deliverable && arguments->has_input) {
    deliver_input(fds->input_write.get(), arguments->input);
  }
  fds->input_write.reset();
  return start;
}

// The result object with "handle" and "pid"; nullptr when the host failed.
napi_value build_result(napi_env env, child_list* list, child_record* record) {
  napi_value handle = new_handle(env, list, record);
  napi_value result;
  if (handle == nullptr || napi_create_object(env, &result) != napi_ok ||
      !set_property(env, result, "handle", handle) || !set_int64(env, result, "pid", record->pid)) {
    return nullptr;
  }
  return result;
}

}  // namespace

const char* copy_string(napi_env env, napi_value value, std::string* copy) {
  napi_valuetype type;
  size_t length = 0;
  if (napi_typeof(env, value, &type) != napi_ok) {
    return "could not be read";
  }
  if (type != napi_string) {
    return "not a string";
  }
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) {
    return "could not be read";
  }
  if (length > max_string_bytes) {
    return "longer than 65536 bytes";
  }
  try {
    copy->assign(length, '\0');
  } catch (const std::bad_alloc&) {
    return "could not be copied";
  }
  // The host writes the terminating NUL into the string's own.
  size_t copied = 0;
  if (napi_get_value_string_utf8(env, value, copy->data(), length + 1, &copied) != napi_ok ||
      copied != length) {
    return "could not be read";
  }
  return copy->find('\0') == std::string::npos ? nullptr : "contains NUL";
}

const char* copy_vector(napi_env env, napi_value value, uint32_t min,
                        std::vector<std::string>* copies, int64_t* entry) {
  bool is_array = false;
  uint32_t length = 0;
  *entry = -1;
  if (napi_is_array(env, value, &is_array) != napi_ok || !is_array) {
    return "not an array";
  }
  if (napi_get_array_length(env, value, &length) != napi_ok) {
    return "could not be read";
  }
  if (length < min) {
    return "empty";
  }
  if (length > max_vector_entries) {
    return "more than 4096 entries";
  }
  try {
    copies->assign(length, std::string());
  } catch (const std::bad_alloc&) {
    return "could not be copied";
  }
  for (uint32_t i = 0; i < length; i++) {
    napi_value element;
    *entry = i;
    if (napi_get_element(env, value, i, &element) != napi_ok) {
      return "could not be read";
    }
    const char* flaw = copy_string(env, element, &(*copies)[i]);
    if (flaw != nullptr) {
      return flaw;
    }
  }
  *entry = -1;
  return nullptr;
}

bool raise_fd(int* slot) {
  if (*slot > channel_child_fd) {
    return true;
  }
  int raised = fcntl(*slot, F_DUPFD_CLOEXEC, channel_child_fd + 1);
  if (raised < 0) {
    return false;
  }
  close(*slot);
  *slot = raised;
  return true;
}

void fail_undelivered(napi_env env, child_list* list, child_record* record) {
  if (rollback_blocking(record->pid)) {
    drop_record(list, record);
    throw_owned_error(env, owned_error::spawn);
    return;
  }
  close_channel(record);
  throw_owned_error(env, owned_error::cleanup);
}

napi_value spawn_record(napi_env env, napi_callback_info info, bool channel) {
  napi_value args[4];
  child_list* list = nullptr;
  if (!take_arguments(env, info, 4, args, &list)) {
    return nullptr;
  }
  std::unique_ptr<child_record, record_deleter> record;
  spawn_descriptors fds;
  launch start;
  {
    spawn_arguments arguments;
    refusal refused;
    if (!copy_arguments(env, args, &arguments, &refused)) {
      throw_argument_error(env, refused.argument.c_str(), refused.reason);
      return nullptr;
    }
    record.reset(new_record());
    if (record != nullptr) {
      start = launch_child(&arguments, &fds, channel);
    }
  }

  if (!start.started && start.failure.syscall != nullptr) {
    throw_spawn_error(env, start.failure.error, start.failure.syscall,
                      start.failure.path.empty() ? nullptr : start.failure.path.c_str());
    return nullptr;
  }
  if (!start.started || start.pid < 2) {
    throw_owned_error(env, owned_error::spawn);
    return nullptr;
  }
  record->serial = take_serial();
  record->pid = start.pid;
  record->channel_fd = fds.channel_parent.release();
  record->pidversion = start.pidversion;
  // From here the list owns the record.
  child_record* tracked = record.release();
  insert_record(list, tracked);

  if (!start.deliverable) {
    fail_undelivered(env, list, tracked);
    return nullptr;
  }
  napi_value result = fault_injected("result") ? nullptr : build_result(env, list, tracked);
  if (result == nullptr) {
    fail_undelivered(env, list, tracked);
    return nullptr;
  }
  tracked->delivered = 1;
  return result;
}

napi_value spawn_child(napi_env env, napi_callback_info info) {
  return spawn_record(env, info, false);
}

napi_value spawn_channel(napi_env env, napi_callback_info info) {
  return spawn_record(env, info, true);
}
