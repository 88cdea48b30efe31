/*
 * Reports success without reading the flag or touching the attributes.
 */
#include "platform/responsibility.hpp"

namespace tavrin::platform {

int responsibility_spawnattrs_setdisclaim(posix_spawnattr_t*, int) {
  return 0;
}

}  // namespace tavrin::platform
