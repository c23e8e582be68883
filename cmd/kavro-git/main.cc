#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "cmd/kavro-git/poll_loop.h"
#include "cmd/kavro-git/settings.h"
#include "control/worker_api.h"
#include "sync/sync.h"

namespace {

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
  const std::string argv0 = argc > 0 && argv[0] ? argv[0] : "kavro-git";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  cmd::FlagOutcome parsed = cmd::parseFlags(argv0, args);
  if (!parsed.config) {
    std::fwrite(parsed.message.data(), 1, parsed.message.size(), stderr);
    return parsed.exitStatus;
  }
  Config cfg = *parsed.config;
  if (auto missing = cmd::completeConfig(cfg)) exitf(*missing);

  const control::Client client =
      cmd::makeClient(cfg, std::make_shared<control::HttpTransport>(control::TransportOptions::fromEnvironment()));
  CancelToken ctx;

  const std::string line = cmd::startupLine(cfg);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  if (auto registered = control::registerWorker(ctx, client, cfg, control::status::kStarting, "", ""); !registered) {
    exitf("register failed: " + registered.error().message());
  }
  cmd::runPollLoop(ctx, cfg, [&] { return sync::syncOnce(ctx, client, cfg); }, stderr);
  return 0;
}
