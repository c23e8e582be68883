/*
 * Turns the worker's status into short key=value text, reads such text back, and judges it for a
 * "ready" or "live" probe. In a check, runCheck opens the file named by the environment, tests the
 * open file's type, owner and size, and hands the text to parseProbeStatus and the result to
 * checkProbe. It ends with one printed line and an exit status. The refresh period and the
 * allowance derived from it set how old a status may grow before "live" fails.
 */
#include "cmd/kavro-git/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/fd.h"
#include "base/text.h"
#include "cmd/kavro-git/states.h"

namespace kavro::cmd {
namespace {

// The whole text has to be a number: "12" gives 12, while "12s", " 12", "+12", "-1", an empty text
// and a value too large for long long all give nothing.
std::optional<long long> wholeNumber(std::string_view text) {
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

Error malformed(const std::string& what) { return Error(ErrorKind::InvalidArgument, "status file: " + what); }

// The worker's file is a few short lines; more is not its.
constexpr std::size_t kMaxStatusBytes = 4096;

}  // namespace

std::string renderProbeStatus(const ProbeStatus& status) {
  // The cast drops the fraction of a second, so the time in the file can be almost one second
  // earlier than the real one.
  const auto updated = std::chrono::duration_cast<std::chrono::seconds>(status.updated.time_since_epoch()).count();
  std::string out;
  out += "updated=" + std::to_string(updated) + "\n";
  out += "live_for=" + std::to_string(status.liveFor.count()) + "\n";
  out += std::string("synced=") + (status.synced ? "yes" : "no") + "\n";
  out += "commit=" + status.commit + "\n";
  out += "state=" + status.state + "\n";
  return out;
}

// Only updated, live_for and synced are required; an absent commit or state stays empty. When a
// key is repeated, the later line wins.
Result<ProbeStatus> parseProbeStatus(std::string_view text) {
  ProbeStatus status;
  bool haveUpdated = false, haveLiveFor = false, haveSynced = false;
  for (const std::string_view line : split(text, '\n')) {
    if (line.empty()) continue;
    // The split is at the first '=', so a value may itself contain one.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return fail(malformed("line without '=': " + quote(line)));
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "updated" || key == "live_for") {
      const auto n = wholeNumber(value);
      if (!n) return fail(malformed("bad " + std::string(key) + " " + quote(value)));
      if (key == "updated") {
        status.updated = std::chrono::system_clock::time_point(std::chrono::seconds(*n));
        haveUpdated = true;
      } else {
        status.liveFor = std::chrono::seconds(*n);
        haveLiveFor = true;
      }
    } else if (key == "synced") {
      if (value != "yes" && value != "no") return fail(malformed("bad synced " + quote(value)));
      status.synced = value == "yes";
      haveSynced = true;
    } else if (key == "commit") {
      status.commit = value;
    } else if (key == "state") {
      status.state = value;
    }
  }
  // An empty text ends here too, since none of the three flags was set.
  if (!haveUpdated || !haveLiveFor || !haveSynced) return fail(malformed("incomplete"));
  return status;
}

// "ready" looks at `synced` alone and ignores the age; the state only picks the wording of the
// refusal. "live" looks at the age alone.
Status checkProbe(std::string_view kind, const ProbeStatus& status, std::chrono::system_clock::time_point now) {
  if (kind == "ready") {
    if (status.synced) return ok();
    const std::string why = status.state == state::kSyncing    ? "checkout being moved to the desired commit"
                            : status.state == state::kPostSync ? "post-sync command running for the desired commit"
                                                               : "checkout not at the desired commit";
    return fail(Error(ErrorKind::Internal,
                      why + " (last state: " + (status.state.empty() ? std::string("none") : status.state) + ")"));
  }
  if (kind == "live") {
    if (status.liveFor <= std::chrono::seconds::zero()) return ok();
    // The age is cut to whole seconds before the comparison: with 120 s allowed, 120.9 s still
    // passes and 121 s fails.
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - status.updated);
    // A clock set back puts `updated` in the future: that is no stall.
    if (since <= status.liveFor) return ok();
    return fail(Error(ErrorKind::Internal, "no progress for " + formatDuration(since) + " (allowed " +
                                               formatDuration(status.liveFor) + ")"));
  }
  return fail(Error(ErrorKind::InvalidArgument, "unknown check " + quote(kind) + ": ready or live"));
}

// A blank value counts as unset and gives the default. Both bounds are accepted, so "250ms" and
// "1h" pass and "200ms" is an error.
Result<std::chrono::nanoseconds> statusRefreshFromEnvironment() {
  const std::string text = trim(getenvOr("KAVRO_STATUS_REFRESH"));
  if (text.empty()) return std::chrono::nanoseconds(kStatusRefresh);
  const auto span = parseDuration(text);
  // Shorter would rewrite the file all the time; longer would make a wedged
  // worker wait most of a day for its restart.
  if (!span || *span < std::chrono::milliseconds(250) || *span > std::chrono::hours(1)) {
    return fail(Error(ErrorKind::InvalidArgument,
                      "invalid value " + quote(text) + " for KAVRO_STATUS_REFRESH: not a duration from 250ms to 1h"));
  }
  return *span;
}

std::chrono::seconds liveAllowance(std::chrono::nanoseconds refresh) {
  return std::chrono::ceil<std::chrono::seconds>(8 * refresh);
}

int runCheck(std::string_view kind, std::chrono::system_clock::time_point now, std::FILE* out) {
  // Writes the line, flushes it and hands back `code`, so that each way out below is a single
  // return with exactly one line printed.
  auto say = [&](const std::string& line, int code) {
    const std::string text = logLine(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    return code;
  };
  // Tested before the file is touched, so a mistyped kind gives 2 whatever state the file is in.
  if (kind != "ready" && kind != "live") return say("unknown check " + quote(kind) + ": ready or live", 2);
  const std::string path = trim(getenvOr("KAVRO_STATUS_FILE"));
  if (path.empty()) return say("KAVRO_STATUS_FILE is not set", 2);
  // Non-blocking: a pipe put at the path must not hold the probe.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return say("cannot read " + path + ": " + std::strerror(errno), 1);
  struct stat st {};
  // Asked of the open descriptor, not of the path: the type and owner tested are those of the very
  // file read below, even if another is renamed into place meanwhile.
  if (::fstat(fd.get(), &st) != 0) return say("cannot read " + path + ": " + std::strerror(errno), 1);
  if (!S_ISREG(st.st_mode)) return say(path + ": not a regular file", 1);
  // The worker runs as the user that checks: a file of another user (one
  // put where the worker, in a shared directory, could not replace it) is
  // not its word. Only root could have left a file of root's.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return say(path + ": not written by this user (owner uid " + std::to_string(st.st_uid) + ")", 1);
  }
  // One byte more than the limit, which tells a file of exactly 4096 bytes (accepted) from a
  // longer one (4097 read, refused) without reading the rest.
  std::string text(kMaxStatusBytes + 1, '\0');
  std::size_t got = 0;
  // A read may return less than asked, so it goes on until the end of the file or a full buffer.
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return say("cannot read " + path + ": " + std::strerror(errno), 1);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxStatusBytes) {
    return say(path + ": status file: larger than " + std::to_string(kMaxStatusBytes) + " bytes", 1);
  }
  // Cuts the unused zero bytes off; left in, they would follow the last newline as a line without
  // '=' and the parse would fail.
  text.resize(got);
  auto status = parseProbeStatus(text);
  if (!status) return say(path + ": " + status.error().message(), 1);
  const Status passed = checkProbe(kind, *status, now);
  if (!passed) return say("not " + std::string(kind) + ": " + passed.error().message(), 1);
  // Prints "ready at 1a2b3c4", for example, or just "ready" when no commit is recorded.
  return say(std::string(kind) + (status->commit.empty() ? "" : " at " + status->commit), 0);
}

}  // namespace kavro::cmd
