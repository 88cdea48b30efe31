// The one writer of standard output: one compact JSON object per line.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/tasks.hpp"

namespace tavrin {

using OutputValue = std::variant<std::string, bool>;
using OutputObject = std::vector<std::pair<std::string, OutputValue>>;

// Held for exactly the two writes of one line.
extern platform::UnfairLock stdoutLock;

// Serialises the object (outside the lock) and writes it and a line end.
// A failed serialisation writes nothing; emit never fails towards its caller.
void emit(const OutputObject& object) noexcept;

void emitError(std::string_view message) noexcept;

// The JSON text emit would write, without its line end; empty when the
// object cannot be serialised (a string that is not valid UTF-8, or memory).
std::string serialize(const OutputObject& object) noexcept;

}  // namespace tavrin
