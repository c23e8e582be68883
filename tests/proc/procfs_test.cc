/*
 * Checks the proc readers against two kinds of source: text written by hand, where each field's
 * value is known, and live processes started for the test. The live tests share a pattern: start a
 * process that takes a lock, opens a file or carries an odd name, poll until it has got that far,
 * then compare what the lookup reports with the known pid. Polling is needed because a pid exists
 * before its program has run. Files are passed to the holder lookups as stat results, not as
 * paths.
 */
#include "proc/procfs.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kavro::proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// A failed stat is reported but does not end the test, since ASSERT cannot be used in a function
// that returns a value; the caller then gets a zeroed struct.
struct stat statOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(LockLine, FieldsOfTheKernelsLockLists) {
  const struct {
    const char* line;
    // The device numbers are hexadecimal and the inode is decimal: 00:2a:5678 gives major 0, minor
    // 0x2a, inode 5678. An arrow after the number marks a waiter, and an OFDLCK line carries -1 as
    // its pid.
    std::optional<LockLine> want;
  } cases[] = {
      {"1: FLOCK  ADVISORY  WRITE 1234 08:02:131 0 EOF", LockLine{true, false, 1234, 8, 2, 131}},
      {"lock:\t1: FLOCK  ADVISORY  WRITE 77 00:2a:5678 0 EOF", LockLine{true, false, 77, 0, 0x2a, 5678}},
      {"1: -> FLOCK  ADVISORY  WRITE 99 fd:01:42 0 EOF", LockLine{true, true, 99, 0xfd, 1, 42}},
      {"2: POSIX  ADVISORY  WRITE 55 08:02:131 0 EOF", LockLine{false, false, 55, 8, 2, 131}},
      {"3: OFDLCK ADVISORY  READ  -1 08:02:131 0 EOF", LockLine{false, false, -1, 8, 2, 131}},
      {"", std::nullopt},
      {"lock:", std::nullopt},
      {"FLOCK ADVISORY WRITE 1 08:02:131 0 EOF", std::nullopt},
      {"1: FLOCK  ADVISORY  WRITE 1234", std::nullopt},
      {"1: FLOCK  ADVISORY  WRITE 1234 0802131 0 EOF", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = parseLockLine(c.line);
    // This must be fatal: past it both sides have a value or neither has, so one check of got
    // covers both dereferences below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->flock, c.want->flock);
    EXPECT_EQ(got->waiting, c.want->waiting);
    EXPECT_EQ(got->pid, c.want->pid);
    EXPECT_EQ(got->major, c.want->major);
    EXPECT_EQ(got->minor, c.want->minor);
    EXPECT_EQ(got->inode, c.want->inode);
  }
}

// Who holds an flock: the process that took it, or, once that one has ended,
// the one that inherited its descriptor; the text when none can be seen.
TEST(FlockHolder, NamesTheTakerOrTheProcessThatHoldsItNow) {
  TempDir tmp;
  const std::string file = tmp / "lock";
  std::ofstream(file) << "";
  EXPECT_EQ(flockHolder(statOf(file)),
            "a process this worker cannot see (another user's, or in another PID namespace)");

  {
    // flock(1) stays as the parent of the sleep it runs, so the pid that took the lock is still
    // alive and is the one to be named. The block has to end before the next part, where the
    // shell's own flock -x on the same file would otherwise wait.
    testing::BackgroundProcess taker({"flock", file, "sleep", "60"}, testing::environWith({}), tmp / "taker.out",
                                     tmp / "taker.err");
    std::string named;
    EXPECT_TRUE(testing::eventually([&] {
      named = flockHolder(statOf(file));
      return named == "process " + std::to_string(taker.pid()) + " (flock)";
    }, 5s)) << named;
  }

  // flock(1) takes the lock through the shell's descriptor and ends; the
  // shell leaves it to a sleep, and ends too.
  testing::StrayProcesses strays;  // the sleep
  testing::BackgroundProcess shell(
      {"sh", "-c", strays.exportLine() + "exec 9<>\"$0\"; flock -x 9; sleep 60 & echo $! > \"$0.pid\"", file},
      testing::environWith({}), tmp / "shell.out", tmp / "shell.err");
  // The shell's exit means that the pid file is written and that the flock process which took the
  // lock is gone, so only the inherited descriptor can still lead to a holder.
  ASSERT_TRUE(shell.wait(5s).has_value()) << testing::readFile(tmp / "shell.err");
  const std::string sleeper = testing::readFile(file + ".pid");
  ASSERT_FALSE(sleeper.empty());
  // The pid was written by echo, so its line feed is cut off before the comparison.
  EXPECT_EQ(flockHolder(statOf(file)), "process " + sleeper.substr(0, sleeper.find('\n')) + " (sleep)");
}

TEST(FindHolder, AnotherProcessThatHoldsTheFileOpen) {
  TempDir tmp;
  const std::string file = tmp / "held";
  std::ofstream(file) << "";
  EXPECT_EQ(findHolder(statOf(file)), 0) << "nobody holds it";
  {
    // The stream keeps the file open in this very process until the block ends.
    std::ifstream mine(file);
    EXPECT_EQ(findHolder(statOf(file)), 0) << "this process is left out";
  }
  // exec puts sleep in the shell's place under the same pid and with descriptor 3 still open, so
  // holder.pid() is the holder. "open" is printed only after the descriptor exists, which makes it
  // the signal to wait for.
  testing::BackgroundProcess holder({"sh", "-c", "exec 3<\"$0\"; echo open; exec sleep 60", file},
                                    testing::environWith({}), tmp / "holder.out", tmp / "holder.err");
  ASSERT_TRUE(testing::eventually([&] { return testing::readFile(tmp / "holder.out") == "open\n"; }, 5s));
  EXPECT_EQ(findHolder(statOf(file)), holder.pid());
  // Still held once unlinked: the descriptor leads to the file itself.
  const struct stat st = statOf(file);
  fs::remove(file);
  EXPECT_EQ(findHolder(st), holder.pid());
}

// The command a process was started as: its first argument only, cut and
// without control characters; its kernel name when it has none.
TEST(CommandOf, TheFirstArgumentOnly) {
  TempDir tmp;
  // The tab must come back as '?'. With it the readable part is 10 characters, so 190 of the 250
  // x's fit into a cut at 200, and "..." follows.
  const std::string first = "my\tprogram" + std::string(250, 'x');
  // bash rather than sh, since exec -a is not part of POSIX sh. Until that exec has happened the
  // first argument is still "bash", hence the wait below.
  testing::BackgroundProcess named({"bash", "-c", "exec -a \"$0\" sleep 60 31337", first},
                                   testing::environWith({}), tmp / "out", tmp / "err");
  std::string got;
  EXPECT_TRUE(testing::eventually([&] {
    got = commandOf(named.pid());
    return got.starts_with("my?program");
  }, 5s)) << got;
  EXPECT_EQ(got, "my?program" + std::string(190, 'x') + "...");
  EXPECT_EQ(commandOf(named.pid()).find("31337"), std::string::npos) << "no other argument";
  // Far above the highest pid that Linux hands out.
  EXPECT_EQ(commandOf(0x7ffffff0), "") << "no such process";
}

// /proc/<pid>/stat read once for every lookup: the name may hold anything, the
// fields are counted from its end.
TEST(ProcessStat, FieldsCountedFromTheNamesEnd) {
  TempDir root;
  const struct {
    const char* name;
    std::string stat;
    // Expected values are name, state, parent, group and start ticks. The start is field 22 of the
    // line, 4242 in the first case; a line that ends before it still parses, with -1, while one
    // without a group does not.
    std::optional<ProcessStat> want;
  } cases[] = {
      {"a whole line", "12 (sh) S 1 12 12 0 -1 4194304 100 0 0 0 5 6 0 0 20 0 1 0 4242 1000 200\n",
       ProcessStat{"sh", 'S', 1, 12, 4242}},
      {"a name with parentheses, blanks and a line feed", "13 (a) b (\nc) Z 7 8 8 0\n",
       ProcessStat{"a) b (\nc", 'Z', 7, 8, -1}},
      {"cut short before its group", "14 (sh) S 1", std::nullopt},
      {"no name", "15 sh S 1 15", std::nullopt},
      {"a group that is no number", "16 (sh) S 1 x1", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // Goes up with each case, so every line gets a directory of its own under the fake root and
  // matches the number it starts with.
  pid_t pid = 12;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(root / std::to_string(pid));
    std::ofstream(root / std::to_string(pid) + "/stat") << c.stat;
    const auto got = processStat(pid, root.path());
    ++pid;
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->name, c.want->name);
    EXPECT_EQ(got->state, c.want->state);
    EXPECT_EQ(got->parent, c.want->parent);
    EXPECT_EQ(got->group, c.want->group);
    EXPECT_EQ(got->startTicks, c.want->startTicks);
  }
  EXPECT_FALSE(processStat(99, root.path()).has_value()) << "a process /proc does not show";

  // A real process, of a name that holds a line feed and a parenthesis.
  TempDir tmp;
  // The kernel names a process after the last path component it was executed by, so a symlink is
  // enough to give sleep this name.
  const std::string odd = tmp / "a) b\nc";
  fs::create_symlink("/bin/sleep", odd);
  const auto before = std::time(nullptr);
  testing::BackgroundProcess sleeper({odd, "60"}, testing::environWith({}), tmp / "out", tmp / "err");
  std::optional<ProcessStat> seen;
  EXPECT_TRUE(testing::eventually([&] {
    seen = processStat(sleeper.pid());
    // Waiting for the name alone could catch the process before it sleeps.
    return seen && seen->name == "a) b\nc" && seen->state == 'S';
  }, 5s)) << (seen ? seen->name + " " + seen->state : "not seen");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->group, sleeper.pid()) << "it leads a group of its own";
  const long long started = startedAt(*seen);
  // std::time counts whole seconds and the start is counted in ticks, so two seconds of slack on
  // either side absorb the rounding.
  EXPECT_GE(started, before - 2);
  EXPECT_LE(started, std::time(nullptr) + 2);
}

}  // namespace
}  // namespace kavro::proc
