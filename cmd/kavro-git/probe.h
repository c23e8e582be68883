#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavro::cmd {

// What the worker tells probes that run a command in its container (they
// need no port): written to KAVRO_STATUS_FILE at start and after every cycle,
// read by `kavro-git --check ready|live`.
struct ProbeStatus {
  // When the worker last made progress: started, or ended a cycle, whatever its outcome.
  std::chrono::system_clock::time_point updated;
  // How long after `updated` the worker still counts as making progress; zero: for ever.
  std::chrono::seconds liveFor{0};
  // The checkout is at the desired commit: the service's last word was "synced".
  bool synced = false;
  std::string commit;  // the checkout's commit at the last report; empty before one
  // "starting", the service's last word, "stopping", or "error": it heard none
  // yet, or refused a report while the checkout was not at the commit it named.
  std::string state;
};

// The file's text: one "key=value" per line.
std::string renderProbeStatus(const ProbeStatus& status);
// Reads such a text; unknown keys are skipped, a missing or malformed one is an error.
Result<ProbeStatus> parseProbeStatus(std::string_view text);

// Passes (ok) or says why not. "ready": the checkout is at the desired commit.
// "live": `now` is within `liveFor` of `updated`; a worker whose cycles keep
// failing (a wrong URL, an unreachable service) still ends them, so it stays live.
Status checkProbe(std::string_view kind, const ProbeStatus& status, std::chrono::system_clock::time_point now);

// How long a status counts as progress: the longest a git command may run,
// plus three poll intervals, plus five minutes for the cycle's requests with
// their retries. A ceiling of zero or less (none) gives zero: for ever.
std::chrono::seconds liveAllowance(std::chrono::nanoseconds gitCeiling, std::chrono::nanoseconds pollInterval);

// `kavro-git --check <kind>`: checks the file that KAVRO_STATUS_FILE names
// at `now`, writes one line to `out`, and gives the exit status: 0 passed,
// 1 failed, 2 a kind or setting that cannot be checked.
int runCheck(std::string_view kind, std::chrono::system_clock::time_point now, std::FILE* out);

}  // namespace kavro::cmd
