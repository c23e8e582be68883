#pragma once

// What the files of the checkout room share, and nothing outside it needs.

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/path.h"
#include "checkout/hold.h"

namespace kavro::checkout {

// The work was cut short or cancelled: see `CheckoutDir::Step::abandoned`.
inline bool abandoned(const Error& err) { return CheckoutDir::Step::abandoned(err); }

// The settings that keep git's automatic housekeeping out of a fetch: it runs
// afterwards as a command of its own (see `housekeep`).
inline const std::vector<std::pair<std::string, std::string>> kNoHousekeeping = {{"gc.auto", "0"},
                                                                                 {"maintenance.auto", "false"}};

// For a command that looks for objects in the checkout: one it does not find
// is never fetched on demand from "origin" of a partial clone (such a fetch
// would have neither the token nor a reason: the worker fetches what it lacks).
inline const std::vector<std::string> kNoFetchOnDemand = {"GIT_NO_LAZY_FETCH=1"};

// The first line of `text`, without its line end.
inline std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The first line of the checkout's HEAD; empty when there is none.
inline std::string readHead(const CheckoutDir& co) {
  return firstLine(readFile(joinPath({co.gitDir(), "HEAD"})).value_or(""));
}

}  // namespace kavro::checkout
