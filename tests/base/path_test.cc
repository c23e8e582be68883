#include "base/path.h"

#include <gtest/gtest.h>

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(Path, JoinsAndFindsParents) {
  EXPECT_EQ(joinPath({"/workspace/", "projects", "p1"}), "/workspace/projects/p1");
  EXPECT_EQ(joinPath({"ws", "projects", " p1 "}), "ws/projects/ p1 ");
  EXPECT_EQ(joinPath({"/w", "projects", "../../etc"}), "/etc");
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(parentDir("/a/b/c"), "/a/b");
  EXPECT_EQ(parentDir("/a"), "/");
  EXPECT_EQ(parentDir("rel"), ".");
  EXPECT_EQ(parentDir("x/y/"), "x/y");
}

}  // namespace
}  // namespace kavro
