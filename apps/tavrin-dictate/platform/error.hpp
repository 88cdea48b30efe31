// A failure as the platform layer reports it; only the description ever
// reaches the output.
#pragma once

#include <string>

namespace tavrin::platform {

struct Error {
  std::string domain;
  long code = 0;
  std::string description;
};

}  // namespace tavrin::platform
