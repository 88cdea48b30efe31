/*
 * Takes the id of the mount holding / from statx and, unless / is itself a mount root, looks that
 * id up in pid 1's mount table for a shared tag.
 */
#include "mount_namespace.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace tavrin::test {

std::string mountsStayHere(bool* ownMount) {
  struct statx root {};
  if (statx(AT_FDCWD, "/", 0, STATX_MNT_ID, &root) != 0 || (root.stx_mask & STATX_MNT_ID) == 0)
    return std::string("statx /: ") + std::strerror(errno);
  *ownMount = (root.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 ||
              (root.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // Also taken when the kernel does not report the mount-root attribute.
  if (*ownMount)
    return "";
  std::ifstream table("/proc/1/mountinfo");
  for (std::string line; std::getline(table, line);) {
    // Parsing stops at the first space, so "29 1 8:1" gives mount id 29.
    if (std::strtoull(line.c_str(), nullptr, 10) != root.stx_mnt_id)
      continue;
    // The optional fields end at " - ".
    if (line.substr(0, line.find(" - ")).find(" shared:") != std::string::npos)
      return "/ is a folder of a shared mount: a mount here would reach other namespaces";
    return "";
  }
  // An unreadable table ends here too, as the loop then gets no line.
  return "the mount that holds / is not in pid 1's namespace: cannot tell where mounts go";
}

}  // namespace tavrin::test
