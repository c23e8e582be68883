// The built worker asks the remote only for what the checkout lacks, and for
// as much of the history as the operator's KAVRO_GIT_DEPTH and
// KAVRO_GIT_FILTER say, read every cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/git_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_e2e.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using testing::concat;
using testing::hasCommitCommand;
using testing::kOriginURLs;
using testing::moveCommands;
using testing::WorkerE2E;
using testing::writeDesired;
using Env = std::map<std::string, std::optional<std::string>>;

class FetchE2E : public WorkerE2E {
 public:
  void SetUp() override {
    WorkerE2E::SetUp();
    state = tmp / "desired.json";
    remote = "file://" + origin->bare();
  }

  // One cycle of the worker for `sha` from `gitURL` (default: the origin over
  // file://); returns the events it caused.
  std::vector<std::string> cycle(const std::string& sha, const Env& env = {}, const std::string& gitURL = "") {
    writeDesired(state, gitURL.empty() ? remote : gitURL, sha);
    if (!service) serviceURL = startService({"--state", state});
    const size_t from = events().size();
    last = runOnce(serviceURL, env);
    return events(from);
  }

  // The git commands among `events` that talk to the remote.
  static std::vector<std::string> remoteCommands(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.rfind("git fetch ", 0) == 0 || e.rfind("git clone ", 0) == 0) out.push_back(e);
    }
    return out;
  }

  std::string inRepo(const std::string& gitArgs) { return testing::sh("git -C " + repo + " " + gitArgs); }

  std::string state;
  std::string remote;
  std::string serviceURL;
  testing::ProcessResult last;
};

// The first sync clones without writing a tree and writes it once, with no
// fetch after the clone; going back to a commit the checkout holds asks the
// remote nothing, even with the remote gone; a new repository URL is fetched
// from although the commit is there.
TEST_F(FetchE2E, OnlyWhatTheCheckoutLacksIsFetched) {
  const std::string first = origin->head();
  const auto cloned = cycle(first);
  EXPECT_EQ(cloned.back(), "report synced [" + first + "] [" + first + "] []");
  EXPECT_EQ(remoteCommands(cloned), (std::vector<std::string>{"git clone --no-checkout " + remote + " " + repo +
                                                              "/.kavro-git-clone"}));
  EXPECT_EQ(std::count_if(cloned.begin(), cloned.end(), [](auto& e) { return e.rfind("git checkout ", 0) == 0; }), 1);

  const std::string second = origin->commit("second");
  const auto moved = cycle(second);
  EXPECT_EQ(moved.back(), "report synced [" + second + "] [" + second + "] []");
  EXPECT_EQ(remoteCommands(moved), (std::vector<std::string>{"git fetch --prune origin"}));

  fs::rename(origin->bare(), tmp / "away.git");
  EXPECT_EQ(cycle(first),
            concat({{"register starting", "desired", "git rev-parse HEAD",
                     "report syncing [" + second + "] [" + first + "] []", kOriginURLs},
                    moveCommands(second, first, false),
                    {"git rev-parse HEAD", "report synced [" + first + "] [" + first + "] []"}}));
  EXPECT_EQ(last.err, "");
  EXPECT_EQ(inRepo("status --porcelain"), "");

  // The same repository under another URL: the commit is there, and the fetch runs all the same.
  fs::rename(tmp / "away.git", origin->bare());
  fs::create_directory_symlink(origin->bare(), tmp / "moved.git");
  const std::string moved2 = "file://" + (tmp / "moved.git");
  const auto renamed = cycle(second, {}, moved2);
  EXPECT_EQ(renamed.back(), "report synced [" + second + "] [" + second + "] []");
  EXPECT_EQ(concat({{renamed[4], renamed[5]}, remoteCommands(renamed)}),
            (std::vector<std::string>{kOriginURLs, "git remote set-url origin " + moved2, "git fetch --prune origin"}));
  // Fetched from once: the new URL is the known one now.
  EXPECT_EQ(remoteCommands(cycle(first, {}, moved2)), (std::vector<std::string>{}));
  EXPECT_EQ(last.err, "");
}

// A fetch that ends part-way through the pack leaves the objects it had
// unpacked: the new commit without its tree. That commit is not one the
// checkout holds: the next cycle fetches it again and syncs, whether the
// server closed the stream or stalled until the stall limit cut git off.
TEST_F(FetchE2E, ACommitLeftWithoutItsTreeByABrokenFetchIsFetchedAgain) {
  // The pack the server sends, only as far as the end of its first object
  // (the commit: git packs commits before trees and blobs) and one byte of
  // the next (the server holds the last byte it has back while it waits);
  // python3 (installed by scripts/setup.sh) finds where the object's zlib
  // stream ends.
  const std::string hook = tmp / "first-object-only";
  std::ofstream(hook) << "#!/bin/sh\nshift\n/usr/bin/git \"$@\" > " << (tmp / "full.pack") << " || exit 1\n"
                      << "python3 -c '\n"
                      << "import sys, zlib\n"
                      << "d = open(sys.argv[1], \"rb\").read()\n"
                      << "i = 12; c = d[i]; i += 1\n"
                      << "while c & 0x80: c = d[i]; i += 1\n"
                      << "z = zlib.decompressobj(); z.decompress(d[i:])\n"
                      << "sys.stdout.buffer.write(d[:len(d) - len(z.unused_data) + 1])\n"
                      << "' " << (tmp / "full.pack") << "\n"
                      << "[ -e " << (tmp / "stall") << " ] && exec sleep 600\nexit 0\n";
  fs::permissions(hook, fs::perms::owner_all);
  const std::string first = origin->head();
  ASSERT_EQ(cycle(first).back(), "report synced [" + first + "] [" + first + "] []") << last.err;

  for (const bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "the server stalls" : "the server closes the stream");
    if (stall) std::ofstream(tmp / "stall") << "";
    const std::string before = inRepo("rev-parse HEAD");
    const std::string id = origin->rewriteTree(stall ? "stalled" : "closed");
    std::ofstream(tmp / "home/.gitconfig") << "[uploadpack]\n\tpackObjectsHook = " << hook << "\n";
    const auto broken = cycle(id, {{"KAVRO_GIT_STALL_TIMEOUT", "2s"}});
    const std::string failed = "report failed [" + before.substr(0, 40) + "] [" + id + "] [git fetch --prune origin:";
    ASSERT_EQ(broken.back().rfind(failed, 0), 0u) << broken.back();
    // The commit is there, its tree is not.
    ASSERT_EQ(inRepo("cat-file -t " + id), "commit\n");
    ASSERT_EQ(inRepo("cat-file -e " + id + "^{tree} 2>/dev/null && echo there || echo missing"), "missing\n");

    fs::remove(tmp / "home/.gitconfig");
    const auto mended = cycle(id);
    EXPECT_EQ(mended.back(), "report synced [" + id + "] [" + id + "] []") << last.err;
    EXPECT_EQ(remoteCommands(mended), (std::vector<std::string>{"git fetch --prune origin"}));
    EXPECT_EQ(inRepo("status --porcelain"), "");
    EXPECT_EQ(inRepo("diff --stat " + id), "");
  }
}

// A repository of SHA-256 ids syncs as one of SHA-1 ids does, from its
// first sync, cloned whole or made empty and fetched into at a depth.
TEST_F(FetchE2E, ARepositoryOfSha256IdsSyncsWithAndWithoutADepth) {
  const std::string work = tmp / "sha256-work";
  const std::string bare = tmp / "sha256.git";
  testing::sh("git init -q --object-format=sha256 " + work + " && echo one > " + work + "/f && git -C " + work +
              " add f && git -C " + work + " -c user.name=t -c user.email=t@example.com commit -qm one" +
              " && git clone -q --bare " + work + " " + bare);
  std::string id = testing::sh("git -C " + bare + " rev-parse HEAD");
  id.pop_back();
  ASSERT_EQ(id.size(), 64u);
  for (const char* depth : {"", "1"}) {
    SCOPED_TRACE(std::string("KAVRO_GIT_DEPTH=") + depth);
    fs::remove_all(repo);
    const auto ev = cycle(id, {{"KAVRO_GIT_DEPTH", depth}}, "file://" + bare);
    EXPECT_EQ(ev.back(), "report synced [" + id + "] [" + id + "] []") << last.err;
    EXPECT_EQ(inRepo("rev-parse --show-object-format"), "sha256\n");
    EXPECT_EQ(inRepo("status --porcelain"), "");
  }
}

// With KAVRO_GIT_DEPTH=1 the first sync makes an empty repository and
// fetches the desired commit itself, by its id, without its history: also a
// commit that no branch or tag points at.
TEST_F(FetchE2E, DepthOneFetchesTheDesiredCommitByItsId) {
  const std::string older = origin->commit("older");
  const std::string tip = origin->commit("tip");
  const Env depth = {{"KAVRO_GIT_DEPTH", "1"}};

  const auto move = moveCommands("", older);
  EXPECT_EQ(cycle(older, depth),
            concat({{"register starting", "desired", "report syncing [] [" + older + "] []",
                     "git init --quiet --object-format=sha1 " + repo + "/.kavro-git-clone", "git remote add origin " + remote,
                     hasCommitCommand(older), "git fetch --depth=1 origin " + older, hasCommitCommand(older)},
                    std::vector<std::string>(move.begin() + 2, move.end()),
                    {"git rev-parse HEAD", "report synced [" + older + "] [" + older + "] []"}}));
  EXPECT_EQ(inRepo("rev-parse --is-shallow-repository HEAD"), "true\n" + older + "\n");
  EXPECT_EQ(inRepo("rev-list --count HEAD"), "1\n");
  EXPECT_EQ(inRepo("status --porcelain"), "");

  const auto moved = cycle(tip, depth);
  EXPECT_EQ(moved.back(), "report synced [" + tip + "] [" + tip + "] []");
  EXPECT_EQ(remoteCommands(moved), (std::vector<std::string>{"git fetch --depth=1 origin " + tip}));
  EXPECT_EQ(inRepo("rev-list --count HEAD"), "1\n");

  // A depth that is not a whole number of at least 1 fails the cycle before git is asked.
  for (const char* bad : {"0", "-1", "many", "2.5", "99999999999"}) {
    SCOPED_TRACE(bad);
    const std::string why = "invalid value \"" + std::string(bad) + "\" for KAVRO_GIT_DEPTH: not a whole number of at least 1";
    EXPECT_EQ(cycle(older, {{"KAVRO_GIT_DEPTH", bad}}),
              (std::vector<std::string>{"register starting", "desired", "git rev-parse HEAD",
                                        "report failed [" + tip + "] [" + older + "] [" + why + "]"}));
    EXPECT_NE(last.err.find(why), std::string::npos) << last.err;
  }
}

// A server that does not allow fetching a commit by its id (protocol v0 over
// file://, uploadpack.allowAnySHA1InWant off): the branches and tags are
// fetched at the depth instead. A commit within it syncs; one beyond it fails
// with a text that says both why and what to change.
TEST_F(FetchE2E, AServerThatRefusesFetchesByIdGetsBranchesAtTheDepth) {
  std::ofstream(tmp / "home/.gitconfig") << "[protocol]\n\tversion = 0\n";
  testing::sh("git -C " + origin->bare() + " config uploadpack.allowAnySHA1InWant false");
  const std::string far = origin->commit("far back");
  for (const char* m : {"one", "two", "three"}) origin->commit(m);
  const std::string near = origin->commit("near");
  origin->commit("tip");
  const Env depth = {{"KAVRO_GIT_DEPTH", "2"}};

  const auto synced = cycle(near, depth);
  EXPECT_EQ(synced.back(), "report synced [" + near + "] [" + near + "] []");
  EXPECT_EQ(remoteCommands(synced), (std::vector<std::string>{"git fetch --depth=2 origin " + near,
                                                              "git fetch --prune --depth=2 origin"}));
  EXPECT_EQ(inRepo("rev-parse --is-shallow-repository HEAD"), "true\n" + near + "\n");

  const auto refused = cycle(far, depth);
  EXPECT_EQ(remoteCommands(refused), (std::vector<std::string>{"git fetch --depth=2 origin " + far,
                                                               "git fetch --prune --depth=2 origin"}));
  const std::string why = "commit " + far +
                          " is not in the repository after the fetch from origin: the server does not allow fetching "
                          "this commit by its id (or does not have it), and the commit is not within 2 commits of a "
                          "branch or tag "
                          "(KAVRO_GIT_DEPTH may be too small): git fetch --depth=2 origin " + far + ": ";
  EXPECT_EQ(refused.back().rfind("report failed [" + near + "] [" + far + "] [" + why, 0), 0u) << refused.back();
  EXPECT_NE(refused.back().find("not allow request for unadvertised object"), std::string::npos) << refused.back();
  EXPECT_EQ(inRepo("rev-parse HEAD"), near + "\n");
  EXPECT_EQ(inRepo("status --porcelain"), "");
}

// Depth and filter turned on and off over one checkout, a new commit each
// time: every change syncs. Depth on keeps the history already there and
// fetches new commits shallow; depth off fetches the whole history again; a
// filter makes the checkout partial, and with the filter off later fetches
// bring whole objects (the blobs it lacks still come on demand).
TEST_F(FetchE2E, DepthAndFilterTurnedOnAndOffOverOneCheckout) {
  struct Step {
    const char* what;
    Env env;
    std::vector<std::string> fetches;  // with "<id>" for the new commit
    bool shallow;
    bool partial;
  };
  testing::sh("git -C " + origin->bare() + " config uploadpack.allowFilter true");
  const Env none = {{"KAVRO_GIT_DEPTH", std::nullopt}, {"KAVRO_GIT_FILTER", std::nullopt}};
  const std::vector<Step> steps = {
      {"whole", none, {"git clone --no-checkout " + remote + " " + repo + "/.kavro-git-clone"}, false, false},
      {"depth on", {{"KAVRO_GIT_DEPTH", "1"}}, {"git fetch --depth=1 origin <id>"}, true, false},
      {"depth and filter",
       {{"KAVRO_GIT_DEPTH", "1"}, {"KAVRO_GIT_FILTER", " blob:none "}},
       {"git fetch --depth=1 --filter=blob:none origin <id>"},
       true,
       true},
      {"depth off", {{"KAVRO_GIT_FILTER", "blob:none"}}, {"git fetch --prune --filter=blob:none --unshallow origin"},
       false, true},
      {"filter off", none, {"git fetch --prune --no-filter origin"}, false, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const std::string id = origin->rewriteTree(step.what);
    const auto ev = cycle(id, step.env);
    ASSERT_EQ(ev.back(), "report synced [" + id + "] [" + id + "] []") << last.err;
    std::vector<std::string> want;
    for (std::string f : step.fetches) {
      if (const auto at = f.find("<id>"); at != std::string::npos) f.replace(at, 4, id);
      want.push_back(f);
    }
    EXPECT_EQ(remoteCommands(ev), want);
    EXPECT_EQ(inRepo("rev-parse --is-shallow-repository"), step.shallow ? "true\n" : "false\n");
    EXPECT_EQ(inRepo("config --get remote.origin.promisor || true"), step.partial ? "true\n" : "");
    EXPECT_EQ(inRepo("status --porcelain"), "");
    EXPECT_EQ(inRepo("diff --stat " + id), "");
    if (!step.shallow) {
      EXPECT_EQ(inRepo("rev-list --count HEAD"), testing::sh("git -C " + origin->bare() + " rev-list --count " + id));
    }
  }
}

}  // namespace
}  // namespace kavro
