// Whether a mount made in a mount namespace of the test's own stays there.
#pragma once

#include <string>

namespace tavrin::test {

// "" when what is mounted beneath / stays in the namespace of the process's
// own that it is about to make, else why not. *ownMount tells whether / is
// a mount of its own, whose copy the new namespace must make private; in a
// chroot it is a folder of a mount that cannot be named from here, and that
// mount must not be a shared one, as the machine's own namespace (pid 1's)
// lists it. Ask before the new namespace, whose copies of the mounts get
// ids of their own.
std::string mountsStayHere(bool* ownMount);

}  // namespace tavrin::test
