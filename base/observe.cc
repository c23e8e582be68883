/*
 * Keeps one process-wide pointer to the observer in force, with a do-nothing one standing in while
 * it is null. Guards save and restore that pointer, so nested ones must end in reverse order.
 */
#include "base/observe.h"

#include <algorithm>

namespace kavro::observe {
namespace {

Observer& quiet() {
  static Observer none;
  return none;
}

Observer* installed = nullptr;

}  // namespace

Observer& current() { return installed ? *installed : quiet(); }

std::chrono::nanoseconds aliveWithin(std::chrono::nanoseconds longest) {
  Observer& watcher = current();
  watcher.alive();
  const auto every = watcher.aliveEvery();
  return every > std::chrono::nanoseconds::zero() ? std::min(longest, every) : longest;
}

Installed::Installed(Observer& observer) : previous_(installed) { installed = &observer; }

Installed::~Installed() { installed = previous_; }

}  // namespace kavro::observe
