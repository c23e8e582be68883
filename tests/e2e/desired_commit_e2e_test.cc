// The desired commit as the worker takes it: a full object id, never a name,
// an expression or a file; what it checks out is that commit and nothing
// that shares its spelling, and what it writes never replaces the operator's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/git_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_e2e.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::readFile;
using testing::sh;
using testing::writeDesired;

using Env = std::map<std::string, std::optional<std::string>>;
using Files = std::vector<std::pair<std::string, std::string>>;

std::string chomp(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string git() { return testing::gitCmd(); }

// Writes `files` into the origin's working copy `work`, commits them (with
// `sign`, see SigningKeys, when given) and pushes the commit to `branch` of
// `bare`; returns the commit id. Files are added even where ignored.
std::string commitFiles(const std::string& work, const std::string& bare, const Files& files,
                        const std::string& message, const std::string& sign = "", const std::string& branch = "main") {
  std::string paths;
  for (const auto& [path, content] : files) {
    fs::create_directories(fs::path(work + "/" + path).parent_path());
    std::ofstream(work + "/" + path, std::ios::trunc) << content;
    paths += " '" + path + "'";
  }
  const std::string commit = sign.empty() ? git() + " commit" : sign + " " + git() + " commit -S";
  sh("cd " + work + " && " + git() + " add -A && " + git() + " add -f --" + paths + " && " + commit + " -qm '" +
     message + "' && " + git() + " push -q " + bare + " HEAD:refs/heads/" + branch + " 2>&1");
  return chomp(sh(git() + " -C " + work + " rev-parse HEAD"));
}

// The last report among a cycle's events; empty when there is none.
std::string lastReport(const std::vector<std::string>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->rfind("report ", 0) == 0 || it->rfind("refused ", 0) == 0) return *it;
  }
  return "";
}

// The events that are git commands which change the checkout or its repository.
std::vector<std::string> changingCommands(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    for (const char* prefix : {"git clone", "git remote", "git fetch", "git checkout"}) {
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
  }
  return out;
}

std::vector<std::string> withPrefix(const std::vector<std::string>& events, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.rfind(prefix, 0) == 0) out.push_back(e);
  }
  return out;
}

// Looks at a checkout directory from a thread of its own, about every
// millisecond, for as long as it lives, and keeps every path it has seen there
// outside git's directories (".git", and ".kavro-git-clone" where a clone is
// made before its repository moves into place).
class TreeWatcher {
 public:
  explicit TreeWatcher(std::string dir) : dir_(std::move(dir)), thread_([this](std::stop_token stop) { run(stop); }) {}

  // Stops looking; every path seen, relative to the directory.
  std::set<std::string> stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  void run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      scan();
      std::this_thread::sleep_for(1ms);
    }
    scan();
  }

  void scan() {
    std::error_code err;
    fs::recursive_directory_iterator it(dir_, err);
    for (; !err && it != fs::recursive_directory_iterator(); it.increment(err)) {
      const fs::path rel = it->path().lexically_relative(dir_);
      const std::string top = rel.begin()->string();
      if (top == ".git" || top == ".kavro-git-clone") {
        it.disable_recursion_pending();
        continue;
      }
      seen_.insert(rel.string());
    }
  }

  std::string dir_;
  std::set<std::string> seen_;
  std::jthread thread_;  // last: starts once the members it uses exist
};

class DesiredCommitE2E : public testing::WorkerE2E {
 public:
  void SetUp() override {
    WorkerE2E::SetUp();
    state = tmp / "desired.json";
  }

  void desire(const std::string& value) { writeDesired(state, origin->bare(), value); }

  // Runs one cycle of a new worker process; the events it caused.
  std::vector<std::string> cycle(const std::string& url, Env env = {}) {
    const size_t before = events().size();
    const auto r = runOnce(url, std::move(env));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return events(before);
  }

  std::string work() const { return tmp / "origin-work"; }
  std::string commit(const Files& files, const std::string& message, const std::string& sign = "") {
    return commitFiles(work(), origin->bare(), files, message, sign);
  }

  std::string headOf(const std::string& dir) const { return chomp(sh("git -C " + dir + " rev-parse HEAD")); }
  std::string status() const { return sh("git -C " + repo + " status --porcelain"); }
  std::string record() const { return readFile(tmp / "workspace/projects/p1/.git/kavro-git"); }
  std::string originFile(const std::string& commitId, const std::string& path) const {
    return sh("git -C " + origin->bare() + " show " + commitId + ":" + path);
  }

  testing::SigningKeys& keys() {
    if (!keys_) {
      fs::create_directories(tmp / "keys");
      keys_ = std::make_unique<testing::SigningKeys>(tmp / "keys");
    }
    return *keys_;
  }
  Env ssh() { return {{"KAVRO_ALLOWED_SIGNERS", keys().allowedSigners()}}; }

  std::string state;

 private:
  std::unique_ptr<testing::SigningKeys> keys_;
};

// An origin whose default branch is named with the desired commit's 40 hex
// digits and holds another commit: a fresh clone has a local branch of that
// name, which git's checkout prefers to the object id it spells.
TEST_F(DesiredCommitE2E, BranchSpelledLikeTheDesiredIdIsNeverCheckedOut) {
  struct Case {
    const char* name;
    bool signatures;
  };
  const Case cases[] = {{"without signature checks", false}, {"with signature checks", true}};
  const std::string url = startService({"--state", state});
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++row;
    // Each row has an origin and a workspace of its own.
    const std::string dir = tmp / ("row" + std::to_string(row));
    testing::GitOrigin rowOrigin(dir);
    const std::string rowWork = dir + "/origin-work";
    const std::string d = commitFiles(rowWork, rowOrigin.bare(), {{"README", "the desired commit\n"}, {"d-only.txt", "d\n"}},
                                      "desired", c.signatures ? keys().ssh(true) : "");
    sh("cd " + rowWork + " && " + git() + " checkout -q -b elsewhere");
    const std::string x = commitFiles(rowWork, rowOrigin.bare(), {{"README", "another commit\n"}, {"x-only.txt", "x\n"}},
                                      "another", "", d);
    sh("cd " + rowWork + " && " + git() + " checkout -q main");
    sh("git -C " + rowOrigin.bare() + " symbolic-ref HEAD refs/heads/" + d);
    ASSERT_NE(x, d);
    ASSERT_EQ(chomp(sh("git -C " + rowOrigin.bare() + " rev-parse refs/heads/" + d)), x);
    ASSERT_EQ(chomp(sh("git -C " + rowOrigin.bare() + " rev-parse refs/heads/main")), d);

    writeDesired(state, rowOrigin.bare(), d);
    const std::string workspace = dir + "/workspace";
    const std::string rowRepo = workspace + "/projects/p1";
    Env env = {{"WORKSPACE", workspace}};
    if (c.signatures) env.merge(ssh());

    TreeWatcher watcher(rowRepo);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE("cycle " + std::to_string(i + 1));
      const auto ev = cycle(url, env);
      for (const auto& synced : withPrefix(ev, "report synced ")) {
        EXPECT_EQ(synced, "report synced [" + d + "] [" + d + "] []") << "synced away from the desired commit";
      }
      const std::string last = lastReport(ev);
      EXPECT_TRUE(last.rfind("report synced ", 0) == 0 || last.rfind("report failed ", 0) == 0) << last;
      if (last.rfind("report synced ", 0) == 0) {
        EXPECT_EQ(headOf(rowRepo), d);
        EXPECT_EQ(readFile(rowRepo + "/README"), "the desired commit\n");
        EXPECT_TRUE(fs::exists(rowRepo + "/d-only.txt"));
        EXPECT_FALSE(fs::exists(rowRepo + "/x-only.txt"));
      }
    }
    const auto seen = watcher.stop();
    if (c.signatures) {
      EXPECT_EQ(seen.count("x-only.txt"), 0u) << "a file of the unsigned commit was written";
    }
  }
}

// Values that are not a full commit id, or name no commit, over a checkout
// with an operator's untracked file and hand edit: each is refused with its
// text, and the checkout and the record stay as they were.
TEST_F(DesiredCommitE2E, ValuesThatAreNotACommitIdAreRefusedAndTouchNothing) {
  const std::string a = commit({{"config.txt", "port=80\n"}}, "config");
  sh("git -C " + origin->bare() + " tag v1 " + a);
  const std::string b = origin->commit("second");  // changes README only
  ASSERT_EQ(sh("git -C " + origin->bare() + " diff --name-only " + a + " " + b), "README\n");
  desire(a);
  const std::string url = startService({"--state", state});
  ASSERT_EQ(lastReport(cycle(url)), "report synced [" + a + "] [" + a + "] []");
  const std::string readmeAtA = readFile(repo + "/README");
  std::ofstream(repo + "/config.txt", std::ios::app) << "port=8080 by hand\n";
  std::ofstream(repo + "/notes.txt") << "the operator's notes\n";
  auto expectOperatorWork = [&] {
    EXPECT_EQ(readFile(repo + "/config.txt"), "port=80\nport=8080 by hand\n");
    EXPECT_EQ(readFile(repo + "/notes.txt"), "the operator's notes\n");
    EXPECT_EQ(status(), " M config.txt\n?? notes.txt\n");
  };

  const std::string tree = chomp(sh("git -C " + origin->bare() + " rev-parse " + a + "^{tree}"));
  const std::string blob = chomp(sh("git -C " + origin->bare() + " rev-parse " + a + ":config.txt"));
  const std::string missing = "0123456789abcdef0123456789abcdef01234567";
  auto notAnId = [](const std::string& quoted) {
    return "desired commit " + quoted + " is not a full commit id (40 or 64 hexadecimal digits)";
  };
  struct Case {
    std::string name;
    std::string value;
    std::string error;
    bool fullId;  // passes as an id: the fetch may run, the checkout never
  };
  const Case cases[] = {
      {"an expression", "HEAD~1", notAnId("\"HEAD~1\""), false},
      {"a branch name", "main", notAnId("\"main\""), false},
      {"a tag", "v1", notAnId("\"v1\""), false},
      {"an abbreviation", b.substr(0, 12), notAnId("\"" + b.substr(0, 12) + "\""), false},
      {"a reflog expression", "main@{5}", notAnId("\"main@{5}\""), false},
      {"a space inside", b.substr(0, 20) + " " + b.substr(20), notAnId("\"" + b.substr(0, 20) + " " + b.substr(20) + "\""),
       false},
      {"a tab inside", b.substr(0, 20) + "\t" + b.substr(20), notAnId("\"" + b.substr(0, 20) + "\\t" + b.substr(20) + "\""),
       false},
      {"a quote and a backslash", "a\"b\\c", notAnId("\"a\\\"b\\\\c\""), false},
      {"the id of a tree", tree, tree + " names a tree, not a commit", true},
      {"the id of a blob", blob, blob + " names a blob, not a commit", true},
      {"an id that does not exist", missing,
       "commit " + missing + " is not in the repository after the fetch from origin", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desire(c.value);
    const auto ev = cycle(url);
    EXPECT_EQ(lastReport(ev), "report failed [" + a + "] [" + c.value + "] [" + c.error + "]");
    if (c.fullId) {
      EXPECT_EQ(withPrefix(ev, "git checkout"), std::vector<std::string>{});
    } else {
      EXPECT_EQ(changingCommands(ev), std::vector<std::string>{});
    }
    EXPECT_EQ(headOf(repo), a);
    EXPECT_EQ(readFile(repo + "/README"), readmeAtA);
    expectOperatorWork();
    EXPECT_NE(record().find("\nwork none\n"), std::string::npos) << record();
  }

  // A valid id follows: the checkout moves, and the operator's work stays.
  desire(b);
  EXPECT_EQ(lastReport(cycle(url)), "report synced [" + b + "] [" + b + "] []");
  EXPECT_EQ(headOf(repo), b);
  EXPECT_EQ(readFile(repo + "/README"), originFile(b, "README"));
  expectOperatorWork();
  EXPECT_EQ(cycle(url), (std::vector<std::string>{"register starting", "desired", "git rev-parse HEAD",
                                                  "report synced [" + b + "] [" + b + "] []"}));
  expectOperatorWork();
}

// Case and the white space around an id do not make another commit: the
// report keeps the value as it came, and the next cycle is a steady one.
TEST_F(DesiredCommitE2E, IdInUpperCaseOrWithWhiteSpaceAroundIsTheSameCommit) {
  const std::string first = origin->head();
  desire(first);
  const std::string url = startService({"--state", state});
  ASSERT_EQ(lastReport(cycle(url)), "report synced [" + first + "] [" + first + "] []");

  struct Case {
    std::string name;
    std::string (*spell)(const std::string&);
  };
  const Case cases[] = {
      {"upper case",
       [](const std::string& id) {
         std::string out = id;
         for (char& ch : out) {
           if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
         }
         return out;
       }},
      {"white space around", [](const std::string& id) { return " \t" + id + "\n "; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = origin->commit(c.name);
    const std::string value = c.spell(id);
    ASSERT_NE(value, id);
    desire(value);
    EXPECT_EQ(lastReport(cycle(url)), "report synced [" + id + "] [" + value + "] []");
    EXPECT_EQ(headOf(repo), id);
    EXPECT_EQ(status(), "");
    EXPECT_EQ(cycle(url), (std::vector<std::string>{"register starting", "desired", "git rev-parse HEAD",
                                                    "report synced [" + id + "] [" + value + "] []"}));
  }
}

// The workspace is itself a repository at the desired commit; git in the empty
// checkout directory must not take it for the checkout.
TEST_F(DesiredCommitE2E, EmptyCheckoutInsideAnotherRepositoryIsCloned) {
  const std::string d = origin->head();
  const std::string workspace = tmp / "workspace";
  sh(git() + " clone -q " + origin->bare() + " " + workspace + " 2>&1");
  fs::create_directories(repo);
  ASSERT_EQ(headOf(repo), d) << "git run in the empty directory finds the workspace's repository";
  desire(d);
  const std::string url = startService({"--state", state});

  const auto ev = cycle(url);
  const auto reports = withPrefix(ev, "report ");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), "report syncing [] [" + d + "] []");
  EXPECT_EQ(reports.back(), "report synced [" + d + "] [" + d + "] []");
  EXPECT_EQ(readFile(repo + "/README"), originFile(d, "README"));
  EXPECT_TRUE(fs::is_directory(repo + "/.git"));
  EXPECT_EQ(chomp(sh("git -C " + repo + " rev-parse --show-toplevel")), repo);
  EXPECT_EQ(headOf(repo), d);
  EXPECT_EQ(status(), "");
  EXPECT_EQ(headOf(workspace), d);
  EXPECT_EQ(lastReport(cycle(url)), "report synced [" + d + "] [" + d + "] []");
}

// With signature checks on, the first clone of an unsigned commit writes none
// of its files, at any moment.
TEST_F(DesiredCommitE2E, FirstCloneWritesNoFileOfAnUnsignedCommit) {
  const std::string u = commit({{"u-only.txt", "from the unsigned commit\n"}}, "unsigned");
  desire(u);
  const std::string url = startService({"--state", state});
  const Env trust = ssh();
  const std::string refused = "commit " + u + " is not signed by a trusted key: ";

  TreeWatcher watcher(repo);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i + 1));
    const std::string last = lastReport(cycle(url, trust));
    EXPECT_EQ(last.rfind("report failed [] [" + u + "] [" + refused, 0), 0u) << last;
  }
  EXPECT_EQ(watcher.stop(), std::set<std::string>{}) << "files of the unsigned commit were written";
}

// The trust files' contents, not only their paths, decide whether a checked
// out commit is still trusted.
TEST_F(DesiredCommitE2E, KeyRemovedFromTheAllowedSignersFailsTheCheckoutInPlace) {
  const std::string s = origin->commit("signed", keys().ssh(true));
  desire(s);
  const std::string url = startService({"--state", state});
  ASSERT_EQ(lastReport(cycle(url, ssh())), "report synced [" + s + "] [" + s + "] []");
  const std::string readme = readFile(repo + "/README");

  // The same file, rewritten to name another key only.
  const std::string allowed = keys().allowedSigners();
  const std::string trusted = readFile(allowed);
  std::ofstream(allowed, std::ios::trunc) << "test@kavro.invalid " << readFile(tmp / "keys/ssh-other.pub");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i + 1) + " (a new process)");
    const auto ev = cycle(url, ssh());
    const std::string last = lastReport(ev);
    EXPECT_EQ(last.rfind("report failed [" + s + "] [" + s + "] [commit " + s + " is not signed by a trusted key: ", 0),
              0u)
        << last;
    EXPECT_EQ(withPrefix(ev, "git checkout"), std::vector<std::string>{});
    EXPECT_EQ(headOf(repo), s);
    EXPECT_EQ(readFile(repo + "/README"), readme);
    EXPECT_EQ(status(), "");
  }

  std::ofstream(allowed, std::ios::trunc) << trusted;
  EXPECT_EQ(lastReport(cycle(url, ssh())), "report synced [" + s + "] [" + s + "] []");
}

// A file the operator made, ignored at the checked-out commit, is tracked by
// the next one: the checkout is refused rather than replace it.
TEST_F(DesiredCommitE2E, IgnoredFileThatTheNextCommitTracksIsNeverReplaced) {
  const std::string a = commit({{".gitignore", ".env\n"}}, "ignore .env");
  desire(a);
  const std::string url = startService({"--state", state});
  ASSERT_EQ(lastReport(cycle(url)), "report synced [" + a + "] [" + a + "] []");
  std::ofstream(repo + "/.env") << "SECRET=the operator's\n";
  ASSERT_EQ(status(), "");

  const std::string b = commit({{".env", "SECRET=from the repository\n"}}, "track .env");
  ASSERT_EQ(sh("git -C " + origin->bare() + " diff --name-only " + a + " " + b), ".env\n");
  desire(b);
  const std::string message = "The following untracked working tree files would be overwritten by checkout:";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i + 1));
    const std::string last = lastReport(cycle(url));
    EXPECT_EQ(last.rfind("report failed [" + a + "] [" + b + "] [", 0), 0u) << last;
    const auto at = last.find(message);
    EXPECT_NE(at, std::string::npos) << last;
    EXPECT_NE(last.find(".env", at == std::string::npos ? 0 : at + message.size()), std::string::npos) << last;
    EXPECT_EQ(readFile(repo + "/.env"), "SECRET=the operator's\n");
    EXPECT_EQ(headOf(repo), a);
    EXPECT_NE(record().find("\nwork none\n"), std::string::npos) << record();
  }
}

}  // namespace
}  // namespace kavro
