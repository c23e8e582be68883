#pragma once

#include <utility>

namespace kavro::testing {

// Runs `cleanup` when the scope ends, on every way out of it: a failed
// ASSERT_* returns from the test function, and a line after it would never
// run. Declare it right after what it undoes is made, so that it is undone
// before what was made earlier. dismiss() drops the cleanup (for a test that
// undid the thing itself and asserts that it could).
template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F cleanup) : cleanup_(std::move(cleanup)) {}
  ~ScopeGuard() {
    if (armed_) cleanup_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  void dismiss() { armed_ = false; }

 private:
  F cleanup_;
  bool armed_ = true;
};

}  // namespace kavro::testing
