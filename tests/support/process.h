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
// and stderr go to files. Killed when destroyed with every process that
// descends from it, whatever group each leads (a worker's git runs in a group
// of its own), so that none outlives the test's files.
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
  // kills a unit's control group; then reaps the program, and returns once
  // every one of them has died (at most 10 s), as systemd waits for the group
  // to empty before it starts the unit again.
  void killTree();
  // Waits for the program to end by itself; its exit code, or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
};

// The processes that a test's scripts start for the code under test to end
// (a job a hook leaves in the background, a command that hangs), told by a
// mark in their environment that is unique to this object: whatever of them
// still runs when it is destroyed is killed, however the test ended. A
// process is killed only after its mark is read again through a pidfd, so
// neither another test's process nor one that took a recorded id since is hit.
class StrayProcesses {
 public:
  StrayProcesses();
  ~StrayProcesses() { killAll(); }
  StrayProcesses(const StrayProcesses&) = delete;
  StrayProcesses& operator=(const StrayProcesses&) = delete;

  // The variable that carries the mark.
  static constexpr const char* kVariable = "KAVRO_TEST_STRAY";
  // Its value here (digits and dashes), for an environment.
  const std::string& value() const { return value_; }
  // "export KAVRO_TEST_STRAY=<value>; ": put at the start of a shell script,
  // it marks the shell and everything the shell starts.
  std::string exportLine() const { return std::string("export ") + kVariable + "=" + value_ + "; "; }
  // The marked processes that run now (a zombie no longer does).
  std::vector<pid_t> running() const;
  // Kills every marked process, looking again until none is found.
  void killAll();

 private:
  std::string value_;
};

// Polls `done` every few milliseconds until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// A process that holds the file `path` open for reading and writing, as git
// holds a lock file, for as long as the object lives; what it prints goes to
// "holder.out" and "holder.err" in the directory `scratch`.
class FileHolder {
 public:
  FileHolder(const std::string& path, const std::string& scratch);
  pid_t pid() const { return process_.pid(); }
  // Lets go of the file before the object goes: see BackgroundProcess.
  void killGroup(int sig) { process_.killGroup(sig); }
  // Waits (at most 10 s) until it holds the file and the shell that opened
  // it has become "sleep", the name /proc then shows for it; false if not.
  bool holding() const;

 private:
  std::string out_;
  BackgroundProcess process_;
};

}  // namespace kavro::testing
