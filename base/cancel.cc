#include "base/cancel.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/observe.h"

namespace kavro {

CancelToken::CancelToken() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without the descriptor no wait could be interrupted; that is not survivable.
  if (!fd_.valid()) std::abort();
}

void CancelToken::cancel() {
  if (cancelled_.exchange(true)) return;
  // The counter is never read back, so the descriptor stays readable for good.
  const std::uint64_t one = 1;
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

Status CancelToken::waitFor(std::chrono::nanoseconds span) const {
  using clock = std::chrono::steady_clock;
  // A span the clock cannot add (up to 292 years) waits until cancelled.
  if (span <= std::chrono::nanoseconds::zero()) return cancelled() ? fail(canceledError()) : ok();
  const auto start = clock::now();
  const auto deadline = span >= clock::time_point::max() - start
                            ? clock::time_point::max()
                            : start + std::chrono::duration_cast<clock::duration>(span);
  for (;;) {
    if (cancelled()) return fail(canceledError());
    auto left = deadline - clock::now();
    if (left <= clock::duration::zero()) return ok();  // also a zero or negative span, at once
    // A long wait is still a sign of life for whoever watches the process.
    left = std::chrono::duration_cast<clock::duration>(observe::aliveWithin(left));
    struct timespec ts;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    ts.tv_sec = static_cast<time_t>(secs.count());
    ts.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count());
    struct pollfd pfd = {fd_.get(), POLLIN, 0};
    // ppoll takes a nanosecond timeout, so long poll intervals are not rounded.
    ::ppoll(&pfd, 1, &ts, nullptr);
  }
}

const CancelToken& CancelToken::never() {
  static const CancelToken token;
  return token;
}

}  // namespace kavro
