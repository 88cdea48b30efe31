// A trial load of the speech model in a process of its own. The decoder
// library ends its process when it meets a model file it cannot read (it
// calls exit, or crashes on a truncated one), so a model is first loaded
// apart, by this same program started in its trial role, and only a model
// that loaded there is loaded here.
#pragma once

#include <string>

namespace tavrin::platform {

// True when the language model and the dictionary are not empty and a child
// process loaded the decoder on the acoustic and language models and ended
// normally; false when it failed, died by a signal, could not be started or
// had not ended by a deadline (it is then killed). Waits for the child and
// collects it in every case; safe to call with other threads running. The
// child ends with the calling thread, which must therefore live until this
// returns.
bool modelLoadsApart(const std::string& acoustic, const std::string& language,
                     const std::string& dictionary);

// The path of the running executable; empty when it cannot be read.
std::string ownExecutable();

// Whether this process was started as such a trial; the entry of every
// program that uses the decoder asks first and then runs the trial alone.
bool isModelTrial(int argc, char* argv[]);
// The trial itself: status 0 when the decoder loaded the model.
int runModelTrial(int argc, char* argv[]);

}  // namespace tavrin::platform
