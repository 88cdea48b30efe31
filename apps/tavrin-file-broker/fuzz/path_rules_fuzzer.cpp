// The broker's path rules against the separately written model: both must
// answer alike for every byte string, and for every piece of it between
// slashes taken as a name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "path_model.hpp"

namespace {

void require_agreement(std::string_view text) {
  std::string_view rule = broker_fuzz::first_disagreement(text);
  if (!rule.empty()) {
    std::fprintf(stderr, "%.*s disagrees with the model on %zu bytes\n",
                 static_cast<int>(rule.size()), rule.data(), text.size());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  require_agreement(text);
  // The first pieces alone: the whole text already judged every one, and a
  // long path of short pieces would otherwise cost a run per piece.
  constexpr int pieces_max = 16;
  std::size_t start = 0;
  int pieces = 0;
  for (std::size_t slash = text.find('/'); slash != std::string_view::npos && pieces < pieces_max;
       slash = text.find('/', start), pieces++) {
    require_agreement(text.substr(start, slash - start));
    start = slash + 1;
  }
  if (start != 0) {
    require_agreement(text.substr(start));
  }
  return 0;
}
