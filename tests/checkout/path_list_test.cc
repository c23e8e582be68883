#include "checkout/path_list.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace kavro::checkout {
namespace {

using testing::TempDir;

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  UniqueDir d(::opendir(dir.c_str()));
  while (dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  return out;
}

std::string flagsOf(const PathChange& c) {
  return std::string(c.removed ? "r" : "w") + (c.added ? "a" : "") + (c.gitlink ? "g" : "") + (c.guarded ? "k" : "");
}

// Many records, far more than one chunk of the file, with every flag and
// paths that hold what a path may (spaces, line breaks, UTF-8, a leading
// "-"), come back as they went in, in order, both ways of reading them; the
// file has no name in the directory.
TEST(PathChanges, KeepsEveryRecordInAFileWithNoName) {
  TempDir tmp;
  auto list = PathChanges::create(tmp.path());
  ASSERT_TRUE(list.has_value()) << list.error().message();
  std::vector<PathChange> in;
  const std::vector<std::string> odd = {"-rf", "a b", "line\nbreak", "\xc3\xa9t\xc3\xa9", "x"};
  for (int i = 0; i < 60000; ++i) {
    PathChange c{.path = "d" + std::to_string(i % 97) + "/" + odd[i % odd.size()] + std::to_string(i),
                 .removed = i % 3 == 0, .added = i % 5 == 0, .gitlink = i % 7 == 0, .guarded = i % 11 == 0};
    in.push_back(c);
    ASSERT_TRUE(list->add(c).has_value());
  }
  EXPECT_EQ(entriesOf(tmp.path()), std::vector<std::string>{});
  EXPECT_EQ(list->removed(), 20000u);
  EXPECT_EQ(list->written(), 40000u);
  EXPECT_FALSE(list->sorted());
  for (int pass = 0; pass < 2; ++pass) {
    std::size_t at = 0;
    const Status read = list->forEach([&](const PathChange& c) {
      EXPECT_EQ(c.path, in[at].path);
      EXPECT_EQ(flagsOf(c), flagsOf(in[at]));
      ++at;
      return ok();
    });
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(at, in.size());
  }
  PathChanges::Reader reader(*list);
  PathChange c;
  std::size_t at = 0;
  for (auto more = reader.next(c); more && *more; more = reader.next(c)) EXPECT_EQ(c.path, in[at++].path);
  EXPECT_EQ(at, in.size());
  // A failure of the reader's caller stops the reading and is returned.
  std::size_t seen = 0;
  const Status stopped = list->forEach([&](const PathChange&) -> Status {
    if (++seen == 3) return fail(Error(ErrorKind::Internal, "enough"));
    return ok();
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "enough");
  EXPECT_EQ(seen, 3u);
}

TEST(PathChanges, SortedOnlyWhileEachPathComesAfterTheLast) {
  struct Case {
    std::vector<std::string> paths;
    bool sorted;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{"a"}, true},
      {{"a", "a-b", "a/b", "a0", "b"}, true},  // git's order: bytes, '-' < '/' < '0'
      {{"a/b", "a-b"}, false},
      {{"a", "a"}, false},
      {{"\xc3\xa9", "z"}, false},  // bytes as unsigned: UTF-8 comes after ASCII
      {{"z", "\xc3\xa9"}, true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto list = PathChanges::create(tmp.path());
    ASSERT_TRUE(list.has_value());
    for (const auto& p : c.paths) ASSERT_TRUE(list->add({.path = p}).has_value());
    EXPECT_EQ(list->sorted(), c.sorted) << ::testing::PrintToString(c.paths);
  }
}

// git's raw diff "-z", as records "meta\0path\0".
std::string raw(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  for (const auto& [meta, path] : entries) out += meta + '\0' + path + '\0';
  return out;
}

const std::string kModified = ":100644 100644 " + std::string(40, '1') + " " + std::string(40, '2') + " M";
const std::string kModeChange = ":100644 100755 " + std::string(40, '1') + " " + std::string(40, '1') + " M";
const std::string kAddedLink = ":000000 160000 " + std::string(40, '0') + " " + std::string(40, '3') + " A";
const std::string kDeleted = ":100644 000000 " + std::string(40, '1') + " " + std::string(40, '0') + " D";

// Entries come out whole however the bytes are cut, and reading stops at
// what is no entry's head.
TEST(RawEntries, WholeEntriesHoweverTheBytesArrive) {
  const std::string bytes =
      raw({{kModified, "a b"}, {kModeChange, "x\ny"}, {kAddedLink, "sub"}, {kDeleted, "gone"}}) + "warning\0junk";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, bytes.size()}) {
    std::vector<std::string> got;
    RawEntries entries([&](const RawEntry& e) {
      got.push_back(std::string(1, e.status()) + (e.contentOnly() ? "c" : "") + (e.gitlinkAfter() ? "g" : "") + " " +
                    e.path);
    });
    for (std::size_t at = 0; at < bytes.size(); at += piece) entries.feed(std::string_view(bytes).substr(at, piece));
    entries.finish();
    EXPECT_EQ(got, (std::vector<std::string>{"Mc a b", "M x\ny", "Ag sub", "D gone"})) << piece;
  }
}

// What `joinDiff` tells, as sorted lines: "<change> <diff's meta or ->" and "alone <path>".
std::multiset<std::string> joined(const std::vector<std::string>& changes,
                                  const std::vector<std::pair<std::string, std::string>>& diff, bool* sorted) {
  TempDir tmp;
  auto list = PathChanges::create(tmp.path());
  EXPECT_TRUE(list.has_value());
  for (const auto& p : changes) EXPECT_TRUE(list->add({.path = p}).has_value());
  auto d = RawDiff::create(tmp.path());
  EXPECT_TRUE(d.has_value());
  const std::string bytes = raw(diff);
  auto sink = d->sink();
  // In pieces that cut records, and more than one chunk of the file.
  for (std::size_t at = 0; at < bytes.size(); at += 5000) sink(std::string_view(bytes).substr(at, 5000));
  EXPECT_TRUE(d->finish().has_value());
  EXPECT_EQ(d->size(), diff.size());
  *sorted = list->sorted() && d->sorted();
  std::multiset<std::string> out;
  const Status walked = joinDiff(
      *list, *d,
      [&](const PathChange& c, const RawEntry* e) {
        out.insert(c.path + " " + (e ? std::string(1, e->status()) : "-"));
        return ok();
      },
      [&](const RawEntry& e) {
        out.insert("alone " + e.path);
        return ok();
      });
  EXPECT_TRUE(walked.has_value());
  return out;
}

// Every change meets the diff's entry for its path, and every other entry
// is heard alone, whether both lists are in git's order (one pass) or not
// (a tree out of order: the diff is looked up).
TEST(JoinDiff, EveryChangeMeetsItsEntryInOrderOrNot) {
  struct Case {
    const char* name;
    std::vector<std::string> changes;
    std::vector<std::pair<std::string, std::string>> diff;
    bool sorted;
    std::multiset<std::string> want;
  };
  const std::vector<Case> cases = {
      {"both empty", {}, {}, true, {}},
      {"no diff", {"a", "b"}, {}, true, {"a -", "b -"}},
      {"only the diff", {}, {{kDeleted, "a"}}, true, {"alone a"}},
      {"interleaved",
       {"a", "c/d", "e"},
       {{kModified, "b"}, {kDeleted, "c/d"}, {kModified, "c0"}, {kModified, "f"}},
       true,
       {"a -", "alone b", "c/d D", "alone c0", "e -", "alone f"}},
      {"changes out of order",
       {"e", "a", "c/d"},
       {{kModified, "b"}, {kDeleted, "c/d"}, {kModified, "f"}},
       false,
       {"a -", "alone b", "c/d D", "e -", "alone f"}},
      {"diff out of order",
       {"a", "c/d", "e"},
       {{kModified, "f"}, {kDeleted, "c/d"}, {kModified, "b"}},
       false,
       {"a -", "alone b", "c/d D", "e -", "alone f"}},
  };
  for (const auto& c : cases) {
    bool sorted = false;
    EXPECT_EQ(joined(c.changes, c.diff, &sorted), c.want) << c.name;
    EXPECT_EQ(sorted, c.sorted) << c.name;
  }
  // Many of both, in order: each of thousands of changes meets its entry.
  std::vector<std::string> changes;
  std::vector<std::pair<std::string, std::string>> diff;
  for (int i = 0; i < 20000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%02d/f%05d", i / 1000, i);
    if (i % 2 == 0) changes.push_back(name);
    if (i % 3 == 0) diff.push_back({kModified, name});
  }
  bool sorted = false;
  const auto got = joined(changes, diff, &sorted);
  EXPECT_TRUE(sorted);
  EXPECT_EQ(got.size(), changes.size() + diff.size() - 20000 / 6 - 1);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& s) { return s.back() == 'M'; }),
            20000 / 6 + 1);
}

}  // namespace
}  // namespace kavro::checkout
