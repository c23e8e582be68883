/*
 * Pins the path helpers: first those that work on the text of a path, then directory creation and
 * bounded reads against real files in a temporary directory. The descriptor count reads
 * /proc/self/fd, so it needs Linux's procfs.
 */
#include "base/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "tests/support/temp_dir.h"

namespace kavro {
namespace {

TEST(Path, CleansLexically) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"a//b/./c/", "a/b/c"}, {"/a/../b", "/b"},
      {"/../x", "/x"},    {"../a/../../b", "../../b"}, {"a/..", "."},  {"./w/projects/p1", "w/projects/p1"},
  };
  // In "../a/../../b" the second ".." cancels "a" and the third has nothing left to cancel, so it
  // stays; above the root it is dropped instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(Path, JoinsAndFindsParents) {
  EXPECT_EQ(joinPath({"/workspace/", "projects", "p1"}), "/workspace/projects/p1");
  EXPECT_EQ(joinPath({"ws", "projects", " p1 "}), "ws/projects/ p1 ");
  // The joined whole is cleaned: the two ".." take off "projects" and "w".
  EXPECT_EQ(joinPath({"/w", "projects", "../../etc"}), "/etc");
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(parentDir("/a/b/c"), "/a/b");
  EXPECT_EQ(parentDir("/a"), "/");
  EXPECT_EQ(parentDir("rel"), ".");
  // The text is cut at its last slash without cleaning first, so a trailing slash costs only
  // itself.
  EXPECT_EQ(parentDir("x/y/"), "x/y");
}

TEST(Path, AbsoluteAgainstTheCurrentDirectory) {
  const std::string here = std::filesystem::current_path().string();
  EXPECT_EQ(absolutePath("a/./b"), here + "/a/b");
  EXPECT_EQ(absolutePath("/x/../y"), "/x/../y") << "an absolute path is taken as it is";
  EXPECT_EQ(absolutePath(""), "");
}

TEST(Path, MkdirAllMakesEveryLevelAndRefusesAFileInTheWay) {
  testing::TempDir tmp;
  const std::string deep = (tmp / "a/b/c");
  ASSERT_TRUE(mkdirAll(deep, 0755).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(mkdirAll(deep, 0755).has_value()) << "a directory already there is fine";
  std::ofstream(tmp / "file") << "x";
  // The error names "file", the level that blocked, not the whole path asked for.
  const Status blocked = mkdirAll(tmp / "file/sub", 0755);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "mkdir " + (tmp / "file") + ": not a directory");
}

TEST(ReadFile, ReadsUpToItsLimitAndNeverWaitsOnAPipe) {
  testing::TempDir tmp;
  std::ofstream(tmp / "small") << "hello\n";
  EXPECT_EQ(readFile(tmp / "small"), "hello\n");
  EXPECT_EQ(readFile(tmp / "small", 3), "hel");
  EXPECT_EQ(readFile(tmp / "missing"), std::nullopt);
  // A FIFO planted where a file is expected: a read that waited for a writer would hang for good.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  // Empty rather than nullopt, which a missing file gives: the FIFO opens, and without a writer it
  // is at its end.
  EXPECT_EQ(readFile(tmp / "fifo"), "");
  // The descriptor is gone once the call returns, and no child could have inherited it.
  const auto fds = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
  // The listing's own descriptor is in both counts, so it cancels out.
  const auto before = fds();
  for (int i = 0; i < 16; ++i) (void)readFile(tmp / "small");
  EXPECT_EQ(fds(), before);
}

}  // namespace
}  // namespace kavro
