// A second, separately written statement of the broker's path rules, so that
// fuzzing and tests can check the real ones against it. It works on string
// views (the bytes before the first NUL of what the broker would see).
#pragma once

#include <string_view>

namespace broker_fuzz {

// True when the name is refused.
bool model_private_name(std::string_view name);

// True when a normal-mode request path may be used.
bool model_valid_path(std::string_view path, bool allow_empty);

// True when an asset-mode request path may be used.
bool model_valid_asset_path(std::string_view path);

// A disagreement between the model and the real rules on text, described
// for a failure message; empty when they agree on every rule.
std::string_view first_disagreement(std::string_view text);

}  // namespace broker_fuzz
