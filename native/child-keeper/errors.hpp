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
};

// Throws the error as a JavaScript Error with its code. The caller returns
// no value afterwards.
void throw_owned_error(napi_env env, owned_error error);
