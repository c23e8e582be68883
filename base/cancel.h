#pragma once

#include <atomic>
#include <chrono>

#include "base/error.h"
#include "base/fd.h"

namespace kavro {

// The process's cancellation token. Cancelling is one-way and may happen from
// any thread; waiters notice it through a descriptor that becomes readable, so
// a retry wait, a transfer and a running git can all end at once.
class CancelToken {
 public:
  CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  void cancel();
  bool cancelled() const { return cancelled_.load(); }

  // Readable once the token is cancelled; for poll() beside other descriptors.
  int fd() const { return fd_.get(); }

  // Waits for `span` or until cancellation, whichever comes first. Returns the
  // token's error when cancelled, also for a zero or negative span, which
  // otherwise returns at once. The installed observer hears that the worker
  // is alive as often as it asks for while the wait lasts.
  Status waitFor(std::chrono::nanoseconds span) const;

  // A token that nobody cancels (for the current-revision query).
  static const CancelToken& never();

 private:
  std::atomic<bool> cancelled_{false};
  UniqueFd fd_;
};

}  // namespace kavro
