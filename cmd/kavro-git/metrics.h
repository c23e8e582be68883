#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/observe.h"

namespace kavro::cmd {

// The worker's counters and last-cycle facts, rendered in the Prometheus text
// format for node_exporter's textfile collector. Every series carries the
// worker id as its "worker_id" label.
class Metrics {
 public:
  explicit Metrics(std::string workerID);

  void countGit(std::string_view command, observe::GitResult result);
  void countRequest(std::string_view endpoint, std::string_view result);
  // A post-sync command ended with `result`.
  void countPostSync(observe::GitResult result);
  // Whether a post-sync run is pending now.
  void setPostSyncPending(bool pending) { postSyncPending_ = pending; }
  // A problem of `kind` ("housekeeping") that did not fail the cycle.
  void countWarning(std::string_view kind);
  // The worker is stopping: the next render says it is down.
  void setDown() { up_ = false; }

  // One cycle ended at `endedAt` after running `took`, with an error when
  // `failed`. `outcome` is "synced", "syncing", "failed", "idle" or "error";
  // the revisions, when `reported`, are those of the cycle's last report
  // (otherwise the last known stay).
  void countCycle(std::string_view outcome, bool failed, std::chrono::system_clock::time_point endedAt,
                  std::chrono::nanoseconds took, bool reported, const std::string& current,
                  const std::string& desired);

  // Cycles counted so far, and how many of the last ones in a row ended with an error.
  std::uint64_t cycles() const { return cyclesSeen_; }
  std::uint64_t consecutiveFailures() const { return consecutiveFailures_; }

  // The whole exposition, "# HELP" and "# TYPE" lines included.
  std::string render() const;

 private:
  std::string workerID_;
  std::map<std::string, std::uint64_t, std::less<>> cycles_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> git_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> requests_;
  std::map<std::string, std::uint64_t, std::less<>> warnings_;
  std::map<std::string, std::uint64_t, std::less<>> postSyncRuns_;
  bool postSyncPending_ = false;
  bool up_ = true;
  bool idle_ = false;
  double lastCycleAt_ = 0;
  double lastSuccessAt_ = 0;
  double lastCycleSeconds_ = 0;
  std::uint64_t cyclesSeen_ = 0;
  std::uint64_t consecutiveFailures_ = 0;
  bool haveCheckout_ = false;
  std::string current_;
  std::string desired_;
};

// A label value with the exposition format's three escapes: backslash,
// double quote and line feed.
std::string escapeLabelValue(std::string_view value);

// Replaces `path` with `text` so that a reader sees the old file or the new
// one, never a part: the text goes to a fresh file beside it (a hidden name
// that the textfile collector does not read), readable by all (the collector
// runs as another user), which is then renamed over `path`.
Status writeFileAtomically(const std::string& path, std::string_view text);

}  // namespace kavro::cmd
