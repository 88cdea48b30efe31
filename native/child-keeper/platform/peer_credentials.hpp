// Stands in for LOCAL_PEERTOKEN. SO_PEERCRED of a socketpair names the process
// that created the pair, not the child at the other end, so the parent end
// asks the kernel (SO_PASSCRED) to attach the sender's credentials to every
// piece of data, and each read keeps those of the bytes it returned.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct peer_credentials {
  pid_t pid;  // 0 when the kernel attached none
  uid_t uid;
  gid_t gid;
};

// Must be set before the peer writes anything, so that no byte arrives bare.
bool enable_peer_credentials(int fd);

// read(2) on a stream socket that also gives the credentials the kernel
// attached to the bytes returned. *known is false when none came with them.
// Descriptors a peer may have sent along are closed at once.
ssize_t receive_with_credentials(int fd, void* buffer, size_t size, peer_credentials* creds,
                                 bool* known);
