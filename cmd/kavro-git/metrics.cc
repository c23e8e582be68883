/*
 * Keeps the worker's counts and last-cycle facts in memory and turns them into Prometheus text,
 * and replaces files on disk in one step. The count methods add to maps keyed by label values,
 * while countCycle also overwrites the facts of the cycle before. render reads that state without
 * changing it and passes it through a local Exposition, family by family. The members are plain
 * values without a lock, so calls on one object must not overlap. writeFileAtomically depends on
 * none of this: it takes finished text, which is how Monitor uses it for the metrics and the
 * status file alike.
 */
#include "cmd/kavro-git/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/fd.h"
#include "cmd/kavro-git/states.h"

namespace kavro::cmd {
namespace {

// These lists only decide which series exist at zero. A value absent from them is still counted,
// since the maps create an entry at its first use.
constexpr std::string_view kOutcomes[] = {state::kSynced, state::kSyncing, state::kFailed, state::kIdle, state::kError};
constexpr std::string_view kGitCommands[] = {"clone",    "update-ref", "fetch",     "cat-file",    "diff-tree", "checkout",
                                             "diff",     "remote",     "rev-parse", "maintenance", "rev-list",  "config"};
constexpr std::string_view kGitResults[] = {"ok", "failed", "timeout"};
constexpr std::string_view kEndpoints[] = {"register", "desired", "sync"};
constexpr std::string_view kWarnings[] = {"housekeeping", "recovery", "post-sync"};
constexpr std::string_view kRequestResults[] = {"ok", "http_4xx", "http_5xx", "error"};

// The names must match kGitResults: a different spelling would start a second series beside the
// one seeded at zero.
std::string_view resultName(observe::GitResult r) {
  switch (r) {
    case observe::GitResult::Ok:
      return "ok";
    case observe::GitResult::Failed:
      return "failed";
    case observe::GitResult::Timeout:
      return "timeout";
  }
  // Reached only by a value outside the enumerators; it counts as a failure rather than adding a
  // label of its own.
  return "failed";
}

double secondsSinceEpoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Fixed notation with three decimals: 2.34567 becomes "2.346", and a large timestamp never turns
// into exponent form. snprintf takes the decimal point from the C locale, so the process must stay
// in one that uses a dot.
std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// Builds the exposition one metric family at a time.
class Exposition {
 public:
  // Escaped once here, then reused as it is by every sample.
  explicit Exposition(const std::string& workerID) : workerLabel_("worker_id=\"" + escapeLabelValue(workerID) + "\"") {}

  // Must come before the samples it heads, as sample() takes its metric name from here. `help`
  // goes out unescaped, so it must hold no line break or backslash.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }

  // One sample of the current family; `labels` are name and raw value pairs.
  void sample(const std::vector<std::pair<std::string_view, std::string_view>>& labels, const std::string& value) {
    // The worker label is always there and comes first, so each further label can simply start
    // with a comma: name{worker_id="w1",outcome="synced"} 3.
    out_.append(name_).append("{").append(workerLabel_);
    for (const auto& [k, v] : labels) out_.append(",").append(k).append("=\"").append(escapeLabelValue(v)).append("\"");
    out_.append("} ").append(value).append("\n");
  }

  // Moves the text out, so this is the last call on the object.
  std::string take() { return std::move(out_); }

 private:
  std::string workerLabel_;
  std::string name_;
  std::string out_;
};

}  // namespace

std::string escapeLabelValue(std::string_view value) {
  // The exposition format escapes exactly these three in label values.
  std::string out;
  out.reserve(value.size());
  // Going byte by byte is fine for UTF-8, whose multi-byte characters contain no byte equal to one
  // of these three.
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

Metrics::Metrics(std::string workerID) : workerID_(std::move(workerID)) {
  // Every known series starts at zero, so that a rate over it exists from the
  // first scrape rather than from the first time the event happens.
  for (auto o : kOutcomes) cycles_[std::string(o)] = 0;
  for (auto c : kGitCommands) {
    // Twelve commands times three results: 36 series from the start.
    for (auto r : kGitResults) git_[{std::string(c), std::string(r)}] = 0;
  }
  for (auto e : kEndpoints) {
    for (auto r : kRequestResults) requests_[{std::string(e), std::string(r)}] = 0;
  }
  for (auto k : kWarnings) warnings_[std::string(k)] = 0;
  for (auto r : kGitResults) postSyncRuns_[std::string(r)] = 0;
}

void Metrics::countPostSync(observe::GitResult result) { ++postSyncRuns_[std::string(resultName(result))]; }

void Metrics::countGit(std::string_view command, observe::GitResult result) {
  ++git_[{std::string(command), std::string(resultName(result))}];
}

void Metrics::countWarning(std::string_view kind) { ++warnings_[std::string(kind)]; }

void Metrics::countRequest(std::string_view endpoint, std::string_view result) {
  ++requests_[{std::string(endpoint), std::string(result)}];
}

// `outcome` and `failed` are independent: Monitor takes the first from what the service accepted
// and the second from the cycle's own result.
void Metrics::countCycle(std::string_view outcome, bool failed, std::chrono::system_clock::time_point endedAt,
                         std::chrono::nanoseconds took, bool reported, const std::string& current,
                         const std::string& desired) {
  ++cycles_[std::string(outcome)];
  ++cyclesSeen_;
  // A single cycle without an error ends the row: 1, 2, then 0.
  consecutiveFailures_ = failed ? consecutiveFailures_ + 1 : 0;
  lastCycleAt_ = secondsSinceEpoch(endedAt);
  // Copies the time set just above, so the two timestamps are equal after a synced cycle.
  if (outcome == state::kSynced) lastSuccessAt_ = lastCycleAt_;
  // A cycle that heard nothing from the service leaves the last word standing.
  if (outcome == state::kIdle) idle_ = true;
  if (outcome == state::kSynced || outcome == state::kSyncing || outcome == state::kFailed) idle_ = false;
  lastCycleSeconds_ = std::chrono::duration<double>(took).count();
  // Never reset: after the first report the revisions stay in the output, as last told, through
  // cycles that report none.
  if (reported) {
    haveCheckout_ = true;
    current_ = current;
    desired_ = desired;
  }
}

std::string Metrics::render() const {
  Exposition x(workerID_);
  x.family("kavro_git_up", "gauge",
           "Whether the worker is running; the file is rewritten after every cycle, and with 0 when it stops.");
  x.sample({}, up_ ? "1" : "0");
  x.family("kavro_git_idle", "gauge", "Whether the control service named no commit in the last cycle that heard it.");
  x.sample({}, idle_ ? "1" : "0");
  x.family("kavro_git_cycles_total", "counter",
           "Sync cycles by outcome: the last status the control service accepted in the cycle, or error when it "
           "accepted none.");
  // The maps are sorted by key, so the series keep the same order from one render to the next.
  for (const auto& [outcome, n] : cycles_) x.sample({{"outcome", outcome}}, std::to_string(n));
  x.family("kavro_git_consecutive_failures", "gauge", "Cycles in a row that ended with an error.");
  x.sample({}, std::to_string(consecutiveFailures_));
  x.family("kavro_git_last_cycle_timestamp_seconds", "gauge",
           "When the last cycle ended, in seconds since the epoch; 0 before the first.");
  x.sample({}, number(lastCycleAt_));
  x.family("kavro_git_last_success_timestamp_seconds", "gauge",
           "When a cycle last ended synced, in seconds since the epoch; 0 before the first.");
  x.sample({}, number(lastSuccessAt_));
  x.family("kavro_git_last_cycle_duration_seconds", "gauge", "How long the last cycle ran.");
  x.sample({}, number(lastCycleSeconds_));
  x.family("kavro_git_git_commands_total", "counter", "git commands run, by subcommand and result.");
  for (const auto& [key, n] : git_) x.sample({{"command", key.first}, {"result", key.second}}, std::to_string(n));
  x.family("kavro_git_control_requests_total", "counter",
           "Control-service request attempts, retries included, by endpoint and result.");
  for (const auto& [key, n] : requests_) {
    x.sample({{"endpoint", key.first}, {"result", key.second}}, std::to_string(n));
  }
  x.family("kavro_git_warnings_total", "counter", "Problems that did not fail a cycle, by kind.");
  for (const auto& [kind, n] : warnings_) x.sample({{"kind", kind}}, std::to_string(n));
  x.family("kavro_git_post_sync_runs_total", "counter",
           "Post-sync command runs by result: ok, failed (an exit status, a signal, no start) or timeout.");
  for (const auto& [result, n] : postSyncRuns_) x.sample({{"result", result}}, std::to_string(n));
  x.family("kavro_git_post_sync_pending", "gauge",
           "Whether a post-sync command is still to run, or to succeed, for the commit the checkout moved to.");
  x.sample({}, postSyncPending_ ? "1" : "0");
  // Left out until a report has named revisions. The facts are in the labels and the value is
  // always 1; as only the current pair is written, an older pair vanishes from the file.
  if (haveCheckout_) {
    x.family("kavro_git_checkout_info", "gauge", "The revisions of the last report: the checkout's and the desired one.");
    x.sample({{"current", current_}, {"desired", desired_}}, "1");
  }
  return x.take();
}

Status writeFileAtomically(const std::string& path, std::string_view text) {
  const auto slash = path.rfind('/');
  // The temporary file shares the target's directory because rename cannot cross file systems.
  // "/run/m.prom" gives "/run/.m.prom.XXXXXX", "m.prom" gives "./.m.prom.XXXXXX" and "/m.prom"
  // gives "/.m.prom.XXXXXX".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + (dir == "/" ? "." : "/.") + base + ".XXXXXX";
  // A random name: in a directory that others may write, a name planted in
  // advance cannot make the worker write through it or fail for good.
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return fail(Error::fromErrno("create " + temp, errno));
  auto failed = [&](const std::string& what, int errnum) -> Status {
    // Built before the unlink, and from an errno passed by value, because unlink may overwrite
    // errno.
    const Error err = Error::fromErrno(what + " " + temp, errnum);
    ::unlink(temp.c_str());
    return fail(err);
  };
  // mkostemp makes the file 0600; the textfile collector runs as another user.
  if (::fchmod(fd.get(), 0644) != 0) return failed("chmod", errno);
  if (Status written = writeAll(fd.get(), text, temp); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  // Closed before the rename because close can still report a write error; the old file then stays
  // in place.
  if (::close(fd.release()) != 0) return failed("close", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return failed("rename", errno);
  return ok();
}

}  // namespace kavro::cmd
