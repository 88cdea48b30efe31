#include "output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

namespace tavrin {

constinit platform::UnfairLock stdoutLock;

namespace {

// Hands over every byte unless standard output fails; a failure is reported
// nowhere, since there is no one left to read it. A descriptor the parent
// left non-blocking is waited on, so that a full pipe neither cuts a line
// nor loses its line end.
void writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return;
    pollfd writable{STDOUT_FILENO, POLLOUT, 0};
    if (poll(&writable, 1, -1) < 0 && errno != EINTR)
      return;
  }
}

}  // namespace

std::string serialize(const OutputObject& object) noexcept {
  try {
    nlohmann::json json = nlohmann::json::object();
    // Not a structured binding: clang 14 cannot capture one in a lambda.
    for (const auto& member : object)
      std::visit([&json, &member](const auto& v) { json[member.first] = v; }, member.second);
    // Compact, UTF-8 as is. A string that is not valid UTF-8 has no JSON
    // text: the writer throws and the object is not written at all.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return {};
  } catch (...) {
    return {};  // out of memory while building the text
  }
}

void emit(const OutputObject& object) noexcept {
  const std::string text = serialize(object);
  if (text.empty())
    return;
  std::lock_guard hold(stdoutLock);
  writeAll(text);
  writeAll("\n");
}

void emitError(std::string_view message) noexcept {
  try {
    emit({{"type", std::string("error")}, {"message", std::string(message)}});
  } catch (...) {
    // Building the object ran out of memory: nothing is written.
  }
}

}  // namespace tavrin
