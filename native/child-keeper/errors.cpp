#include "errors.hpp"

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
  }
  return {"ERR_OWNED_CHILD_ARGUMENT", "Owned child call is invalid."};
}

}  // namespace

void throw_owned_error(napi_env env, owned_error error) {
  coded_message coded = message_of(error);
  // A getter or proxy trap that threw while an argument was read leaves its
  // own exception pending, and the host refuses to throw over it: the coded
  // error takes its place.
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value dropped;
    if (napi_get_and_clear_last_exception(env, &dropped) != napi_ok) {
      return;
    }
  }
  // Nothing is left to report to if the host cannot throw: the method
  // returns no value either way.
  napi_status status = napi_throw_error(env, coded.code, coded.message);
  (void)status;
}
