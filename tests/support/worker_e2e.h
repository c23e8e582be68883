// The built worker against the local control service: the fixture that the
// end-to-end tests share.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_http_server.h"
#include "tests/support/git_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kavro::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline const std::string kWorker = std::string(KAVRO_BINARY_DIR) + "/kavro-git";
inline const std::string kControl = std::string(KAVRO_BINARY_DIR) + "/kavro-control-local";

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// One line of the shared event log, reduced to what the tests compare: a
// request the control service received ("register starting", "desired",
// "report syncing <current> <desired> <error>") or a git command ("git <args>").
inline std::string event(const std::string& line) {
  if (line.rfind("git ", 0) == 0) return line;
  const auto sp = line.find(' ');
  const std::string kind = line.substr(0, sp);
  if (kind == "desired") return "desired";
  const auto brace = line.find('{');
  if (brace == std::string::npos) return line;
  const auto body = nlohmann::json::parse(line.substr(brace));
  if (kind == "register") return "register " + body["sync_status"].get<std::string>();
  return kind + " " + body["sync_status"].get<std::string>() + " [" + body["current_git_sha"].get<std::string>() +
         "] [" + body["desired_git_sha"].get<std::string>() + "] [" + body["sync_error"].get<std::string>() + "]";
}

// The git commands of a clone of `url` into the checkout `repo`.
inline std::vector<std::string> cloneCommands(const std::string& url, const std::string& repo) {
  return {"git clone --no-checkout " + url + " " + repo + "/.kavro-git-clone", "git update-ref -d HEAD"};
}

// The git command that reads the URLs of "origin" in a checkout that has one.
inline const std::string kOriginURLs = "git config --get-all remote.origin.url";

// The git command that asks whether commit `id` is in the checkout's objects.
inline std::string hasCommitCommand(const std::string& id) {
  return "git rev-list -n1 --no-walk --ignore-missing --end-of-options " + id + "^{commit} --";
}

// The git command that asks whether commit `id`, found in the checkout's
// objects, has all it needs there.
inline std::string wholeCommitCommand(const std::string& id) {
  return "git rev-list --objects --quiet --missing=allow-promisor --not --all --not --end-of-options " + id + " --";
}

// The git commands that move a checkout to commit `to` once "origin" is
// known: from the detached commit `from`, fetching first when `fetched` (the
// commit was not there), or, with `from` empty, from a fresh clone that
// brought the commit (whose HEAD names no commit, so it is asked for); then
// git's housekeeping.
inline std::vector<std::string> moveCommands(const std::string& from, const std::string& to,
                                             std::optional<bool> fetched = std::nullopt) {
  std::vector<std::string> out = {hasCommitCommand(to)};
  if (fetched.value_or(!from.empty())) {
    out.insert(out.end(), {"git fetch --prune origin", hasCommitCommand(to)});
  } else {
    out.push_back(wholeCommitCommand(to));
  }
  if (from.empty()) out.push_back("git rev-parse HEAD");
  const std::string base = from.empty() ? "4b825dc642cb6eb9a060e54bf8d69288fbee4904" : from;
  for (std::string c : {"git diff-tree -r -z --raw --no-renames " + base + " " + to + " --",
                        "git checkout --detach --no-overwrite-ignore " + to + "^{commit} --",
                        "git diff --raw -z --no-renames --no-ext-diff --ignore-submodules=all " + to +
                            "^{commit} --",
                        std::string("git maintenance run --auto")}) {
    out.push_back(std::move(c));
  }
  return out;
}

// The lists joined, in order.
inline std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class WorkerE2E : public ::testing::Test {
 public:
  void SetUp() override {
    ::umask(022);
    for (const char* d : {"bin", "home", "tmp"}) fs::create_directories(tmp / d);
    origin = std::make_unique<GitOrigin>(tmp.path());
    // Every git command the worker runs is appended to the service's own log, so
    // requests and commands stand in the order in which they happened.
    std::ofstream(tmp / "bin/git") << "#!/bin/sh\nprintf 'git %s\\n' \"$*\" >> " << log() << "\nexec /usr/bin/git \"$@\"\n";
    fs::permissions(tmp / "bin/git", fs::perms::owner_all);
    repo = tmp / "workspace/projects/p1";
  }

  std::string log() const { return tmp / "events.log"; }

  // The git in front of the real one logs each command; `before` runs first in it.
  void gitShim(const std::string& before = "") {
    std::ofstream(tmp / "bin/git") << "#!/bin/sh\nprintf 'git %s\\n' \"$*\" >> " << log() << "\n"
                                   << before << "exec /usr/bin/git \"$@\"\n";
  }

  // The lock of the ref a fetch into the checkout updates.
  std::string refLock() const { return repo + "/.git/refs/remotes/origin/main.lock"; }

  // The worker's fetch holds its update of "origin/main" for `seconds`, with
  // the ref's lock taken and the new id written into it: git is held at the
  // rename of the lock into place (a fetch runs no hook, so none can hold it).
  // `gitShim()` lets the next fetch run on.
  void holdRefUpdates(int seconds) {
    gitShim("[ \"$1\" = fetch ] && exec strace -f -o /dev/null -P " + refLock() +
            " -e trace=rename,renameat,renameat2 -e inject=rename,renameat,renameat2:delay_enter=" +
            std::to_string(seconds * 1000000) + " /usr/bin/git \"$@\"\n");
  }

  // The files among the checkout's objects that git names as its temporary
  // files and the keep files of its packs, each with its size (and a keep's text).
  std::vector<std::string> objectLeftovers() const {
    std::vector<std::string> out;
    std::error_code err;
    for (auto it = fs::recursive_directory_iterator(repo + "/.git/objects", err);
         !err && it != fs::recursive_directory_iterator(); it.increment(err)) {
      const std::string name = it->path().filename();
      const bool keep = it->path().extension() == ".keep";
      if (name.rfind("tmp_", 0) != 0 && !keep) continue;
      std::error_code sizeErr;
      out.push_back(it->path().string() + " (" + std::to_string(fs::file_size(it->path(), sizeErr)) + " bytes" +
                    (keep ? ": " + readFile(it->path()) : "") + ")");
    }
    return out;
  }

  // The workspace, HOME and TMPDIR made nobody's, for a worker that runs as
  // nobody, as the unit's dynamic user would; the origin stays root's,
  // trusted through HOME.
  static constexpr uid_t kNobody = 65534;
  void workspaceForNobody() {
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(tmp / "workspace");
    for (const char* d : {"workspace", "home", "tmp"}) ASSERT_EQ(::chown((tmp / d).c_str(), kNobody, kNobody), 0);
    std::ofstream(tmp / "home/.gitconfig") << "[safe]\n\tdirectory = " << origin->bare() << "\n";
  }

  // Starts the control service; returns its base URL.
  std::string startService(std::vector<std::string> args) {
    args.insert(args.begin(), {kControl, "--listen", loopbackHost() + ":0", "--api-key", "e2e-key"});
    service = std::make_unique<BackgroundProcess>(args, environWith({}), log(), tmp / "service.err");
    std::string url;
    EXPECT_TRUE(eventually([&] {
      for (const auto& l : logLines()) {
        if (l.rfind("listening on ", 0) == 0) url = l.substr(13);
      }
      return !url.empty();
    }, 10s)) << readFile(tmp / "service.err");
    return url;
  }

  std::vector<std::string> workerEnv(std::map<std::string, std::optional<std::string>> extra = {}) {
    std::map<std::string, std::optional<std::string>> env = {
        {"PATH", tmp / "bin:/usr/bin:/bin"}, {"HOME", tmp / "home"},           {"TMPDIR", tmp / "tmp"},
        {"GIT_CONFIG_NOSYSTEM", "1"},        {"KAVRO_API_KEY", "e2e-key"},     {"ZORVEL_TOKEN", std::nullopt},
        {"WORKER_PROJECT_ID", "p1"},         {"WORKER_PROFILE_ID", "web"},     {"WORKER_ID", "w1"},
        {"WORKSPACE", tmp / "workspace"},    {"PROJECT_REPO_DIR", std::nullopt}, {"PROJECT_GIT_URL", std::nullopt},
        {"KAVRO_GITEA_TOKEN", std::nullopt}, {"KAVRO_GITEA_USER", std::nullopt}, {"KAVRO_SERVER", std::nullopt},
        {"KAVRO_ALLOWED_SIGNERS", std::nullopt}, {"KAVRO_GPG_KEYRING", std::nullopt},
        {"KAVRO_METRICS_FILE", std::nullopt}, {"NOTIFY_SOCKET", std::nullopt}, {"WATCHDOG_USEC", std::nullopt},
        {"KAVRO_API_KEY_FILE", std::nullopt}, {"KAVRO_GITEA_TOKEN_FILE", std::nullopt},
        {"CREDENTIALS_DIRECTORY", std::nullopt},
    };
    for (auto& [k, v] : extra) env[k] = v;
    return environWith(env);
  }

  ProcessResult runOnce(const std::string& url, std::map<std::string, std::optional<std::string>> extra = {}) {
    return runProcess({kWorker, "--server", url, "--once"}, workerEnv(std::move(extra)));
  }

  // The log's lines that are whole: the service and the git wrapper append
  // to it while the test reads, and a line may be caught half written.
  std::vector<std::string> logLines() const {
    std::string text = readFile(log());
    text.erase(text.rfind('\n') + 1);
    return lines(text);
  }

  // The events after the service's "listening" line, from the `from`-th on.
  std::vector<std::string> events(size_t from = 0) {
    std::vector<std::string> out;
    for (const auto& l : logLines()) {
      if (l.rfind("listening on ", 0) != 0) out.push_back(event(l));
    }
    return std::vector<std::string>(out.begin() + static_cast<long>(std::min(from, out.size())), out.end());
  }

  TempDir tmp;
  std::unique_ptr<GitOrigin> origin;
  std::unique_ptr<BackgroundProcess> service;
  std::string repo;
};

// The state file the local service reads afresh for every request.
inline void writeDesired(const std::string& state, const std::string& gitURL, const std::string& sha) {
  nlohmann::json desired = {{"ok", true}, {"project", {{"git_url", gitURL}}}};
  if (!sha.empty()) desired["deployment"] = {{"git_sha", sha}, {"git_ref", "main"}};
  writeFileAtomically(state, desired.dump());
}

// A worker killed with its git in the middle of the work (SIGKILL to the whole
// process group, as systemd does), then started again, must reach "synced"
// with a clean working tree within three cycles.
class RecoveryE2E : public WorkerE2E {
 public:
  void SetUp() override {
    WorkerE2E::SetUp();
    big = std::make_unique<GitOrigin>(tmp / "big", 8000);
    state = tmp / "desired.json";
  }

  // The commit the service asks for, from `gitURL` (default: the big origin).
  void desire(const std::string& sha, const std::string& gitURL = "") {
    writeFileAtomically(state, nlohmann::json{{"ok", true},
                                           {"deployment",
                                            {{"git_sha", sha}, {"git_url", gitURL.empty() ? "file://" + big->bare() : gitURL}}}}
                                .dump());
  }

  // Starts the worker and kills it with every git it started once `moment` holds.
  void killWhen(const std::string& url, const std::function<bool()>& moment,
                std::map<std::string, std::optional<std::string>> extraEnv = {}) {
    BackgroundProcess worker({kWorker, "--server", url, "--poll-interval", "1h"},
                                      workerEnv(std::move(extraEnv)), tmp / "worker.out", tmp / "worker.err");
    const auto deadline = Clock::now() + 60s;
    bool hit = false;
    while (!(hit = moment()) && Clock::now() < deadline) std::this_thread::sleep_for(200us);
    worker.killTree();
    ASSERT_TRUE(hit) << "the moment to kill at never came";
  }

  bool lockExists() const { return fs::exists(repo + "/.git/index.lock"); }

  // Starts the service with the checkout synced at the big origin's head, then
  // moves the head on; returns the service's URL.
  std::string syncedThenMoved() {
    desire(big->head());
    const std::string url = startService({"--state", state});
    EXPECT_EQ(runOnce(url).exitCode, 0);
    desire(big->commit("second"));
    return url;
  }


  // Makes "git checkout" open each file 2 ms late (strace holds the call), so
  // that a checkout of a large tree holds the index lock for many seconds
  // while it writes: a kill once the lock is seen lands in the middle of the
  // checkout every time, where an unhurried one may have ended just before.
  // gitShim() puts the plain git back.
  void slowCheckout() {
    gitShim("[ \"$1\" = checkout ] && exec strace -f -o /dev/null -e trace=openat "
            "-e inject=openat:delay_enter=2000 /usr/bin/git \"$@\"\n");
  }

  // Every git lock file in the checkout's git directory.
  std::vector<std::string> gitLocks() const {
    std::vector<std::string> out;
    std::error_code err;
    for (auto it = fs::recursive_directory_iterator(repo + "/.git", err); !err && it != fs::recursive_directory_iterator();
         it.increment(err)) {
      if (it->path().extension() == ".lock") out.push_back(it->path());
    }
    return out;
  }

  // Runs "once" cycles until one reports "synced" at `want`; at most three.
  void expectRecovery(const std::string& url, const std::string& want) {
    std::string last;
    for (int cycle = 0; cycle < 3; ++cycle) {
      const auto r = runOnce(url);
      ASSERT_EQ(r.exitCode, 0);
      last = events().back();
      if (last == "report synced [" + want + "] [" + want + "] []") break;
    }
    EXPECT_EQ(last, "report synced [" + want + "] [" + want + "] []") << readFile(log());
    EXPECT_EQ(sh("git -C " + repo + " status --porcelain"), "");
    EXPECT_EQ(sh("git -C " + repo + " rev-parse HEAD"), want + "\n");
    EXPECT_EQ(sh("git -C " + repo + " symbolic-ref -q HEAD || echo detached"), "detached\n");
    EXPECT_EQ(gitLocks(), std::vector<std::string>{});
    EXPECT_EQ(objectLeftovers(), std::vector<std::string>{});
  }

  std::unique_ptr<GitOrigin> big;
  std::string state;
};

}  // namespace kavro::testing
