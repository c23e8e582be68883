#include "proc/program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/process.h"

namespace kavro::proc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// `script` run by sh, marked as `strays`' own: what it leaves is killed with them.
Launch shell(const testing::StrayProcesses& strays, const std::string& script, bool separateStdout = false) {
  return {.program = "/bin/sh",
          .argv = {"sh", "-c", strays.exportLine() + script},
          .env = {"PATH=/usr/bin:/bin"},
          .separateStdout = separateStdout};
}

// A process that leaves the program's group (setsid) and holds its output
// open past the leader's exit, writing "late" after `after` seconds; the
// program waits until it runs.
std::string leftover(const std::string& after) {
  return "setsid sh -c 'sleep " + after + "; echo late; exec sleep 60' & sleep 0.2; ";
}

// Once the leader has exited, the run ends when the pipes close, or after
// two seconds of drain when something outside the group holds them; what
// arrives meanwhile is kept.
TEST(RunProgram, TheLeadersExitEndsTheRunOnceThePipesCloseOrTheDrainEnds) {
  const struct {
    const char* name;
    std::string script;
    std::string output;
    Clock::duration atLeast, below;
  } cases[] = {
      {"a job in the group holds the output: it is killed", "sleep 60 & echo done", "done\n", 0s, 1500ms},
      {"a process out of the group holds it: the drain ends", leftover("0.5") + "echo done", "done\nlate\n", 2s,
       4s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StrayProcesses strays;
    const auto start = Clock::now();
    const ProgramOutcome out = runProgram(CancelToken::never(), shell(strays, c.script), {.ceiling = 20s});
    const auto took = Clock::now() - start;
    EXPECT_FALSE(out.failure) << out.failure->message();
    EXPECT_EQ(out.output, c.output);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
  }
}

// A limit that runs out, or a cancel that comes, while the pipes drain after
// the leader's own exit says nothing of the program: its exit status is the verdict.
TEST(RunProgram, ALimitOrACancelDuringTheDrainIsNoVerdict) {
  testing::StrayProcesses strays;
  CancelToken ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(1s);
    ctx.cancel();
  });
  // The leftover's line comes after the ceiling: the run looks again then.
  const ProgramOutcome out = runProgram(ctx, shell(strays, leftover("0.8") + "echo done; exit 3"), {.ceiling = 500ms});
  canceller.join();
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->kind(), ErrorKind::ExitStatus);
  EXPECT_EQ(out.failure->message(), "exit status 3");
  EXPECT_FALSE(ownLimit(*out.failure));
  EXPECT_EQ(out.output, "done\nlate\n");
}

// The first limit that runs out is the verdict: one that a process outside
// the group runs into while the pipes drain changes nothing.
TEST(RunProgram, TheFirstLimitIsTheVerdict) {
  const struct {
    const char* name;
    std::string script;
    Limits limits;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"the data, then the ceiling", "setsid sleep 60 & head -c 5000 /dev/zero; exec sleep 60", {.ceiling = 500ms},
       ErrorKind::ResourceExhausted, "standard output larger than 1000 bytes"},
      {"the ceiling, then the data", "setsid sh -c 'sleep 0.8; head -c 5000 /dev/zero; exec sleep 60' & exec sleep 60",
       {.ceiling = 500ms}, ErrorKind::DeadlineExceeded, "timed out after 500ms"},
      {"the stall limit, then the data",
       "setsid sh -c 'sleep 1.2; head -c 5000 /dev/zero; exec sleep 60' & exec sleep 60",
       {.ceiling = 20s, .stall = 600ms}, ErrorKind::DeadlineExceeded, "timed out after 600ms without progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StrayProcesses strays;
    const auto start = Clock::now();
    const ProgramOutcome out = runProgram(CancelToken::never(), shell(strays, c.script, true), c.limits,
                                          {.stallCounts = [](std::string_view) { return true; }, .dataLimit = 1000});
    EXPECT_LT(Clock::now() - start, 4s);
    ASSERT_TRUE(out.failure);
    EXPECT_EQ(out.failure->kind(), c.kind);
    EXPECT_EQ(out.failure->message(), c.message);
    EXPECT_TRUE(ownLimit(*out.failure));
    EXPECT_EQ(out.data, "") << "data past the limit is never handed on cut";
  }
}

}  // namespace
}  // namespace kavro::proc
