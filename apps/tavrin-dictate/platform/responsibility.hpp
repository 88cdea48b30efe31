// Stand-in for the disclaim-responsibility spawn attribute, which Linux lacks:
// a spawned process is always responsible for itself there.
#pragma once

#include <spawn.h>

namespace tavrin::platform {

// Returns 0 when the process spawned with these attributes will be
// responsible for itself, otherwise an error number. Changes nothing.
int responsibility_spawnattrs_setdisclaim(posix_spawnattr_t* attributes, int disclaim);

}  // namespace tavrin::platform
