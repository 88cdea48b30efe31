#include "errors.hpp"

#include "values.hpp"

namespace {

struct coded_message {
  const char* code;
  const char* message;
};

coded_message message_of(owned_error error) {
  switch (error) {
    case owned_error::load:
      return {"ERR_OWNED_CHILD_LOAD", "Owned child support is unavailable."};
    case owned_error::argument:
      return {"ERR_OWNED_CHILD_ARGUMENT", "Owned child call is invalid."};
    case owned_error::spawn:
      return {"ERR_OWNED_CHILD_SPAWN", "Owned child could not be started."};
    case owned_error::cleanup:
      return {"ERR_OWNED_CHILD_CLEANUP", "Owned child cleanup did not complete."};
    case owned_error::handle:
      return {"ERR_OWNED_CHILD_HANDLE", "Owned child handle is invalid."};
    case owned_error::signal:
      return {"ERR_OWNED_CHILD_SIGNAL", "Owned child could not be signaled."};
    case owned_error::committed:
      return {"ERR_OWNED_CHILD_COMMITTED", "Owned child is committed and cannot be stopped."};
    case owned_error::lost:
      return {"ERR_OWNED_CHILD_LOST", "Owned child ownership was lost."};
    case owned_error::enumeration:
      return {"ERR_OWNED_CHILD_ENUMERATION", "Owned child group could not be enumerated."};
    case owned_error::exited:
      return {"ERR_OWNED_CHILD_EXITED", "Owned child exited before commit."};
    case owned_error::channel:
      return {"ERR_OWNED_CHILD_CHANNEL", "Owned child channel is unavailable."};
    case owned_error::wait:
      return {"ERR_OWNED_CHILD_WAIT", "Owned child could not be waited for."};
  }
  return {"ERR_OWNED_CHILD_ARGUMENT", "Owned child call is invalid."};
}

// A getter or proxy trap that threw while an argument was read leaves its
// own exception pending, and the host refuses to throw over it: the coded
// error takes its place. False when it cannot be cleared.
bool clear_pending(napi_env env) {
  bool pending = false;
  napi_value dropped;
  return napi_is_exception_pending(env, &pending) != napi_ok || !pending ||
         napi_get_and_clear_last_exception(env, &dropped) == napi_ok;
}

// A new coded error, or nullptr.
napi_value new_owned_error(napi_env env, owned_error error) {
  coded_message coded = message_of(error);
  napi_value code;
  napi_value message;
  napi_value object;
  if (napi_create_string_utf8(env, coded.code, NAPI_AUTO_LENGTH, &code) != napi_ok ||
      napi_create_string_utf8(env, coded.message, NAPI_AUTO_LENGTH, &message) != napi_ok ||
      napi_create_error(env, code, message, &object) != napi_ok) {
    return nullptr;
  }
  return object;
}

// Throws `object`, or the plain coded error when the detail could not be
// made.
void throw_detailed(napi_env env, owned_error error, napi_value object, bool complete) {
  if (object == nullptr || !complete || napi_throw(env, object) != napi_ok) {
    throw_owned_error(env, error);
  }
}

}  // namespace

void throw_argument_error(napi_env env, const char* argument, const char* reason) {
  if (!clear_pending(env)) {
    return;
  }
  napi_value object = new_owned_error(env, owned_error::argument);
  bool complete = object != nullptr && set_string(env, object, "argument", argument) &&
                  set_string(env, object, "reason", reason);
  throw_detailed(env, owned_error::argument, object, complete);
}

void throw_spawn_error(napi_env env, int error, const char* syscall, const char* path) {
  if (!clear_pending(env)) {
    return;
  }
  napi_value object = new_owned_error(env, owned_error::spawn);
  bool complete = object != nullptr && set_int64(env, object, "errno", -error) &&
                  set_string(env, object, "syscall", syscall) &&
                  (path == nullptr || set_string(env, object, "path", path));
  throw_detailed(env, owned_error::spawn, object, complete);
}

void throw_owned_error(napi_env env, owned_error error) {
  coded_message coded = message_of(error);
  if (!clear_pending(env)) {
    return;
  }
  // Nothing is left to report to if the host cannot throw: the method
  // returns no value either way.
  napi_status status = napi_throw_error(env, coded.code, coded.message);
  (void)status;
}
