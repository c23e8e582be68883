#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/error.h"
#include "base/observe.h"
#include "cmd/kavro-git/metrics.h"
#include "cmd/kavro-git/probe.h"
#include "sync/sync.h"

namespace kavro::cmd {

// The one line `systemctl status` shows after a cycle: "synced 1a2b3c4
// (cycle 12, 0.4 s)", "idle (cycle 3)", or "failed: <error> (2 in a row)",
// with the error's white space folded and its length bounded; "; post-sync
// command pending" before the closing parenthesis while a run is.
std::string cycleStatusLine(const Status& result, const sync::CycleReport& told, std::uint64_t cycle,
                            std::uint64_t failuresInRow, std::chrono::nanoseconds took);

// What the operator's tools see of the worker: the service manager's
// notifications (readiness, a status line per cycle, watchdog pings) when
// NOTIFY_SOCKET is set, and the metrics file when one is named.
class Monitor : public observe::Observer {
 public:
  // `metricsFile` empty: no metrics file. Problems writing it go to `err`.
  Monitor(std::string workerID, std::string metricsFile, std::FILE* err);

  // Keep the probes' status file at `path` from now on; written at once,
  // saying "starting" and not synced, so that a file left by an earlier run
  // of the worker tells nothing. Its time is refreshed from the worker's
  // signs of life (alive()), once every `refresh` at the most, and the waits
  // are asked to give one at least every half `refresh`; each status counts
  // as alive for liveAllowance(refresh).
  void keepStatusFile(std::string path, std::chrono::nanoseconds refresh);

  // Registration succeeded: the service manager hears the worker is ready
  // (the probes' readiness waits for the checkout).
  void registered();
  // Registration failed; the process ends next.
  void registrationFailed(const Error& err);
  // One cycle ended with `result` after `took`.
  void cycleEnded(const Status& result, const sync::CycleReport& told, std::chrono::nanoseconds took);

  // The worker is stopping on request: the metrics say it is down, and the
  // service manager hears so.
  void stopping();

  void gitCommand(std::string_view command, observe::GitResult result) override;
  void syncStarted(std::string_view desired) override;
  void notice(std::string_view kind, std::string_view text) override;
  void postSyncStarted(std::string_view sha) override;
  void postSyncEnded(observe::GitResult result) override;
  void output(std::string_view source, std::string_view line) override;
  void controlRequest(std::string_view endpoint, std::string_view result) override;
  void alive() override;
  std::chrono::nanoseconds aliveEvery() const override;

 private:
  void writeMetrics();
  void writeStatus();
  // Readiness gone from now on, in `state`, written at once.
  void notReady(std::string state);

  Metrics metrics_;
  std::string metricsFile_;
  std::FILE* err_;
  bool metricsFailing_ = false;  // the current failure has been reported
  std::string statusFile_;
  ProbeStatus status_;
  bool statusFailing_ = false;  // the current failure has been reported
  std::chrono::nanoseconds refresh_{0};  // the status file's refresh period; zero: no file
  std::chrono::steady_clock::time_point lastStatus_;  // the status file's last write
  std::chrono::nanoseconds watchdog_{0};  // the service manager's period; zero: none
  std::chrono::steady_clock::time_point lastPing_;
};

}  // namespace kavro::cmd
