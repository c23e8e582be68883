#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavro::cmd {

// What the worker tells probes that run a command in its container (they
// need no port): written to KAVRO_STATUS_FILE at start, when a sync begins to
// move the checkout, when a post-sync command starts, after every cycle, and
// between these at least once a refresh period while the worker is alive;
// read by `kavro-git --check ready|live`.
struct ProbeStatus {
  // When the worker last showed a sign of life: the same signs that feed the
  // service manager's watchdog (a running git or post-sync command, an HTTP
  // exchange, a wait), and every write of the file.
  std::chrono::system_clock::time_point updated;
  // How long after `updated` the worker still counts as alive; zero: for ever.
  std::chrono::seconds liveFor{0};
  // The tree on disk is complete at the commit the service names: the
  // service's last word was "synced", and no sync or post-sync command has
  // begun since.
  bool synced = false;
  std::string commit;  // the checkout's commit at the last report; empty before one
  // "starting"; the service's last word; "syncing" from the moment a cycle
  // begins to move the checkout; "post-sync" while the command runs;
  // "stopping"; or "error": the service heard nothing yet, or refused a report
  // while the checkout was not at the commit it named. One of the words of
  // cmd/kavro-git/states.h.
  std::string state;
};

// The file's text: one "key=value" per line.
std::string renderProbeStatus(const ProbeStatus& status);
// Reads such a text; unknown keys are skipped, a missing or malformed one is an error.
Result<ProbeStatus> parseProbeStatus(std::string_view text);

// Passes (ok) or says why not. "ready": `synced`. "live": `now` is within
// `liveFor` of `updated`; a worker whose cycles keep failing (a wrong URL, an
// unreachable service) or that runs a long command is still alive.
Status checkProbe(std::string_view kind, const ProbeStatus& status, std::chrono::system_clock::time_point now);

// How often a live worker refreshes the status's time at the most and at the
// least: KAVRO_STATUS_REFRESH, 15 s when unset; from 250 ms to 1 h.
inline constexpr std::chrono::seconds kStatusRefresh{15};
Result<std::chrono::nanoseconds> statusRefreshFromEnvironment();

// How long a status counts as alive for a worker that refreshes it every
// `refresh`: eight periods, in whole seconds (2 minutes by default). The
// worker's waits wake at least every half period and rewrite the file once
// a period has passed, so a live worker's file is never older than one and a
// half periods, plus the second its time is rounded down to; the rest is room
// for a machine under load.
std::chrono::seconds liveAllowance(std::chrono::nanoseconds refresh);

// `kavro-git --check <kind>`: checks the file that KAVRO_STATUS_FILE names
// at `now`, writes one line to `out`, and gives the exit status: 0 passed,
// 1 failed, 2 a kind or setting that cannot be checked.
int runCheck(std::string_view kind, std::chrono::system_clock::time_point now, std::FILE* out);

}  // namespace kavro::cmd
