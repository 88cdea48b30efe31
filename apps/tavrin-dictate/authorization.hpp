// The authorization mode: asks for speech-recognition permission and answers
// with one line.
#pragma once

#include <string>

#include "platform/speech.hpp"

namespace tavrin {

// "not-determined", "denied", "restricted", "authorized" or "unknown".
std::string authorizationStatusName(int status);

[[noreturn]] void runAuthorizationRequest(platform::Speech& speech);

}  // namespace tavrin
