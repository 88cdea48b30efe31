// Stands in for F_SETNOSIGPIPE and SO_NOSIGPIPE: writes that fail with EPIPE
// when the reader is gone, and never raise SIGPIPE in the host.
#pragma once

#include <sys/types.h>

#include <cstddef>

// write(2) to a pipe. SIGPIPE is blocked on the calling thread for the write;
// one that the write itself raised is consumed before the mask is restored.
ssize_t write_without_sigpipe(int fd, const void* data, size_t size);

// send(2) on a stream socket with MSG_NOSIGNAL.
ssize_t send_without_sigpipe(int fd, const void* data, size_t size);
