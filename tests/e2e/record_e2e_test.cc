// The built worker killed in the middle of its record's writes: whatever
// system call of a cycle's writes it dies at, the record left is one of the
// cycle's records, whole, and the next worker trusts it and syncs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "checkout/record.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_e2e.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

using testing::readFile;
using testing::sh;

// One system call in a trace of "strace -y -P ...": its name, which
// traced call of that name it is, and its line.
struct Call {
  std::string name;
  int nth = 0;
  std::string line;
};

std::vector<Call> callsOf(const std::string& trace) {
  static const std::regex kCall(R"(^([a-z_0-9]+)\()");
  std::vector<Call> out;
  std::map<std::string, int> seen;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kCall)) out.push_back({m[1], ++seen[m[1]], line});
  }
  return out;
}

// The texts written into new records, in order, as the trace shows them.
std::vector<std::string> recordsWritten(const std::string& trace) {
  static const std::regex kWrite(R"re(^write\(\d+<[^>]*/kavro-git\.new>, "((?:[^"\\]|\\.)*)", \d+\) = \d+$)re");
  std::vector<std::string> out;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, kWrite)) continue;
    std::string text;
    const std::string quoted = m[1];
    for (std::size_t i = 0; i < quoted.size(); ++i) {
      if (quoted[i] != '\\' || i + 1 == quoted.size()) {
        text += quoted[i];
        continue;
      }
      const char c = quoted[++i];
      text += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    out.push_back(text);
  }
  return out;
}

// How many new records were renamed into place.
int renamesDone(const std::string& trace) {
  static const std::regex kRename(R"(^rename(?:at2?)?\(.*"[^"]*/kavro-git\.new".* = 0$)");
  int n = 0;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) n += std::regex_search(line, kRename);
  return n;
}

// A record with a running worker's process id (any but 1) put as "P", a
// checkout's start as "T" and its digest of what it was to write as "D".
std::string normalized(const std::string& text) {
  std::string out = std::regex_replace(text, std::regex("\npid (?!1\n)[0-9]+\n"), "\npid P\n");
  out = std::regex_replace(out, std::regex("\nsince [0-9]+\\.[0-9]{9}\n"), "\nsince T\n");
  return std::regex_replace(out, std::regex("\nuntouched [0-9a-f]{64}\n"), "\nuntouched D\n");
}

class RecordE2E : public testing::WorkerE2E {};

// A cycle from one commit to the next with a post-sync command writes the
// record nine times. The worker is killed (SIGKILL, the worker alone) before
// each of its system calls on the record, its new file or the git directory;
// each time the record left is the one it had or the one it was writing, as
// the uninterrupted cycle wrote them, private to the worker; and a new worker
// trusts it and brings the checkout to the commit in one cycle.
TEST_F(RecordE2E, AWorkerKilledAtAnyStepOfItsRecordsWritesLeavesAWholeRecordThatTheNextOneTrusts) {
  const std::string state = tmp / "desired.json";
  const std::string remote = "file://" + origin->bare();
  const std::string first = origin->head();
  testing::writeDesired(state, remote, first);
  const std::string url = startService({"--state", state});
  const std::string command = tmp / "post-sync";
  std::ofstream(command) << "#!/bin/sh\nexit 0\n";
  fs::permissions(command, fs::perms::owner_all);
  const std::map<std::string, std::optional<std::string>> withCommand = {{"KAVRO_POST_SYNC_COMMAND", command}};
  ASSERT_EQ(runOnce(url, withCommand).exitCode, 0);
  const std::string second = origin->commit("second");
  testing::writeDesired(state, remote, second);

  // The checkout synced at the first commit, put back before each run.
  const std::string workspace = tmp / "workspace";
  const std::string saved = tmp / "saved";
  sh("cp -a " + workspace + " " + saved);
  auto restore = [&] { sh("rm -rf " + workspace + " && cp -a " + saved + " " + workspace); };
  const std::string gitDir = repo + "/.git";
  const std::string record = gitDir + "/kavro-git";
  // Left by a worker of process id 1, which no worker of the test has.
  const std::string savedRecord = saved + "/projects/p1/.git/kavro-git";
  const std::string before = std::regex_replace(readFile(savedRecord), std::regex("\npid [0-9]+\n"), "\npid 1\n");
  ASSERT_EQ(before, "kavro-git record 1\npid 1\nwork none\n");
  std::ofstream(savedRecord, std::ios::trunc) << before;
  auto traced = [&](const std::vector<std::string>& inject, const std::string& trace) {
    // The worker alone (no -f): its git commands run untraced.
    std::vector<std::string> argv = {"strace", "-y", "-s", "4096", "-o", trace,
                                     "-P", record, "-P", record + ".new", "-P", gitDir};
    argv.insert(argv.end(), inject.begin(), inject.end());
    argv.insert(argv.end(), {testing::kWorker, "--server", url, "--once"});
    // LeakSanitizer cannot work under ptrace: a sanitizer build's worker runs without it.
    std::map<std::string, std::optional<std::string>> env = withCommand;
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
    return testing::runProcess(argv, workerEnv(env));
  };

  const testing::ProcessResult whole = traced({}, tmp / "whole.trace");
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  ASSERT_EQ(events().back(), "report synced [" + second + "] [" + second + "] []");
  const std::string wholeTrace = readFile(tmp / "whole.trace");
  const std::string head = "kavro-git record 1\npid P\n";
  const std::string none = head + "work none\n";
  const std::string pending = "post-sync " + second + " " + first + "\n";
  const std::vector<std::string> states = {
      before,
      none,                          // the hold taken
      none + pending,                // the post-sync run recorded before the checkout
      head + "work update\n" + pending,  // the fetch
      none + pending,
      head + "work checkout\nfrom " + first + "\nto " + second + "\nsince T\nuntouched D\n" + pending,
      none + pending,
      head + "work update\n" + pending,  // git's housekeeping
      none + pending,
      none,                          // the run done
  };
  std::vector<std::string> written;
  for (const std::string& text : recordsWritten(wholeTrace)) written.push_back(normalized(text));
  EXPECT_EQ(written, std::vector<std::string>(states.begin() + 1, states.end()));
  EXPECT_EQ(renamesDone(wholeTrace), static_cast<int>(states.size()) - 1);
  EXPECT_EQ(normalized(readFile(record)), states.back());

  const std::vector<Call> calls = callsOf(wholeTrace);
  ASSERT_FALSE(calls.empty());
  std::size_t reached = 0;
  for (const Call& call : calls) {
    SCOPED_TRACE("killed at " + call.line);
    restore();
    const testing::ProcessResult run =
        traced({"-e", "inject=" + call.name + ":signal=KILL:when=" + std::to_string(call.nth)}, tmp / "run.trace");
    const std::string trace = readFile(tmp / "run.trace");
    ASSERT_NE(trace.find("+++ killed by SIGKILL +++"), std::string::npos) << run.err << trace;

    const std::string text = normalized(readFile(record));
    std::size_t now = reached;
    if (reached + 1 < states.size() && text == states[reached + 1]) ++now;
    ASSERT_EQ(text, states[now]) << "neither the record the worker had nor the one it was writing";
    EXPECT_EQ(static_cast<int>(now), renamesDone(trace)) << "the record changed elsewhere than at its rename";
    reached = now;
    struct stat st;
    ASSERT_EQ(::lstat(record.c_str(), &st), 0);
    EXPECT_EQ(checkout::untrusted(st), "");
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const testing::ProcessResult next = runOnce(url, withCommand);
    ASSERT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(events().back(), "report synced [" + second + "] [" + second + "] []") << next.err;
    EXPECT_EQ(sh("git -C " + repo + " rev-parse HEAD"), second + "\n");
    EXPECT_EQ(sh("git -C " + repo + " status --porcelain"), "");
    EXPECT_FALSE(fs::exists(record + ".new"));
  }
  EXPECT_EQ(reached, states.size() - 1);
}

}  // namespace
}  // namespace kavro
