/*
 * Judges names and paths by fixed tables and compares the verdicts with the broker's own.
 * first_disagreement drives the comparison: it hands the same bytes to both sides and stops at the
 * first rule whose answers differ. Normal-mode paths are judged piece by piece through
 * model_private_name, while asset paths get one byte scan and a lighter check of each piece. The
 * tables are constant, so calls share no changing state and can come in any order.
 */
#include "path_model.hpp"

#include <array>
#include <cstddef>
#include <string>

#include "paths.hpp"

namespace broker_fuzz {
namespace {

// The limit is inclusive: 4095 bytes pass this check and 4096 are refused. A different limit in
// the broker would show up as a disagreement.
constexpr std::size_t longest = 4095;

enum class match { whole, prefix, suffix };

struct protected_rule {
  match how;
  std::string_view text;  // lower case
};

// Matched against the name with ASCII capitals folded to lower case.
constexpr protected_rule protected_rules[] = {
    {match::whole, ".git"},    {match::whole, ".codex"},    {match::whole, ".claude"},
    {match::whole, ".ssh"},    {match::whole, ".aws"},      {match::whole, ".kube"},
    {match::whole, ".config"}, {match::whole, ".tavrin"},   {match::whole, ".npmrc"},
    {match::whole, ".netrc"},  {match::whole, "auth.json"}, {match::whole, "credentials"},
    {match::prefix, ".env"},   {match::suffix, ".pem"},     {match::suffix, ".key"},
};

// Each refusal is a separate bit, so one byte can carry both; a further class would need the value
// 4.
enum byte_class : unsigned char {
  plain = 0,
  refused_in_name = 1,   // control bytes, backslash, colon, slash
  refused_in_asset = 2,  // control bytes and backslash
};

constexpr std::array<unsigned char, 256> byte_classes = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 0x20; c++) {
    table[c] = refused_in_name | refused_in_asset;
  }
  table['\\'] = refused_in_name | refused_in_asset;
  table[':'] = refused_in_name;
  table['/'] = refused_in_name;
  return table;
}();

bool has_byte_of(std::string_view text, unsigned char which) {
  for (char c : text) {
    // Without the cast, a byte such as 0xC3 would be a negative index where char is signed.
    if ((byte_classes[static_cast<unsigned char>(c)] & which) != 0) {
      return true;
    }
  }
  return false;
}

std::string lowered(std::string_view text) {
  std::string copy(text);
  for (char& c : copy) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    }
  }
  return copy;
}

bool matches(const protected_rule& rule, std::string_view folded) {
  switch (rule.how) {
    case match::whole:
      return folded == rule.text;
    case match::prefix:
      return folded.starts_with(rule.text);
    case match::suffix:
      return folded.ends_with(rule.text);
  }
  return false;
}

bool dot_name(std::string_view name) {
  return name == "." || name == "..";
}

// Calls visit on every piece between slashes, empty ones included, until it
// answers false; true when every piece passed.
template <typename Visit>
bool every_component(std::string_view path, Visit visit) {
  // "a//b" yields "a", "" and "b", so a doubled slash reaches visit as an empty name.
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (!visit(path.substr(start, end - start))) {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    start = slash + 1;
  }
}

// The path must not be empty, since front() and back() are undefined then; both callers test that
// first.
bool bad_shape(std::string_view path) {
  return path.size() > longest || path.front() == '/' || path.back() == '/';
}

// With no NUL, find gives npos and substr returns the whole text.
std::string_view before_nul(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

}  // namespace

bool model_private_name(std::string_view name) {
  if (name.empty() || name.size() > longest || dot_name(name) ||
      has_byte_of(name, refused_in_name)) {
    return true;
  }
  // ".ENV.local" folds to ".env.local" and meets the prefix rule, as does ".envoy".
  std::string folded = lowered(name);
  for (const protected_rule& rule : protected_rules) {
    if (matches(rule, folded)) {
      return true;
    }
  }
  return false;
}

bool model_valid_path(std::string_view path, bool allow_empty) {
  if (path.empty()) {
    return allow_empty;
  }
  if (bad_shape(path)) {
    return false;
  }
  return every_component(path, [](std::string_view name) { return !model_private_name(name); });
}

bool model_valid_asset_path(std::string_view path) {
  // A colon passes here, and so does ".env", though normal mode refuses both.
  if (path.empty() || bad_shape(path) || has_byte_of(path, refused_in_asset)) {
    return false;
  }
  return every_component(path,
                         [](std::string_view name) { return !name.empty() && !dot_name(name); });
}

std::string_view first_disagreement(std::string_view text) {
  // The copy supplies the closing NUL that text may lack. For "a", NUL, "b", both sides judge only
  // "a".
  std::string terminated(text);
  const char* real = terminated.c_str();
  std::string_view seen = before_nul(text);
  if (broker::private_name(real) != model_private_name(seen)) {
    return "private_name";
  }
  if (broker::valid_path(real, false) != model_valid_path(seen, false)) {
    return "valid_path without empty";
  }
  if (broker::valid_path(real, true) != model_valid_path(seen, true)) {
    return "valid_path with empty";
  }
  if (broker::valid_asset_path(real) != model_valid_asset_path(seen)) {
    return "valid_asset_path";
  }
  return {};
}

}  // namespace broker_fuzz
