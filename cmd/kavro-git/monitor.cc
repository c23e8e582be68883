#include "cmd/kavro-git/monitor.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/text.h"
#include "checkout/checkout.h"
#include "cmd/kavro-git/states.h"

namespace kavro::cmd {
namespace {

// The longest error text a status line carries; `systemctl status` shows one line.
constexpr std::size_t kStatusErrorMax = 200;

// Runs of white space, line breaks included, become one space; a text cut
// short ends with "..." and never in the middle of a character.
std::string oneLine(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : trimView(text)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  out = logLine(out);
  if (out.size() <= kStatusErrorMax) return out;
  std::size_t cut = kStatusErrorMax;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  return out.substr(0, cut) + "...";
}

std::string seconds(std::chrono::nanoseconds took) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", std::chrono::duration<double>(took).count());
  return buf;
}

// Sends one notification to the service manager; nothing when there is none.
void notify(const std::string& state) { (void)sd_notify(0, state.c_str()); }

}  // namespace

std::string cycleStatusLine(const Status& result, const sync::CycleReport& told, std::uint64_t cycle,
                            std::uint64_t failuresInRow, std::chrono::nanoseconds took) {
  const std::string pending = told.postSyncPending ? "; post-sync command pending" : "";
  if (!result) {
    return std::string(state::kFailed) + ": " + oneLine(result.error().message()) + " (" +
           std::to_string(failuresInRow) + " in a row" + pending + ")";
  }
  const std::string where = "cycle " + std::to_string(cycle);
  if (told.delivered == state::kSynced) {
    return told.delivered + " " + told.desired.substr(0, 7) + " (" + where + ", " + seconds(took) + pending + ")";
  }
  return told.delivered + " (" + where + pending + ")";
}

Monitor::Monitor(std::string workerID, std::string metricsFile, std::FILE* err)
    : metrics_(std::move(workerID)), metricsFile_(std::move(metricsFile)), err_(err) {
  std::uint64_t usec = 0;
  // Not unset here: git's environment leaves the watchdog's variables out.
  if (sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec);
}

void Monitor::keepStatusFile(std::string path, std::chrono::nanoseconds refresh) {
  statusFile_ = std::move(path);
  refresh_ = refresh;
  status_ = ProbeStatus{std::chrono::system_clock::now(), liveAllowance(refresh), false, "", state::kStarting};
  writeStatus();
}

void Monitor::registered() {
  writeMetrics();
  notify("READY=1\nSTATUS=registered; first cycle running");
  lastPing_ = std::chrono::steady_clock::now();
}

void Monitor::registrationFailed(const Error& err) { notify("STATUS=register failed: " + oneLine(err.message())); }

void Monitor::cycleEnded(const Status& result, const sync::CycleReport& told, std::chrono::nanoseconds took) {
  metrics_.setPostSyncPending(told.postSyncPending);
  metrics_.countCycle(told.delivered.empty() ? state::kError : told.delivered, !result,
                      std::chrono::system_clock::now(), took, told.attempted, told.current, told.desired);
  writeMetrics();
  // A cycle that heard nothing from the service leaves the checkout, and so
  // readiness, where the last word left them: a blip of the service does not
  // take the app out of service. A cycle that began to move the checkout
  // took readiness away already (syncStarted), and only a "synced" gives it
  // back; one that found the checkout in place changed nothing.
  status_.updated = std::chrono::system_clock::now();
  if (!told.delivered.empty()) {
    status_.synced = told.delivered == state::kSynced;
    status_.state = told.delivered;
    if (told.attempted) status_.commit = told.current;
  } else if (status_.state == state::kStarting ||
             (told.attempted && !checkout::sameCommit(told.current, told.desired))) {
    // The service was heard (it named a commit) and the checkout is not at
    // that commit: whatever became of the report, the app is not ready. The
    // ids are compared as the cycle compares them, as commits: the service
    // may write them in upper case.
    status_.synced = false;
    status_.state = state::kError;
  }
  // A post-sync run still pending (one that failed, waiting for its next
  // run) is work the app does not have yet, whatever was reported.
  if (told.postSyncPending) status_.synced = false;
  writeStatus();
  notify("STATUS=" + cycleStatusLine(result, told, metrics_.cycles(), metrics_.consecutiveFailures(), took));
  alive();
}

void Monitor::stopping() {
  metrics_.setDown();
  writeMetrics();
  status_.synced = false;
  status_.state = state::kStopping;
  writeStatus();
  notify(std::string("STOPPING=1\nSTATUS=") + state::kStopping);
}

void Monitor::syncStarted(std::string_view desired) {
  // From here on the tree on disk may be anywhere between two commits (and is
  // not at the commit the service names): not ready until the cycle says
  // "synced". Written now, before git changes anything.
  notReady(state::kSyncing);
  notify(std::string("STATUS=") + state::kSyncing + " " + oneLine(desired.substr(0, 7)));
}

void Monitor::notice(std::string_view kind, std::string_view text) {
  metrics_.countWarning(kind);
  const std::string line = logLine(std::string(kind) + ": " + std::string(text)) + "\n";
  std::fwrite(line.data(), 1, line.size(), err_);
  std::fflush(err_);
}

void Monitor::postSyncStarted(std::string_view sha) {
  // What the command makes of the new tree (a build, a reload) is not there yet.
  notReady(state::kPostSync);
  notify("STATUS=running the post-sync command for " + oneLine(sha.substr(0, 7)));
}

void Monitor::postSyncEnded(observe::GitResult result) { metrics_.countPostSync(result); }

void Monitor::output(std::string_view source, std::string_view line) {
  // Prefixed, so that the journal shows whose line it is, and escaped: the
  // program's output can neither forge one of the worker's lines nor reach
  // a terminal as control codes.
  const std::string text = std::string(source) + ": " + logLine(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), err_);
  std::fflush(err_);
}

void Monitor::gitCommand(std::string_view command, observe::GitResult result) { metrics_.countGit(command, result); }

void Monitor::controlRequest(std::string_view endpoint, std::string_view result) {
  metrics_.countRequest(endpoint, result);
}

void Monitor::alive() {
  if (watchdog_ <= std::chrono::nanoseconds::zero() && refresh_ <= std::chrono::nanoseconds::zero()) return;
  const auto now = std::chrono::steady_clock::now();
  // Waits wake every quarter period; pinging at most every eighth keeps the
  // gap between two pings well inside half the period.
  if (watchdog_ > std::chrono::nanoseconds::zero() && now - lastPing_ >= watchdog_ / 8) {
    lastPing_ = now;
    notify("WATCHDOG=1");
  }
  // The probes' liveness hears the same signs, once a refresh period at the
  // most: a steady cycle's own writes are all it costs between them.
  if (refresh_ > std::chrono::nanoseconds::zero() && now - lastStatus_ >= refresh_) {
    status_.updated = std::chrono::system_clock::now();
    writeStatus();
  }
}

std::chrono::nanoseconds Monitor::aliveEvery() const {
  // Each asks for its own spacing; the shorter one serves both.
  const auto ping = watchdog_ / 4, status = refresh_ / 2;
  if (ping <= std::chrono::nanoseconds::zero()) return status;
  if (status <= std::chrono::nanoseconds::zero()) return ping;
  return std::min(ping, status);
}

void Monitor::writeMetrics() {
  if (metricsFile_.empty()) return;
  const Status written = writeFileAtomically(metricsFile_, metrics_.render());
  if (written) {
    metricsFailing_ = false;
    return;
  }
  // Said once, until a write succeeds again: the cycle goes on regardless.
  if (metricsFailing_) return;
  metricsFailing_ = true;
  const std::string line = "metrics: " + logLine(written.error().message()) + "\n";
  std::fwrite(line.data(), 1, line.size(), err_);
  std::fflush(err_);
}

void Monitor::notReady(std::string state) {
  status_.synced = false;
  status_.state = std::move(state);
  status_.updated = std::chrono::system_clock::now();
  writeStatus();
}

void Monitor::writeStatus() {
  if (statusFile_.empty()) return;
  // A failed write counts too: the next try waits its period like any other.
  lastStatus_ = std::chrono::steady_clock::now();
  const Status written = writeFileAtomically(statusFile_, renderProbeStatus(status_));
  if (written) {
    statusFailing_ = false;
    return;
  }
  // The word the file holds is older than this one (an earlier run's
  // "synced"): gone, the probes fail as they should. Only a file of the
  // worker's user, which a write would have replaced as well.
  struct stat st {};
  if (::lstat(statusFile_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
    (void)::unlink(statusFile_.c_str());
  }
  // Said once, until a write succeeds again: the probes then fail, which says the rest.
  if (statusFailing_) return;
  statusFailing_ = true;
  const std::string line = "status file: " + logLine(written.error().message()) + "\n";
  std::fwrite(line.data(), 1, line.size(), err_);
  std::fflush(err_);
}

}  // namespace kavro::cmd
