#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kavro::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when it ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// The test's own environment with some variables set (a value) or removed (nullopt).
std::vector<std::string> environWith(const std::map<std::string, std::optional<std::string>>& changes);

// Runs a program to its end with stdin on /dev/null, capturing stdout and
// stderr apart; kills it when it outlives `timeout`.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout = std::chrono::seconds(120));

// A program running beside the test, in its own process group; its stdout
// and stderr go to files. Killed with its whole group when destroyed.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& outFile, const std::string& errFile);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `sig` to the whole process group and reaps the leader.
  void killGroup(int sig);
  // Kills the program and every process descended from it, whatever process
  // group each one leads, at one moment (all are stopped first), as systemd
  // kills a unit's control group; then reaps the program.
  void killTree();
  // Waits for the program to end by itself; its exit code, or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
};

// Polls `done` every few milliseconds until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace kavro::testing
