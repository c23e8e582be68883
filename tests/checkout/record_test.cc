#include "checkout/record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "checkout/hold.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kavro::checkout {
namespace {

namespace fs = std::filesystem;

// The program that moves a checkout's record through a cycle's writes.
const std::string kWriter = KAVRO_RECORD_WRITER;

// The commits and the mark the writer records.
const std::string kFrom(40, '1');
const std::string kTo(40, '2');
const std::string kMark = kTo + " trust-1";

// One system call in a trace: its name, and which call of that name it is.
struct Call {
  std::string name;
  int nth = 0;
  std::string line;
};

// The system calls of an "strace -f -o" trace, in the order they were made.
std::vector<Call> callsOf(const std::string& trace) {
  static const std::regex kCall(R"(^(?:\d+ +)?([a-z_0-9]+)\()");
  std::vector<Call> out;
  std::map<std::string, int> seen;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, kCall)) continue;
    out.push_back({m[1], ++seen[m[1]], line});
  }
  return out;
}

// How many times a new record was renamed into place, in a trace.
int renamesDone(const std::string& trace) {
  static const std::regex kRename(R"(^(?:\d+ +)?rename(?:at2?)?\(.*"[^"]*/kavro-git\.new".* = 0$)");
  int n = 0;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) n += std::regex_search(line, kRename);
  return n;
}

// A record's text with the holder's process id put as "P" and a checkout's
// start time as "T", once that is a time.
std::string normalized(const std::string& text) {
  std::string out = std::regex_replace(text, std::regex("\npid [0-9]+\n"), "\npid P\n");
  std::smatch m;
  if (std::regex_search(out, m, std::regex("\nsince ([^\n]*)\n")) && sinceTime(m[1]).has_value()) {
    out = std::regex_replace(out, std::regex("\nsince [^\n]*\n"), "\nsince T\n");
  }
  return out;
}

// One record the writer's cycle leaves, and what a hold taken over it reads.
struct State {
  std::string text;  // normalized
  Unfinished work;   // but its `since`
  std::string verified;
  PostSyncPending postSync;
};

std::vector<State> cycleStates() {
  const std::string head = "kavro-git record 1\npid P\n";
  const std::string none = head + "work none\n";
  const std::string checkout =
      head + "work checkout\nfrom " + kFrom + "\nto " + kTo + "\nsince T\nuntouched digest-1\n";
  const std::string verified = "verified " + kMark + "\n";
  const std::string pending = "post-sync " + kTo + " " + kFrom + "\n";
  const Unfinished checkoutWork{Work::Checkout, kFrom, kTo, "", "digest-1"};
  return {
      {"pid 1\nwork none\n", {}, "", {}},                           // of the first format, as an older worker left it
      {none, {}, "", {}},                                          // the hold taken
      {head + "work update\n", {Work::Update}, "", {}},            // a fetch begins
      {none, {}, "", {}},                                          // and is done
      {none + verified, {}, kMark, {}},                            // a commit verified
      {none + verified + pending, {}, kMark, {kTo, kFrom}},        // its post-sync run recorded
      {checkout + verified + pending, checkoutWork, kMark, {kTo, kFrom}},  // the checkout begins
      {none + verified + pending, {}, kMark, {kTo, kFrom}},        // and is done
      {none + verified, {}, kMark, {}},                            // the post-sync run cleared
  };
}

// The record is replaced whole at every write: the writer killed before any
// one of its system calls (from its first look at the checkout to its exit)
// leaves the record it had or the one it was writing, never a mix, a part or
// none; the record changes at the rename of the new one into place and
// nowhere else; and the next hold trusts what is left and reads it whole.
TEST(Record, AWriterKilledBetweenAnyTwoOfItsSystemCallsLeavesTheOldRecordOrTheNew) {
  testing::TempDir tmp;
  const std::string repo = tmp / "repo";
  const std::string gitDir = repo + "/.git";
  const std::string record = gitDir + "/kavro-git";
  const std::vector<State> states = cycleStates();
  auto reset = [&] {
    fs::remove_all(repo);
    fs::create_directories(gitDir);
    std::ofstream(record) << states.front().text;
    fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write);
  };
  // LeakSanitizer cannot work under ptrace: a sanitizer build's writer runs without it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::vector<std::string> env =
      testing::environWith({{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}});
  auto traced = [&](const std::vector<std::string>& inject, const std::string& trace) {
    std::vector<std::string> argv = {"strace", "-f", "-s", "4096", "-o", trace};
    argv.insert(argv.end(), inject.begin(), inject.end());
    argv.insert(argv.end(), {kWriter, repo});
    return testing::runProcess(argv, env);
  };

  // The whole cycle, to learn its system calls.
  reset();
  const testing::ProcessResult whole = traced({}, tmp / "whole.trace");
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  EXPECT_EQ(normalized(testing::readFile(record)), states.back().text);
  const std::string wholeTrace = testing::readFile(tmp / "whole.trace");
  EXPECT_EQ(renamesDone(wholeTrace), static_cast<int>(states.size()) - 1) << "each write renames a new record into place";
  const std::vector<Call> calls = callsOf(wholeTrace);
  // From the first call after the program started that reaches the checkout.
  std::size_t first = 0;
  while (first < calls.size() && calls[first].name != "execve") ++first;
  ++first;
  while (first < calls.size() && calls[first].line.find(repo) == std::string::npos) ++first;
  ASSERT_LT(first, calls.size()) << "the writer never looked at the checkout:\n" << wholeTrace;

  std::size_t reached = 0;  // the state the last kill left
  std::set<std::string> killedAt;
  for (std::size_t i = first; i < calls.size(); ++i) {
    const Call& call = calls[i];
    SCOPED_TRACE("killed at " + call.line);
    reset();
    const testing::ProcessResult run =
        traced({"-e", "inject=" + call.name + ":signal=KILL:when=" + std::to_string(call.nth)}, tmp / "run.trace");
    const std::string trace = testing::readFile(tmp / "run.trace");
    ASSERT_NE(trace.find("+++ killed by SIGKILL +++"), std::string::npos) << run.err << trace;
    killedAt.insert(call.name);

    const std::string left = testing::readFile(record);
    const std::string text = normalized(left);
    std::size_t now = reached;
    if (reached + 1 < states.size() && text == states[reached + 1].text) ++now;
    ASSERT_EQ(text, states[now].text) << "neither the record the writer had nor the one it was writing";
    EXPECT_EQ(static_cast<int>(now), renamesDone(trace)) << "the record changed elsewhere than at its rename";
    reached = now;

    struct stat st;
    ASSERT_EQ(::lstat(record.c_str(), &st), 0);
    EXPECT_EQ(untrusted(st), "");
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto co = CheckoutDir::open(repo);
    ASSERT_TRUE(co.has_value()) << co.error().message();
    Unfinished work = co->unfinished();
    if (work.work == Work::Checkout) {
      EXPECT_TRUE(sinceTime(work.since).has_value()) << work.since;
      work.since.clear();
    }
    EXPECT_EQ(work, states[now].work);
    EXPECT_EQ(co->verified(), states[now].verified);
    EXPECT_EQ(co->postSync(), states[now].postSync);
    // What a writer killed before its rename left is gone with the next write.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(gitDir)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"kavro-git"});
  }
  EXPECT_EQ(reached, states.size() - 1);
  for (const char* name : {"unlink", "openat", "write", "fdatasync", "close", "rename", "fsync"}) {
    EXPECT_TRUE(killedAt.count(name)) << "never killed at " << name;
  }
}

}  // namespace
}  // namespace kavro::checkout
