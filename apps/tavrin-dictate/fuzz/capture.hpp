// Standard descriptors swapped for the length of one call, so that code
// which writes to standard output or reads standard input directly can be
// driven inside one process.
#pragma once

#include <optional>
#include <string>

namespace tavrin::fuzz {

// Points one standard descriptor at another descriptor until restored; the
// original is kept close-on-exec meanwhile.
class Redirect {
 public:
  Redirect(int target, int replacement);
  ~Redirect();
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

  bool ok() const { return saved_ >= 0 && redirected_; }
  // Puts the original back; later calls do nothing.
  void restore();

 private:
  int target_;
  int saved_;
  bool redirected_ = false;
};

// Everything written to standard output while it lives; restored by take().
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  bool ok() const { return file_ >= 0 && redirect_ && redirect_->ok(); }
  // Restores standard output and gives the bytes written meanwhile.
  std::string take();

 private:
  int file_;
  std::optional<Redirect> redirect_;
};

}  // namespace tavrin::fuzz
