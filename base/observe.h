#pragma once

#include <chrono>
#include <string_view>

namespace kavro::observe {

// How one git command or post-sync command ended, as the metrics count it.
enum class GitResult { Ok, Failed, Timeout };

// What the worker's modules tell whoever watches the process from outside:
// the entry point turns it into metrics and the service manager's watchdog
// pings. There is one per process (the worker runs on one thread); until one
// is installed, a watcher that ignores everything is in place.
class Observer {
 public:
  virtual ~Observer() = default;

  // A git command ended; `command` is its subcommand ("fetch", "rev-parse").
  virtual void gitCommand(std::string_view command, GitResult result) { (void)command, (void)result; }

  // One attempt of a control-service request ended; `endpoint` is the API
  // path's last segment ("register", "desired", "sync"), `result` one of
  // "ok", "http_4xx", "http_5xx" or "error" (no reply).
  virtual void controlRequest(std::string_view endpoint, std::string_view result) {
    (void)endpoint, (void)result;
  }

  // A sync towards `desired` (the commit as the service gave it) begins.
  virtual void syncStarted(std::string_view desired) { (void)desired; }

  // Something went wrong that does not fail the cycle (git's housekeeping,
  // for one): `text` is worth one line in the log and a count.
  virtual void notice(std::string_view kind, std::string_view text) { (void)kind, (void)text; }

  // A post-sync command starts for commit `sha`, and ends with `result`
  // (not when the worker stops it because it is stopping itself).
  virtual void postSyncStarted(std::string_view sha) { (void)sha; }
  virtual void postSyncEnded(GitResult result) { (void)result; }

  // One line that a program the worker runs wrote; `source` names the program
  // ("post-sync") for whoever reads the log.
  virtual void output(std::string_view source, std::string_view line) { (void)source, (void)line; }

  // The worker is making progress: every wait that has a bound (a running
  // git, an HTTP exchange, a retry or poll wait) calls this as it goes.
  virtual void alive() {}

  // The longest a wait may go without calling alive(); zero: no need to call it.
  virtual std::chrono::nanoseconds aliveEvery() const { return {}; }
};

// The installed observer.
Observer& current();

// For a wait of at most `longest`: tells the installed observer the worker is
// alive, and returns how long the wait may now last before it must say so again.
std::chrono::nanoseconds aliveWithin(std::chrono::nanoseconds longest);

// Installs an observer for its own lifetime and puts the previous one back
// after; the observer must outlive the guard.
class Installed {
 public:
  explicit Installed(Observer& observer);
  ~Installed();
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

 private:
  Observer* previous_;
};

}  // namespace kavro::observe
