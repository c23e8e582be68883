// The built worker against checkouts whose local state is not what git alone
// would leave: a directory git may not write in, a locale that translates
// git's messages, an operator's lock, an index a root git rewrote, a file
// edited by hand, a checkout made by hand after a failed clone, and local
// files beside a checkout cut short by a kill. Whatever happens, "synced" is
// only said of a complete tree, and no file of the operator's is lost.
#include <gtest/gtest.h>

#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/signatures.h"
#include "tests/support/git_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_e2e.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

using testing::GitOrigin;
using testing::readFile;
using testing::sh;
using testing::writeDesired;

using Env = std::map<std::string, std::optional<std::string>>;

// One "report" event taken apart: "report <status> [<current>] [<desired>] [<error>]".
struct Report {
  std::string status;
  std::string current;
  std::string desired;
  std::string error;
};

Report parseReport(const std::string& e) {
  Report r;
  if (e.rfind("report ", 0) != 0) return r;
  const auto sp = e.find(' ', 7);
  r.status = e.substr(7, sp - 7);
  const auto curEnd = e.find("] [", sp);
  const auto desEnd = e.find("] [", curEnd + 3);
  if (sp == std::string::npos || curEnd == std::string::npos || desEnd == std::string::npos || e.back() != ']') {
    r.status = "unparsed: " + e;
    return r;
  }
  r.current = e.substr(sp + 2, curEnd - sp - 2);
  r.desired = e.substr(curEnd + 3, desEnd - curEnd - 3);
  r.error = e.substr(desEnd + 3, e.size() - desEnd - 4);
  return r;
}

// Appends a line to a file, as an operator's editor would.
void appendLine(const std::string& path, const std::string& line) { std::ofstream(path, std::ios::app) << line << "\n"; }

class LocalStateE2E : public testing::WorkerE2E {
 public:
  void SetUp() override {
    WorkerE2E::SetUp();
    state = tmp / "desired.json";
  }

  // The last report of the events from the `from`-th on.
  Report lastReport(size_t from = 0) {
    const auto ev = events(from);
    for (auto it = ev.rbegin(); it != ev.rend(); ++it) {
      if (it->rfind("report ", 0) == 0) return parseReport(*it);
    }
    return {};
  }

  // The git commands among the events from the `from`-th on that change the
  // checkout or its repository.
  std::vector<std::string> changingCommands(size_t from) {
    std::vector<std::string> out;
    for (const auto& e : events(from)) {
      for (const char* c : {"git clone", "git remote", "git fetch", "git checkout", "git clean", "git reset"}) {
        if (e.rfind(c, 0) == 0) out.push_back(e);
      }
    }
    return out;
  }

  // Runs "once" cycles, at most `cycles`, until one reports "synced" at `want`; returns the last report.
  Report syncWithin(int cycles, const std::function<testing::ProcessResult()>& run, const std::string& want) {
    Report last;
    for (int i = 0; i < cycles; ++i) {
      const auto r = run();
      EXPECT_EQ(r.exitCode, 0) << r.err;
      last = lastReport();
      if (last.status == "synced" && last.current == want) break;
    }
    return last;
  }

  std::string git(const std::string& args) { return sh("git -C " + repo + " " + args); }
  std::string head() {
    std::string out = git("rev-parse HEAD");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The record the worker keeps beside the checkout.
  std::string record() const { return readFile(tmp / "workspace/projects/p1/.git/kavro-git"); }

  std::string state;
};

// A commit on the origin's main that writes `files` (path: contents), made in
// a fresh clone at `work`; returns the commit's id.
std::string commitFiles(const std::string& bare, const std::string& work, const std::map<std::string, std::string>& files,
                        const std::string& message) {
  const std::string g = testing::gitCmd();
  sh(g + " clone -q " + bare + " " + work + " 2>&1");
  for (const auto& [path, contents] : files) {
    fs::create_directories(fs::path(work + "/" + path).parent_path());
    std::ofstream(work + "/" + path) << contents;
  }
  sh(g + " -C " + work + " add -A && " + g + " -C " + work + " commit -qm '" + message + "' && " + g + " -C " + work +
     " push -q origin HEAD:main 2>&1");
  std::string id = sh(g + " -C " + bare + " rev-parse main");
  return id.substr(0, id.find('\n'));
}

// git writes every file it can and exits 0 when one cannot be created: a
// directory of root's in the checkout of a worker that runs as nobody. The
// worker says "failed", naming the file, cycle after cycle, never "synced";
// once the directory is the worker's, the next cycle completes the tree.
TEST_F(LocalStateE2E, FileGitCouldNotWriteFailsTheCycleUntilItCanBeWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the worker as another user";
  ASSERT_NO_FATAL_FAILURE(workspaceForNobody());
  const std::string first = origin->head();
  writeDesired(state, origin->bare(), first);
  const std::string url = startService({"--state", state});
  auto runAsNobody = [&] {
    return testing::runProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                testing::kWorker, "--server", url, "--once"},
                               workerEnv({{"PATH", "/usr/bin:/bin"}}));
  };
  ASSERT_EQ(runAsNobody().err, "");
  ASSERT_EQ(events().back(), "report synced [" + first + "] [" + first + "] []");

  // Root makes a directory in the checkout; the next commit puts a file in it.
  const std::string dir = repo + "/d";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  const std::string second = commitFiles(origin->bare(), tmp / "author", {{"d/new.txt", "new\n"}}, "d/new.txt");
  writeDesired(state, origin->bare(), second);
  ASSERT_NE(testing::runProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/test",
                                 "-w", dir},
                                workerEnv())
                .exitCode,
            0)
      << "nobody may not write in root's directory";

  const std::string incomplete = "checkout of " + second + " is incomplete: ";
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle) + " with the directory root's");
    const size_t before = events().size();
    const auto r = runAsNobody();
    EXPECT_EQ(r.exitCode, 0);
    const Report rep = lastReport(before);
    EXPECT_EQ(rep.status, "failed") << readFile(log());
    EXPECT_EQ(rep.desired, second);
    EXPECT_EQ(rep.error.rfind(incomplete, 0), 0u) << rep.error;
    EXPECT_NE(rep.error.find("d/new.txt"), std::string::npos) << rep.error;
    EXPECT_FALSE(fs::exists(dir + "/new.txt"));
  }
  const auto all = events();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [&](const std::string& e) { return e.rfind("report synced [" + second, 0) == 0; }),
            0)
      << "never \"synced\" while d/new.txt is missing";

  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  const size_t before = events().size();
  EXPECT_EQ(runAsNobody().exitCode, 0);
  EXPECT_EQ(events(before).back(), "report synced [" + second + "] [" + second + "] []") << readFile(log());
  EXPECT_EQ(readFile(dir + "/new.txt"), "new\n");
  // Looked at as root, without writing the index.
  const std::string look = "git --no-optional-locks -c safe.directory='*' -C " + repo + " ";
  EXPECT_EQ(sh(look + "rev-parse HEAD"), second + "\n");
  EXPECT_EQ(sh(look + "status --porcelain"), "");
  EXPECT_EQ(sh(look + "diff --name-only " + second), "");
}

// Commits whose checkout can never finish: a path no file system here can
// create (a name longer than 255 bytes; git writes every other file and
// exits 0), and a file under a filter that the worker's git configuration
// makes write something new each time. The tree check fails cycle after
// cycle, however often the checkout is repaired. Once the service names
// another commit (a fix on top of it, or the commit before it again), that
// commit is what the next cycle checks out, from the half-written tree, and
// the operator's untracked file stays. The same when the bad commit is the
// first one the checkout ever had.
TEST_F(LocalStateE2E, CommitThatCanNeverBeWrittenGivesWayToTheNextDesiredCommit) {
  const std::string g = testing::gitCmd();
  const std::string longName = "d/" + std::string(300, 'x');
  struct Bad {
    const char* name;
    std::string make;   // in a clone of the origin: changes README and more, staged
    std::string fix;    // on top of it: takes the "more" back, staged
    std::string named;  // the path the failure names
  };
  const Bad bads[] = {
      {"a name too long", "echo bad > README && blob=$(echo long | " + g + " hash-object -w --stdin) && " + g +
                              " update-index --add --cacheinfo 100644,$blob," + longName + " && " + g + " add README",
       g + " rm -q --cached " + longName, longName},
      {"a filter that writes something new each time",
       "echo bad > README && echo 'README filter=stamp' > .gitattributes && " + g + " add README .gitattributes",
       g + " rm -q .gitattributes", "README"},
  };
  // The worker's own git configuration (its HOME's) has the filter; the tests' git has none.
  std::ofstream(tmp / "home/.gitconfig")
      << "[filter \"stamp\"]\n\tsmudge = \"cat; date +%s%N\"\n\tclean = cat\n";
  struct Flow {
    const char* name;
    bool firstCheckout;  // the bad commit is the first the checkout gets, else one after the origin's first
    bool rollback;       // the service names the commit before the bad one again, else a fix on top of it
  };
  const Flow flows[] = {{"a fix on top of the bad commit", false, false},
                        {"back to the commit before", false, true},
                        {"a fix after a first checkout of the bad commit", true, false}};
  writeDesired(state, origin->bare(), "");
  const std::string url = startService({"--state", state});
  for (const Bad& b : bads) {
    for (const Flow& c : flows) {
      SCOPED_TRACE(std::string(b.name) + ", " + c.name);
      testing::TempDir dir;
      origin = std::make_unique<GitOrigin>(dir.path());
      repo = dir.path() + "/workspace/projects/p1";
      const std::string first = origin->head();
      auto once = [&] { return runOnce(url, {{"WORKSPACE", dir.path() + "/workspace"}}); };
      if (!c.firstCheckout) {
        writeDesired(state, origin->bare(), first);
        ASSERT_EQ(once().exitCode, 0);
        ASSERT_EQ(lastReport().status, "synced") << readFile(log());
        std::ofstream(repo + "/notes.local") << "operator's notes\n";
      }

      const std::string work = dir.path() + "/author";
      sh(g + " clone -q " + origin->bare() + " " + work + " 2>&1 && cd " + work + " && " + b.make + " && " + g +
         " commit -qm bad && " + g + " push -q origin HEAD:main 2>&1");
      const std::string bad = origin->head();
      writeDesired(state, origin->bare(), bad);
      for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle) + " at the bad commit");
        const size_t before = events().size();
        ASSERT_EQ(once().exitCode, 0);
        const Report rep = lastReport(before);
        EXPECT_EQ(rep.status, "failed") << readFile(log());
        EXPECT_EQ(rep.error.rfind("checkout of " + bad + " is incomplete: ", 0), 0u) << rep.error;
        EXPECT_NE(rep.error.find(b.named), std::string::npos) << rep.error;
        if (c.firstCheckout && cycle == 0) std::ofstream(repo + "/notes.local") << "operator's notes\n";
      }

      std::string next = first;
      if (!c.rollback) {
        sh("cd " + work + " && " + b.fix + " && echo fixed > README && echo new > c.txt && " + g + " add README c.txt && " +
           g + " commit -qm fix && " + g + " push -q origin HEAD:main 2>&1");
        next = origin->head();
      }
      writeDesired(state, origin->bare(), next);
      const size_t before = events().size();
      ASSERT_EQ(once().exitCode, 0);
      EXPECT_EQ(events(before).back(), "report synced [" + next + "] [" + next + "] []") << readFile(log());
      EXPECT_EQ(head(), next);
      EXPECT_EQ(git("symbolic-ref -q HEAD || echo detached"), "detached\n");
      EXPECT_EQ(git("status --porcelain"), "?? notes.local\n");
      EXPECT_EQ(git("diff --name-only " + next), "");
      EXPECT_EQ(readFile(repo + "/README"), c.rollback ? "one\n" : "fixed\n");
      EXPECT_EQ(fs::exists(repo + "/c.txt"), !c.rollback);
      EXPECT_FALSE(fs::exists(repo + "/d"));
      EXPECT_FALSE(fs::exists(repo + "/.gitattributes"));
      EXPECT_EQ(readFile(repo + "/notes.local"), "operator's notes\n");
      // The next cycle is a steady one: nothing is left to repair.
      const size_t steady = events().size();
      ASSERT_EQ(once().exitCode, 0);
      EXPECT_EQ(events(steady), (std::vector<std::string>{"register starting", "desired", "git rev-parse HEAD",
                                                          "report synced [" + next + "] [" + next + "] []"}));
    }
  }
}

// The worker started in a German locale: git's messages come translated, and
// the outcomes are those of an English one. An unknown commit fails without
// leaving anything to repair (no later forced checkout, no file lost); a hand
// edit that the new commit changes is refused and kept; a valid commit syncs.
TEST_F(LocalStateE2E, OutcomesDoNotDependOnTheLocale) {
  struct Locale {
    const char* name;
    Env env;
    std::string spoken;  // how git's message for an unknown revision begins in this locale
  };
  const Locale locales[] = {
      {"English", {{"LANG", "C.UTF-8"}, {"LANGUAGE", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}},
       "fatal: "},
      {"German", {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "de"}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}},
       "Schwerwiegend: "},
  };
  const std::string unknown = "0123456789abcdef0123456789abcdef01234567";
  // The reports' texts in the first locale, which every other one must repeat.
  std::map<std::string, std::string> firstTexts;
  for (const auto& loc : locales) {
    SCOPED_TRACE(loc.name);
    service.reset();
    fs::remove_all(tmp / "workspace");
    fs::remove(log());
    GitOrigin o(tmp / loc.name, 2);  // README and tree/d0/f0.txt, tree/d1/f1.txt
    const std::string first = o.head();
    writeDesired(state, o.bare(), first);
    const std::string url = startService({"--state", state});
    auto cycle = [&] { return runOnce(url, loc.env); };
    ASSERT_EQ(cycle().exitCode, 0);
    ASSERT_EQ(events().back(), "report synced [" + first + "] [" + first + "] []");

    // The premise: git, run as the worker would run it, speaks this locale.
    const auto spoken = testing::runProcess({"/usr/bin/git", "-C", repo, "checkout", "--detach", unknown},
                                            workerEnv(loc.env));
    ASSERT_NE(spoken.exitCode, 0);
    ASSERT_EQ((spoken.out + spoken.err).rfind(loc.spoken, 0), 0u)
        << spoken.out << spoken.err << "(scripts/setup.sh generates the locale de_DE.UTF-8)";

    // The operator's files: one untracked, one hand edit outside the paths that change.
    std::ofstream(repo + "/notes.txt") << "operator's notes\n";
    appendLine(repo + "/tree/d0/f0.txt", "edited by hand");
    const std::string edited = readFile(repo + "/tree/d0/f0.txt");
    auto expectOperatorFilesKept = [&] {
      EXPECT_EQ(readFile(repo + "/notes.txt"), "operator's notes\n");
      EXPECT_TRUE(readFile(repo + "/tree/d0/f0.txt") == edited) << "the hand edit to tree/d0/f0.txt is lost";
    };
    // Compared without what differs from row to row: the origin and its commits.
    std::string second;
    auto expectText = [&](const std::string& step, std::string text) {
      const std::pair<std::string, std::string> swaps[] = {{o.bare(), "<origin>"}, {first, "<first>"}, {second, "<second>"}};
      for (const auto& [from, to] : swaps) {
        for (auto at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at)) {
          text.replace(at, from.size(), to);
        }
      }
      if (!firstTexts.count(step)) {
        firstTexts[step] = text;
      } else {
        EXPECT_EQ(text, firstTexts[step]) << step << ": the report reads as in " << locales[0].name;
      }
    };

    writeDesired(state, o.bare(), unknown);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE("unknown commit, cycle " + std::to_string(i));
      const size_t before = events().size();
      ASSERT_EQ(cycle().exitCode, 0);
      const Report rep = lastReport(before);
      EXPECT_EQ(rep.status, "failed");
      EXPECT_EQ(rep.current, first);
      EXPECT_EQ(rep.desired, unknown);
      EXPECT_NE(rep.error.find(unknown), std::string::npos) << rep.error;
      expectText("unknown commit", rep.error);
      for (const auto& e : changingCommands(before)) {
        EXPECT_EQ(e.find("--force"), std::string::npos) << e;
        EXPECT_NE(e.rfind("git clean", 0), 0u) << e;
      }
      EXPECT_EQ(head(), first);
      expectOperatorFilesKept();
    }

    // A hand edit in the way of the next commit, which changes README.
    appendLine(repo + "/README", "README edited by hand");
    const std::string readme = readFile(repo + "/README");
    second = o.commit("second");
    writeDesired(state, o.bare(), second);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE("hand edit in the way, cycle " + std::to_string(i));
      const size_t before = events().size();
      ASSERT_EQ(cycle().exitCode, 0);
      const Report rep = lastReport(before);
      EXPECT_EQ(rep.status, "failed");
      EXPECT_EQ(rep.desired, second);
      EXPECT_NE(rep.error.find("Your local changes to the following files would be overwritten by checkout"),
                std::string::npos)
          << rep.error;
      EXPECT_NE(rep.error.find("README"), std::string::npos) << rep.error;
      expectText("hand edit", rep.error);
      for (const auto& e : changingCommands(before)) EXPECT_EQ(e.find("--force"), std::string::npos) << e;
      EXPECT_EQ(readFile(repo + "/README"), readme);
      EXPECT_EQ(head(), first);
      expectOperatorFilesKept();
    }

    // The operator takes the README edit back: the commit syncs, the other files stay.
    git("checkout -q -- README");
    const size_t before = events().size();
    ASSERT_EQ(cycle().exitCode, 0);
    EXPECT_EQ(events(before).back(), "report synced [" + second + "] [" + second + "] []");
    EXPECT_EQ(head(), second);
    EXPECT_EQ(git("status --porcelain"), " M tree/d0/f0.txt\n?? notes.txt\n");
    expectOperatorFilesKept();
  }
}

// An operator's "git commit" takes .git/index.lock while the worker fetches
// (it waits in the editor): the lock is named, never removed, no checkout
// runs, and no file is lost; once the operator is done, the cycle syncs.
TEST_F(LocalStateE2E, IndexLockTakenDuringTheFetchIsReportedAndLeftAlone) {
  GitOrigin o(tmp / "two", 2);
  const std::string first = o.head();
  writeDesired(state, o.bare(), first);
  const std::string url = startService({"--state", state});
  ASSERT_EQ(runOnce(url).exitCode, 0);
  ASSERT_EQ(events().back(), "report synced [" + first + "] [" + first + "] []");

  std::ofstream(repo + "/notes.txt") << "operator's notes\n";
  appendLine(repo + "/tree/d0/f0.txt", "edited by hand");
  const std::string edited = readFile(repo + "/tree/d0/f0.txt");
  const std::string second = o.commit("second");  // changes README only
  writeDesired(state, o.bare(), second);

  // While the marker exists, the next fetch takes the lock as it starts.
  const std::string lock = repo + "/.git/index.lock";
  const std::string marker = tmp / "take-lock";
  std::ofstream(tmp / "bin/git") << "#!/bin/sh\nprintf 'git %s\\n' \"$*\" >> " << log() << "\n"
                                 << "case \" $* \" in *' fetch '*) [ -e " << marker << " ] && rm -f " << marker
                                 << " && : > " << lock << " ;; esac\n"
                                 << "exec /usr/bin/git \"$@\"\n";
  std::ofstream(marker).close();

  const std::string text =
      "checkout is locked: " + lock + " was not left by this worker; remove it once no git works there";
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle == 0 ? "the lock appears during the fetch" : "the lock is still there");
    const size_t before = events().size();
    const auto r = runOnce(url);
    EXPECT_EQ(r.exitCode, 0);
    if (cycle == 0) {
      ASSERT_FALSE(fs::exists(marker)) << "the fetch ran and took the lock";
    }
    EXPECT_EQ(r.err, "sync failed: " + text + "\n");
    EXPECT_EQ(events(before).back(), "report failed [" + first + "] [" + second + "] [" + text + "]");
    for (const auto& e : changingCommands(before)) EXPECT_NE(e.rfind("git checkout", 0), 0u) << e;
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_EQ(head(), first);
    EXPECT_EQ(readFile(repo + "/notes.txt"), "operator's notes\n");
    EXPECT_TRUE(readFile(repo + "/tree/d0/f0.txt") == edited) << "the hand edit to tree/d0/f0.txt is lost";
  }

  fs::remove(lock);
  const size_t before = events().size();
  ASSERT_EQ(runOnce(url).exitCode, 0);
  EXPECT_EQ(events(before).back(), "report synced [" + second + "] [" + second + "] []");
  EXPECT_EQ(head(), second);
  EXPECT_EQ(readFile(repo + "/notes.txt"), "operator's notes\n");
  EXPECT_TRUE(readFile(repo + "/tree/d0/f0.txt") == edited) << "the hand edit to tree/d0/f0.txt is lost";
  EXPECT_EQ(git("status --porcelain"), " M tree/d0/f0.txt\n?? notes.txt\n");
}

// A clone refused by the server (a wrong token) leaves nothing to repair: the
// checkout an operator then makes by hand in the directory is the worker's to
// sync, and the operator's untracked file stays.
TEST_F(LocalStateE2E, CheckoutMadeByHandAfterAFailedCloneIsSyncedNotRemoved) {
  const std::string token = "local-T0ken-secret";
  testing::GitHttpServer server(tmp.path(), {.host = "127.0.0.1", .tls = true, .password = token});
  const std::string gitURL = server.url() + "/origin.git";
  const std::string first = origin->head();
  writeDesired(state, gitURL, first);
  const std::string url = startService({"--state", state});
  auto cycle = [&](const std::string& withToken) {
    return runOnce(url, {{"KAVRO_GITEA_TOKEN", withToken}, {"GIT_SSL_CAINFO", server.caFile()}});
  };

  const auto refused = cycle("wrong-token");
  EXPECT_EQ(refused.exitCode, 0);
  const Report rep = lastReport();
  EXPECT_EQ(rep.status, "failed") << readFile(log());
  EXPECT_EQ(rep.current, "");
  EXPECT_EQ(rep.desired, first);
  ASSERT_NE(rep.error.find("Authentication failed"), std::string::npos) << rep.error;
  EXPECT_NE(server.accessLog().find(" 401 "), std::string::npos) << server.accessLog();
  // A clone that failed by itself is not unfinished work: git removed what
  // it made, and with no repository there is no record.
  EXPECT_FALSE(fs::exists(repo + "/.kavro-git-clone"));
  EXPECT_FALSE(fs::exists(repo + "/.git"));

  // The operator clones the repository into the checkout directory, and keeps a file there.
  const std::string g = testing::gitCmd();
  sh(g + " clone -q " + origin->bare() + " " + (tmp / "by-hand") + " 2>&1 && mkdir -p " + repo + " && cp -a " +
     (tmp / "by-hand") + "/. " + repo + "/");
  std::ofstream(repo + "/operator.txt") << "kept by the operator\n";
  const std::string second = origin->commit("second");
  writeDesired(state, gitURL, second);

  const Report last = syncWithin(3, [&] { return cycle(token); }, second);
  EXPECT_EQ(last.status + " " + last.current + " " + last.error, "synced " + second + " ") << readFile(log());
  EXPECT_EQ(head(), second);
  EXPECT_EQ(readFile(repo + "/operator.txt"), "kept by the operator\n");
  EXPECT_EQ(git("status --porcelain"), "?? operator.txt\n");
}

using testing::RecoveryE2E;

// A checkout of a commit that rewrites most of a large tree, killed while git
// holds the index lock, beside an untracked file, an ignored one and a hand
// edit to a file the commit leaves alone. The repair completes the tree and
// keeps all three.
TEST_F(RecoveryE2E, RepairAfterAKilledCheckoutKeepsTheOperatorsFiles) {
  // The big origin ignores "*.local" (committed in its own clone, where rewriteTree works too).
  const std::string g = testing::gitCmd();
  testing::sh("cd " + (tmp / "big/origin-work") + " && echo '*.local' > .gitignore && " + g + " add .gitignore && " + g +
              " commit -qm ignore && " + g + " push -q " + big->bare() + " main 2>&1");
  const std::string first = big->head();
  desire(first);
  const std::string url = startService({"--state", state});
  ASSERT_EQ(runOnce(url).exitCode, 0);
  ASSERT_EQ(events().back(), "report synced [" + first + "] [" + first + "] []");

  std::ofstream(repo + "/notes.txt") << "operator's notes\n";
  std::ofstream(repo + "/settings.local") << "ignored settings\n";
  appendLine(repo + "/README", "edited by hand");
  const std::string readme = readFile(repo + "/README");
  ASSERT_EQ(testing::sh("git -C " + repo + " status --porcelain --ignored"),
            " M README\n?? notes.txt\n!! settings.local\n");

  const std::string second = big->rewriteTree("every file changes");
  ASSERT_EQ(testing::sh(testing::gitCmd() + " -C " + big->bare() + " diff --name-only " + first + " " + second +
                        " -- README .gitignore"),
            "");
  desire(second);
  slowCheckout();
  killWhen(url, [&] { return lockExists(); });
  ASSERT_TRUE(lockExists()) << "git's lock is left behind by the kill";
  gitShim();

  std::string last;
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_EQ(runOnce(url).exitCode, 0);
    last = events().back();
    if (last == "report synced [" + second + "] [" + second + "] []") break;
  }
  EXPECT_EQ(last, "report synced [" + second + "] [" + second + "] []") << readFile(log());
  EXPECT_EQ(testing::sh("git -C " + repo + " rev-parse HEAD"), second + "\n");
  EXPECT_EQ(testing::sh("git -C " + repo + " symbolic-ref -q HEAD || echo detached"), "detached\n");
  EXPECT_EQ(testing::sh("git -C " + repo + " diff --name-only " + second), "README\n");
  EXPECT_EQ(readFile(repo + "/README"), readme);
  EXPECT_EQ(readFile(repo + "/notes.txt"), "operator's notes\n");
  EXPECT_EQ(readFile(repo + "/settings.local"), "ignored settings\n");
  EXPECT_EQ(testing::sh("git -C " + repo + " status --porcelain --ignored"),
            " M README\n?? notes.txt\n!! settings.local\n");
  EXPECT_EQ(gitLocks(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kavro

namespace kavro {
namespace {

using namespace std::chrono_literals;

// What a cycle may not change in a checkout it refuses: HEAD, the index and
// every file of the tree (its path, mode and contents).
std::string checkoutState(const std::string& repo) {
  return sh("cd " + repo + " && cat .git/HEAD && sha1sum .git/index && find . -path ./.git -prune -o -printf '%p %M\\n' | "
            "sort && find . -path ./.git -prune -o -type f -print0 | sort -z | xargs -0 sha1sum");
}

// A record in the checkout's git directory, or a lock on the checkout, that
// is not the worker's own: a record planted by another user in a shared
// sticky git directory (naming a clone to "repair", or forging the mark of a
// verified commit), a record with a second name, the checkout locked by
// another user's process and locked from another PID namespace. Each cycle is refused with a text that says what is wrong,
// runs no git at all, and leaves HEAD, the index and every file as they were.
TEST_F(LocalStateE2E, RecordOrLockThatIsNotTheWorkersOwnIsRefusedAndNothingChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  GitOrigin o(tmp / "two", 2);  // README and tree/d0/f0.txt, tree/d1/f1.txt
  const std::string first = o.head();
  const std::string second = o.commit("second");  // changes README only
  writeDesired(state, o.bare(), first);
  const std::string url = startService({"--state", state});
  ASSERT_EQ(runOnce(url).exitCode, 0);
  ASSERT_EQ(events().back(), "report synced [" + first + "] [" + first + "] []");
  std::ofstream(repo + "/notes.txt") << "operator's notes\n";
  appendLine(repo + "/tree/d0/f0.txt", "edited by hand");

  // The checkout's git directory is shared: every user may write there, as in /tmp.
  const std::string gitDir = repo + "/.git";
  for (const std::string& d : {tmp.path(), tmp / "workspace", tmp / "workspace/projects", repo}) {
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec | fs::perms::others_read);
  }
  fs::permissions(gitDir, fs::perms::all | fs::perms::sticky_bit);
  const std::string record = gitDir + "/kavro-git";
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto plantAsNobody = [&](const std::string& text) {
    fs::remove(record);
    std::ofstream(tmp / "planted") << text;
    std::vector<std::string> argv = asNobody;
    argv.insert(argv.end(), {"cp", tmp / "planted", record});
    const auto r = testing::runProcess(argv, testing::environWith({}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
  };

  // The signature check is on for one case; an unsigned HEAD fails it.
  testing::SigningKeys keys(tmp / "keys");
  git::Trust trust;
  trust.allowedSigners = keys.allowedSigners();
  const Env signedOnly = {{"KAVRO_ALLOWED_SIGNERS", keys.allowedSigners()}};
  {
    const size_t before = events().size();
    ASSERT_EQ(runOnce(url, signedOnly).exitCode, 0);
    ASSERT_EQ(lastReport(before).status, "failed") << "the premise: " << first << " is not signed";
  }

  const std::string refused = "checkout " + repo + " is refused: its record " + record + " ";
  const std::string untouched = "; the worker does not trust it and has touched nothing: remove it";
  const std::string byNobody = "is owned by user 65534, not by this worker's user 0" + untouched +
                               ", and keep the checkout where no other user can write";
  auto inUse = [&](const std::string& holder) {
    return "checkout " + repo + " is in use: " + repo + " is locked by " + holder +
           "; this worker takes it over once that process ends";
  };
  // A shell that opens the checkout directory and has flock(1) lock its
  // descriptor, then becomes `sleep`: the process that took the lock is gone,
  // its holder stays.
  std::unique_ptr<testing::BackgroundProcess> holder;
  auto lockedBy = [&](std::vector<std::string> argv) {
    fs::remove(tmp / "holder.out");
    argv.insert(argv.end(), {"sh", "-c", "exec 3<\"$0\" && flock --shared -n 3 && echo locked && exec sleep 60", repo});
    holder = std::make_unique<testing::BackgroundProcess>(argv, testing::environWith({}), tmp / "holder.out",
                                                          tmp / "holder.err");
    // Named as what it is once the shell has become the sleep.
    ASSERT_TRUE(testing::eventually([&] {
      return testing::readFile(tmp / "holder.out") == "locked\n" &&
             testing::readFile("/proc/" + std::to_string(holder->pid()) + "/comm") == "sleep\n";
    }, 10s))
        << testing::readFile(tmp / "holder.err");
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string desired;
    std::function<std::string()> text;  // read once the case is made
    Env env = {};
    std::vector<std::string> prefix = {};  // what the worker runs under
  };
  const Case cases[] = {
      {"another user's record, naming a clone to repair",
       [&] { plantAsNobody("kavro-git record 1\npid 1\nwork clone\n"); }, second,
       [&] { return refused + byNobody; }},
      {"another user's record, forging the verified mark of an unsigned HEAD",
       [&] { plantAsNobody("kavro-git record 1\npid 1\nwork none\nverified " + git::verifiedMark(first, trust) + "\n"); },
       first, [&] { return refused + byNobody; }, signedOnly},
      {"the worker's record with a second name",
       [&] { fs::create_hard_link(record, tmp / "second-name"); }, second,
       [&] { return refused + "has 2 hard links" + untouched; }},
      // Any user who may open the checkout directory may lock it: the holder is named.
      {"the checkout locked by another user",
       [&] { lockedBy(asNobody); },
       second, [&] { return inUse("process " + std::to_string(holder->pid()) + " (sleep)"); }},
      {"the checkout locked from another PID namespace",
       [&] { lockedBy({}); }, second,
       [&] { return inUse("a process this worker cannot see (another user's, or in another PID namespace)"); }, {},
       {"unshare", "--pid", "--fork", "--mount-proc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A root without a mount namespace of its own (a chroot) cannot make one
    // with a /proc of its own: that case then cannot be made here.
    if (!c.prefix.empty()) {
      std::vector<std::string> probe = c.prefix;
      probe.push_back("/bin/true");
      if (const auto p = testing::runProcess(probe, testing::environWith({})); p.exitCode != 0) {
        std::cout << "[ SKIPPED  ] " << c.name << ": " << p.err;
        continue;
      }
    }
    // The worker's own record, as its last cycle left it.
    fs::remove(record);
    fs::remove(tmp / "second-name");
    writeDesired(state, o.bare(), first);
    ASSERT_EQ(runOnce(url).exitCode, 0);
    ASSERT_EQ(events().back(), "report synced [" + first + "] [" + first + "] []");
    const std::string before = checkoutState(repo);

    ASSERT_NO_FATAL_FAILURE(c.make());
    const std::string planted = testing::readFile(record);
    writeDesired(state, o.bare(), c.desired);
    const size_t from = events().size();
    std::vector<std::string> argv = c.prefix;
    argv.insert(argv.end(), {testing::kWorker, "--server", url, "--once"});
    const auto r = testing::runProcess(argv, workerEnv(c.env));
    EXPECT_EQ(r.exitCode, 0);
    const std::string text = c.text();
    EXPECT_EQ(r.err, "sync failed: " + text + "\n");
    EXPECT_EQ(events(from), (std::vector<std::string>{"register starting", "desired", "report failed [] [" + c.desired + "] [" + text + "]"}))
        << "no git runs";
    EXPECT_EQ(checkoutState(repo), before);
    EXPECT_EQ(head(), first);
    EXPECT_EQ(testing::readFile(record), planted) << "the record is neither rewritten nor repaired";
    EXPECT_FALSE(fs::exists(repo + "/.kavro-git-clone"));
    holder.reset();
  }
}

}  // namespace
}  // namespace kavro

namespace kavro {
namespace {

using testing::kWorker;
using testing::WorkerE2E;

TEST_F(WorkerE2E, IndexRewrittenByARootGitDoesNotStopTheWorker) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the worker as another user";
  ASSERT_NO_FATAL_FAILURE(workspaceForNobody());
  const std::string state = tmp / "desired.json";
  const std::string first = origin->head();
  writeDesired(state, origin->bare(), first);
  const std::string url = startService({"--state", state});
  auto runAsNobody = [&] {
    return testing::runProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kWorker,
                                "--server", url, "--once"},
                               workerEnv({{"PATH", "/usr/bin:/bin"}}));
  };
  auto indexOwner = [&] {
    struct stat st{};
    ::stat((repo + "/.git/index").c_str(), &st);
    return st.st_uid;
  };
  const auto cloned = runAsNobody();
  ASSERT_EQ(cloned.err, "");
  ASSERT_EQ(events().back(), "report synced [" + first + "] [" + first + "] []");

  // An operator looks with a plain "git status" as root, after the stat data has aged.
  std::this_thread::sleep_for(1100ms);
  fs::last_write_time(repo + "/README", fs::file_time_type::clock::now());
  testing::sh("git -c safe.directory='*' -C " + repo + " status >/dev/null");
  ASSERT_EQ(indexOwner(), 0u) << "a root git rewrites the index as root";

  const std::string second = origin->commit("second");
  writeDesired(state, origin->bare(), second);
  const auto moved = runAsNobody();
  EXPECT_EQ(moved.err, "");
  EXPECT_EQ(events().back(), "report synced [" + second + "] [" + second + "] []");
  EXPECT_EQ(indexOwner(), kNobody);

  // The safe way to look, as the README gives it, leaves the index alone.
  std::this_thread::sleep_for(1100ms);
  fs::last_write_time(repo + "/README", fs::file_time_type::clock::now());
  EXPECT_EQ(testing::sh("git --no-optional-locks -c safe.directory=" + repo + " -C " + repo + " status --porcelain"), "");
  EXPECT_EQ(indexOwner(), kNobody);
}

// A tracked file edited by hand while the worker was not working on it: git
// refuses the checkout before writing anything, and the edit survives.
TEST_F(WorkerE2E, HandEditSurvivesAndIsReported) {
  const std::string state = tmp / "desired.json";
  auto desire = [&](const std::string& sha) {
    testing::writeFileAtomically(state, nlohmann::json{{"deployment", {{"git_sha", sha}, {"git_url", origin->bare()}}}}.dump());
  };
  const std::string first = origin->head();
  desire(first);
  const std::string url = startService({"--state", state});
  ASSERT_EQ(runOnce(url).exitCode, 0);
  std::ofstream(repo + "/README", std::ios::app) << "edited by hand\n";
  const std::string second = origin->commit("second");
  desire(second);
  for (int cycle = 0; cycle < 2; ++cycle) {
    const auto r = runOnce(url);
    EXPECT_NE(r.err.find("Your local changes to the following files would be overwritten by checkout"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(events().back().rfind("report failed [" + first + "] [" + second + "] [git checkout --detach "
                                    "--no-overwrite-ignore " + second + "^{commit} --: ",
                                    0),
              0u)
        << events().back();
    EXPECT_NE(testing::readFile(repo + "/README").find("edited by hand"), std::string::npos);
  }
}

// A git lock the worker did not leave is someone else's: while a process holds
// it open, and also when no holder can be seen (another user's git, a /proc
// the unit hides, or a git that died without the worker), it is reported and
// never removed, and the tree is not touched.
TEST_F(RecoveryE2E, LockThatIsNotTheWorkersOwnIsLeftAlone) {
  auto want = [&](const std::string& sha) {
    testing::writeFileAtomically(state, nlohmann::json{{"deployment", {{"git_sha", sha}, {"git_url", origin->bare()}}}}.dump());
  };
  const std::string first = origin->head();
  want(first);
  const std::string url = startService({"--state", state});
  ASSERT_EQ(runOnce(url).exitCode, 0);
  const std::string second = origin->commit("second");
  want(second);
  const std::string lock = repo + "/.git/index.lock";

  testing::FileHolder holder(lock, tmp.path());
  // Named as what it is once the shell has become the sleep.
  ASSERT_TRUE(holder.holding());
  auto r = runOnce(url);
  EXPECT_EQ(r.exitCode, 0);
  std::string text = "checkout is locked: " + lock + " is held open by process " + std::to_string(holder.pid()) +
                     " (sleep)";
  EXPECT_EQ(r.err, "sync failed: " + text + "\n");
  EXPECT_EQ(events().back(), "report failed [" + first + "] [" + second + "] [" + text + "]");
  EXPECT_TRUE(fs::exists(lock));
  holder.killGroup(SIGKILL);

  // The holder gone, or never visible: still not the worker's own leftover.
  for (int cycle = 0; cycle < 2; ++cycle) {
    r = runOnce(url);
    text = "checkout is locked: " + lock + " was not left by this worker; remove it once no git works there";
    EXPECT_EQ(r.err, "sync failed: " + text + "\n");
    EXPECT_EQ(events().back(), "report failed [" + first + "] [" + second + "] [" + text + "]");
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_EQ(testing::sh("git -C " + repo + " rev-parse HEAD"), first + "\n");
  }
  fs::remove(lock);
  ASSERT_EQ(runOnce(url).exitCode, 0);
  EXPECT_EQ(events().back(), "report synced [" + second + "] [" + second + "] []");
}

}  // namespace
}  // namespace kavro
