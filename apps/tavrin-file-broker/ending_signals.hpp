// A broker ended by SIGTERM, SIGINT or SIGHUP while it writes a temporary
// file removes that file before it dies, so that an ended host leaves no
// stray name in the user's tree. SIGKILL cannot be caught: a client ends
// its broker with SIGTERM first.
#pragma once

#include <sys/types.h>

namespace broker {

// Installs the handlers; each one removes the temporary file in hand, if
// any, then lets the signal end the process as it would have by default,
// so that the parent still sees the signal as the cause.
bool remove_temporary_on_ending_signals();

// Creates the temporary file name in the directory dir_fd (openat with
// flags and mode) and, if it was created, makes it the file that a signal
// removes from now on. The ending signals are held back meanwhile, so that
// no signal falls between the file's creation and its claim. The name is
// copied; dir_fd must stay open until forget_temporary().
int create_claimed_temporary(int dir_fd, const char* name, int flags, mode_t mode);

// Nothing is left for a signal to remove: the temporary file was published
// or removed. Call before the directory descriptor is closed.
void forget_temporary();

}  // namespace broker
