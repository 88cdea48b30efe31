// Waiting without polling: the end of a child (its pidfd) and the bytes of
// its channel (its socket), watched by one thread of the addon's own per
// environment that blocks in poll(2) with no timeout and wakes the
// environment's thread through a thread-safe function. The callbacks run
// there; the thread itself touches no record and no JavaScript value.
#pragma once

#include <node_api.h>

#include "process.hpp"
#include "records.hpp"

struct env_waits;

// watchExit(handle, callback): callback({status, signal}) once the child has
// ended, or callback(error). null cancels. A wait keeps the loop alive.
napi_value watch_exit(napi_env env, napi_callback_info info);
// watchChannel(handle, callback): callback('readable') once the channel has
// bytes or its end, callback('end') when the channel is closed or the record
// dropped. null cancels. One call, one wake; a wait keeps the loop alive.
napi_value watch_channel(napi_env env, napi_callback_info info);

// What release or a rollback saw of the ended child it collects.
void note_child_end(child_record* record, const probe_outcome& seen);
// The record leaves its list: the waits on it are settled.
void child_waits_dropped(child_record* record);
// A rollback in flight gave up and left the record: its waits look again.
void child_waits_resumed(child_record* record);
// The record's channel was closed: a wait on it ends.
void channel_waits_closed(child_record* record);

// Stops the environment's waiting thread. From the environment's cleanup
// hook (`from_environment`) its waits are freed unanswered, as no JavaScript
// runs any more; at exit() nothing of the host is touched and the block is
// left to the process's end.
void end_waits(child_list* list, bool from_environment);
