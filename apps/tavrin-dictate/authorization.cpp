/*
 * Asks for speech-recognition permission, then runs the main loop until the callback has emitted
 * one status object and ended the process: 0 for status 3, 1 for any other.
 */
#include "authorization.hpp"

#include <cstdlib>

#include "output.hpp"
#include "platform/tasks.hpp"

namespace tavrin {

std::string authorizationStatusName(int status) {
  switch (status) {
    case 0:
      return "not-determined";
    case 1:
      return "denied";
    case 2:
      return "restricted";
    case 3:
      return "authorized";
    default:
      return "unknown";
  }
}

void runAuthorizationRequest(platform::Speech& speech) {
  speech.requestAuthorization([](int status) {
    emit({{"speechRecognition", authorizationStatusName(status)}});
    std::exit(status == 3 ? 0 : 1);
  });
  platform::runMainLoop();
  // Reached if the main loop returns with no answer; exiting here also keeps the noreturn promise.
  std::exit(1);
}

}  // namespace tavrin
