#include "base/observe.h"

namespace kavro::observe {
namespace {

Observer& quiet() {
  static Observer none;
  return none;
}

Observer* installed = nullptr;

}  // namespace

Observer& current() { return installed ? *installed : quiet(); }

Installed::Installed(Observer& observer) : previous_(installed) { installed = &observer; }

Installed::~Installed() { installed = previous_; }

}  // namespace kavro::observe
