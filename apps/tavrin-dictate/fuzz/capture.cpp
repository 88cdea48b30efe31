/*
 * Swaps a descriptor by keeping a duplicate of the original, laying another over it with dup2 and
 * copying the duplicate back later. The capture does this to standard output with an in-memory
 * file, and reads that file once output is restored.
 */
#include "capture.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin::fuzz {

Redirect::Redirect(int target, int replacement)
    : target_(target), saved_(fcntl(target, F_DUPFD_CLOEXEC, 0)) {
  if (saved_ < 0 || replacement < 0)
    return;
  redirected_ = dup2(replacement, target_) == target_;
}

Redirect::~Redirect() {
  restore();
}

void Redirect::restore() {
  if (saved_ < 0)
    return;
  if (redirected_) {
    while (dup2(saved_, target_) < 0 && errno == EINTR) {
    }
  }
  close(saved_);
  saved_ = -1;
  redirected_ = false;
}

StdoutCapture::StdoutCapture() : file_(memfd_create("tavrin-stdout", MFD_CLOEXEC)) {
  if (file_ >= 0)
    redirect_.emplace(1, file_);
}

StdoutCapture::~StdoutCapture() {
  // The redirect goes first, so descriptor 1 no longer refers to the file when it is closed.
  redirect_.reset();
  if (file_ >= 0)
    close(file_);
}

std::string StdoutCapture::take() {
  if (redirect_)
    redirect_->restore();
  std::string bytes;
  if (file_ < 0)
    return bytes;
  char block[4096];
  for (off_t at = 0;;) {
    // pread starts from its own offset, not from where the writes left the shared one.
    const ssize_t got = pread(file_, block, sizeof block, at);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    bytes.append(block, static_cast<size_t>(got));
    at += got;
  }
  return bytes;
}

}  // namespace tavrin::fuzz
