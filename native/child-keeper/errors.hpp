// The addon's coded errors: a code string and a fixed sentence each.
#pragma once

#include <node_api.h>

enum class owned_error {
  load,
  argument,
  spawn,
  cleanup,
  handle,
  signal,
  committed,
  lost,
  enumeration,
  exited,
  channel,
  wait,
};

// Throws the error as a JavaScript Error with its code. The caller returns
// no value afterwards.
void throw_owned_error(napi_env env, owned_error error);

// The argument error with "argument", the argument refused ("file",
// "argv[2]", "maxBytes", "arguments" for their number), and "reason", why.
void throw_argument_error(napi_env env, const char* argument, const char* reason);

// The spawn error of a system call that failed, as Node reports one: "errno"
// the negated error number, "syscall" its name and, for the start of the
// program itself, "path" the program. `path` may be nullptr.
void throw_spawn_error(napi_env env, int error, const char* syscall, const char* path);
