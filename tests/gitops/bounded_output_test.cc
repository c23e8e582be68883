/*
 * Checks a log buffer that keeps the beginning and end of what is appended and replaces the middle
 * with a line giving the number of bytes dropped. Short output comes back unchanged, and the count
 * in size() goes on growing past the bound.
 */
#include "gitops/bounded_output.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro::gitops {
namespace {

TEST(BoundedOutput, KeepsEverythingWithinItsSize) {
  BoundedOutput out(64);
  out.append("one\n");
  // 4 + 56 + 4 bytes fill the bound of 64 exactly, so a full buffer still gets no marker.
  out.append(std::string(56, 'x'));
  out.append("two\n");
  EXPECT_EQ(out.text(), "one\n" + std::string(56, 'x') + "two\n");
  EXPECT_EQ(out.size(), 64u);
}

TEST(BoundedOutput, KeepsItsEndsAndSaysWhatWasLeftOut) {
  struct Case {
    const char* name;
    std::vector<std::string> appends;
    std::string want;
  };
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) lines.push_back("line " + std::to_string(i) + "\n");
  const std::string ae = "\xc3\xa4";  // "ä": two bytes
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The 1000 lines total 70 + 720 + 8100 = 8890 bytes. Four whole lines (28 bytes) fit in the
  // first 32 and three (27) in the last, leaving 8890 - 55 = 8835.
  const Case cases[] = {
      // 32 bytes at each end; the cuts move to the nearest line ends.
      {"lines, appended one by one", lines,
       "line 0\nline 1\nline 2\nline 3\n[... 8835 bytes left out ...]\nline 997\nline 998\nline 999\n"},
      {"one long line", {std::string(40, 'a') + std::string(1000, 'b') + std::string(40, 'c')},
       std::string(32, 'a') + "\n[... 1016 bytes left out ...]\n" + std::string(32, 'c')},
      // Each cut falls inside an "ä", whose two bytes stay together on one side of it.
      {"characters of two bytes", {"x" + repeat(ae, 60) + "y"},
       "x" + repeat(ae, 15) + "\n[... 60 bytes left out ...]\n" + repeat(ae, 15) + "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedOutput out(64);
    for (const auto& a : c.appends) out.append(a);
    EXPECT_EQ(out.text(), c.want);
  }
}

TEST(BoundedOutput, StaysWithinItsSizeWhateverIsWritten) {
  BoundedOutput out(64 * 1024);
  const std::string chunk(65536, 'z');
  for (int i = 0; i < 2000; ++i) out.append(chunk);  // 128 MiB
  out.append("the end\n");
  const std::string text = out.text();
  // The extra 64 bytes make room for the marker line, which comes on top of the kept text.
  EXPECT_LT(text.size(), 64u * 1024 + 64);
  EXPECT_EQ(text.substr(text.size() - 8), "the end\n");
  EXPECT_EQ(out.size(), 2000ull * 65536 + 8);
}

}  // namespace
}  // namespace kavro::gitops
