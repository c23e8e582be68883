#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/observe.h"
#include "base/text.h"
#include "cmd/kavro-git/monitor.h"
#include "cmd/kavro-git/poll_loop.h"
#include "cmd/kavro-git/probe.h"
#include "cmd/kavro-git/settings.h"
#include "control/worker_api.h"
#include "git/askpass.h"
#include "proc/process_group.h"
#include "sync/sync.h"

namespace {

// The token a stop request cancels, and the signal that asked for it.
kavro::CancelToken* stopToken = nullptr;
volatile sig_atomic_t stopSignal = 0;

// SIGTERM or SIGINT: the worker ends what it is doing at once, as the
// signal would, but first says so in its metrics. A second one ends it on
// the spot. Only async-signal-safe calls: the token's cancel is an atomic
// exchange and a write to its eventfd.
void onStop(int sig) {
  if (stopSignal != 0) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  stopSignal = sig;
  if (stopToken != nullptr) stopToken->cancel();
}

// Ends the process through the stop signal's default action, so that whoever
// started the worker sees the same ending as before it handled the signal.
[[noreturn]] void endByStopSignal() {
  const int sig = stopSignal;
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  std::_Exit(128 + sig);  // not reached: the default action of both signals ends the process
}

// Writes the message and a line break to standard error and ends the process with status 1.
[[noreturn]] void exitf(const std::string& message) {
  const std::string line = message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kavro;
  // Started by git as its askpass: that, and nothing else, whatever the
  // arguments (the prompt) say.
  if (const char* askpassFd = std::getenv(git::kAskpassFdVariable)) {
    (void)::prctl(PR_SET_DUMPABLE, 0);
    return git::askpassMain(askpassFd, argc, argv);
  }
  // The environment holds the service's key and the git token, which the
  // post-sync command (and whatever it starts) runs without: as the same
  // user, it could still read them from /proc/<pid>/environ or the worker's
  // memory, unless the process is not dumpable. Its children become
  // dumpable again at exec.
  (void)::prctl(PR_SET_DUMPABLE, 0);
  const std::string argv0 = argc > 0 && argv[0] ? argv[0] : "kavro-git";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  // The probes' check reads only the status file: no settings, no service.
  if (args.size() == 2 && (args[0] == "--check" || args[0] == "-check")) {
    return cmd::runCheck(args[1], std::chrono::system_clock::now(), stdout);
  }

  // What is left of a command's group after its kill is the worker's to
  // reap, so a command has ended only once all of it has (see ProcessGroup).
  proc::adoptOrphans();
  // git's askpass is this program: found now, while it is the one running.
  git::resolveAskpassProgram();
  cmd::FlagOutcome parsed = cmd::parseFlags(argv0, args);
  if (!parsed.config) {
    std::fwrite(parsed.message.data(), 1, parsed.message.size(), stderr);
    return parsed.exitStatus;
  }
  Config cfg = *parsed.config;
  if (auto missing = cmd::completeConfig(cfg)) exitf(*missing);
  const std::string statusFile = trim(getenvOr("KAVRO_STATUS_FILE"));
  const auto statusRefresh = cmd::statusRefreshFromEnvironment();
  if (!statusFile.empty() && !statusRefresh) exitf(statusRefresh.error().message());

  const control::Client client =
      cmd::makeClient(cfg, std::make_shared<control::HttpTransport>(control::TransportOptions::fromEnvironment()));
  CancelToken ctx;
  stopToken = &ctx;
  struct sigaction stop {};
  stop.sa_handler = onStop;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);

  const std::string line = cmd::startupLine(cfg);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  // Metrics, readiness, status and watchdog pings: what the host's own tools watch.
  cmd::Monitor monitor(cfg.workerID, trim(getenvOr("KAVRO_METRICS_FILE")), stderr);
  observe::Installed watching(monitor);
  if (!statusFile.empty()) monitor.keepStatusFile(statusFile, *statusRefresh);

  if (auto registered = control::registerWorker(ctx, client, cfg.workerID, cfg.projectID, cfg.profileID,
                                                control::status::kStarting, "", ""); !registered) {
    if (stopSignal != 0) {
      monitor.stopping();
      endByStopSignal();
    }
    monitor.registrationFailed(registered.error());
    exitf("register failed: " + logLine(registered.error().message()));
  }
  monitor.registered();
  // The checkout, once a cycle has taken it, is this worker's until it ends.
  sync::CheckoutHold hold;
  cmd::runPollLoop(ctx, cfg, [&] {
    const auto started = std::chrono::steady_clock::now();
    sync::CycleReport told;
    // A key kept in a file is read once per cycle, before its first request:
    // a replaced file takes effect at the next cycle, without a restart.
    Status result = [&]() -> Status {
      KAVRO_TRY_ASSIGN(const control::Client cycleClient, client.withKeyRead());
      return sync::syncOnce(ctx, cycleClient, cfg, hold, &told);
    }();
    // A cycle the stop cut short ended for that reason alone: it counts as no cycle.
    if (result || !ctx.cancelled()) monitor.cycleEnded(result, told, std::chrono::steady_clock::now() - started);
    return result;
  }, stderr);
  if (stopSignal != 0) {
    monitor.stopping();
    endByStopSignal();
  }
  return 0;
}
