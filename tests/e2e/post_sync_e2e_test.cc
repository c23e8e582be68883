// The operator's post-sync command as the built worker runs it: once for each
// commit the checkout moves to, in the checkout, with the worker's environment
// less its secrets; bounded in time and output, retried while it fails, and
// run again after a kill rather than never.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/git_fixture.h"
#include "tests/support/notify_socket.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_e2e.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::Clock;
using testing::cloneCommands;
using testing::concat;
using testing::eventually;
using testing::hasCommitCommand;
using testing::kOriginURLs;
using testing::lines;
using testing::moveCommands;
using testing::readFile;
using testing::sh;
using Env = std::map<std::string, std::optional<std::string>>;
using Lines = std::vector<std::string>;

std::string chomp(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Whether process `pid` still runs (a zombie, which nobody may reap in a
// container without an init, runs no more).
bool running(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The pid a command wrote into `file`; 0 when there is none yet.
pid_t pidIn(const std::string& file) {
  const std::string text = chomp(readFile(file));
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

class PostSyncE2E : public testing::WorkerE2E {
 public:
  void SetUp() override {
    WorkerE2E::SetUp();
    state = tmp / "desired.json";
    command = tmp / "post-sync";
    runFile = tmp / "runs.log";
    remote = "file://" + origin->bare();
  }

  // Makes the post-sync command: a shell script that first logs its run, as
  // "post-sync <sha> [<previous>]" into the event log and with its argv, cwd
  // and environment into the run log, then runs `body`.
  void writeCommand(const std::string& body) {
    std::ofstream(command, std::ios::trunc)
        << "#!/bin/sh\n"
        << "printf 'post-sync %s [%s]\\n' \"$KAVRO_SHA\" \"$KAVRO_PREVIOUS_SHA\" >> " << log() << "\n"
        << "printf '%s argc=%s cwd=%s KAVRO_SHA=%s KAVRO_PREVIOUS_SHA=%s KAVRO_REPO_DIR=%s WORKER_PROJECT_ID=%s "
           "WORKER_ID=%s\\n' \"$0\" \"$#\" \"$(pwd -P)\" \"$KAVRO_SHA\" \"$KAVRO_PREVIOUS_SHA\" \"$KAVRO_REPO_DIR\" "
           "\"$WORKER_PROJECT_ID\" \"$WORKER_ID\" >> "
        << runFile << "\n"
        << body << "\n";
    fs::permissions(command, fs::perms::owner_all);
  }

  // The event-log line of a run for `sha`, moved to from `previous`.
  static std::string ran(const std::string& sha, const std::string& previous) {
    return "post-sync " + sha + " [" + previous + "]";
  }
  // The run-log line of the same run: the command as argv[0] and no
  // arguments, in the checkout's real path, which KAVRO_REPO_DIR names too.
  std::string runLine(const std::string& sha, const std::string& previous) const {
    const std::string dir = fs::weakly_canonical(repo);
    return command + " argc=0 cwd=" + dir + " KAVRO_SHA=" + sha + " KAVRO_PREVIOUS_SHA=" + previous +
           " KAVRO_REPO_DIR=" + dir + " WORKER_PROJECT_ID=p1 WORKER_ID=w1";
  }
  Lines runLog() const { return lines(readFile(runFile)); }
  // How many runs the run log holds for commit `sha`.
  long runsFor(const std::string& sha) const {
    const Lines all = runLog();
    return std::count_if(all.begin(), all.end(),
                         [&](const std::string& l) { return l.find(" KAVRO_SHA=" + sha + " ") != std::string::npos; });
  }

  void desire(const std::string& sha) {
    testing::writeDesired(state, remote, sha);
    if (!service) url = startService({"--state", state});
  }

  // `extra`, with the command set unless `extra` sets it.
  Env withCommand(Env extra = {}) {
    extra.emplace("KAVRO_POST_SYNC_COMMAND", command);
    return extra;
  }

  // One cycle of a new worker process with the command set; the events it caused.
  Lines cycle(Env extra = {}) {
    const size_t from = events().size();
    last = runOnce(url, withCommand(std::move(extra)));
    EXPECT_EQ(last.exitCode, 0) << last.err;
    return events(from);
  }

  // A worker running beside the test, cycling every `poll`.
  std::unique_ptr<BackgroundProcess> startWorker(const std::string& poll, Env extra = {}) {
    return std::make_unique<BackgroundProcess>(Lines{testing::kWorker, "--server", url, "--poll-interval", poll},
                                               workerEnv(withCommand(std::move(extra))), tmp / "worker.out",
                                               tmp / "worker.err");
  }

  // The record's line that keeps a pending run; empty when none is pending.
  std::string pendingLine() const {
    for (const auto& l : lines(readFile(tmp / "workspace/projects/p1/.git/kavro-git"))) {
      if (l.rfind("post-sync ", 0) == 0) return l;
    }
    return "";
  }

  // How many events equal `e`.
  long count(const std::string& e) {
    const auto ev = events();
    return std::count(ev.begin(), ev.end(), e);
  }

  // "report <status> [<current>] [<desired>] [<text>]" as the event log shows it.
  static std::string report(const std::string& status, const std::string& current, const std::string& desired,
                            const std::string& text = "") {
    return "report " + status + " [" + current + "] [" + desired + "] [" + text + "]";
  }
  static std::string synced(const std::string& sha) { return report("synced", sha, sha); }

  std::string state;
  std::string command;
  std::string runFile;  // the run log
  std::string remote;
  std::string url;
  testing::ProcessResult last;
  // What a command leaves running, should the worker not end it (mark the body with exportLine()).
  testing::StrayProcesses strays;
};

// One checkout through the cycles that matter, each a new worker process: the
// command runs after each move of the checkout (the first clone included,
// after the signature check when signatures are checked), as the last thing
// before "synced", and never in a steady cycle or for a refused commit.
TEST_F(PostSyncE2E, RunsOnceForEachCommitTheCheckoutMovesTo) {
  writeCommand("exit 0");
  fs::create_directories(tmp / "keys");
  const testing::SigningKeys keys(tmp / "keys");
  const Env trust = {{"KAVRO_ALLOWED_SIGNERS", keys.allowedSigners()}};
  // Commits made up front, each pushed only when its row comes, so that every
  // move to a new commit fetches it.
  const std::string work = tmp / "origin-work";
  auto commitUnpushed = [&](const std::string& message, const std::string& sign) {
    sh("cd " + work + " && echo '" + message + "' >> README && " + sign + " " + testing::gitCmd() +
       (sign.empty() ? " commit" : " commit -S") + " -qam '" + message + "'");
    return chomp(sh(testing::gitCmd() + " -C " + work + " rev-parse HEAD"));
  };
  const std::string a = origin->head();
  const std::string b = commitUnpushed("second", "");
  const std::string s = commitUnpushed("signed", keys.ssh(true));
  const std::string u = commitUnpushed("signed by another key", keys.ssh(false));
  const std::string x = "0123456789abcdef0123456789abcdef01234567";
  const std::string verifyS = "git -c gpg.ssh.allowedSignersFile=" + keys.allowedSigners() + " verify-commit " + s;
  const std::string verifyU = "git -c gpg.ssh.allowedSignersFile=" + keys.allowedSigners() + " verify-commit " + u;
  auto start = [](const std::string& from, const std::string& to) {
    return Lines{"register starting", "desired", "git rev-parse HEAD", report("syncing", from, to)};
  };
  auto push = [&](const std::string& id) {
    return testing::gitCmd() + " -C " + work + " push -q " + origin->bare() + " " + id + ":refs/heads/main 2>&1";
  };
  // HEAD on a branch: the checkout is detached again, at the same commit.
  Lines redetach = moveCommands(a, a, false);
  redetach.insert(redetach.begin() + 2, "git rev-parse HEAD");
  const auto moveToS = moveCommands(a, s);
  const auto moveToU = moveCommands(s, u);

  struct Row {
    std::string name;
    std::string desired;
    std::string before;  // a shell command run before the cycle, if any
    Env env;
    Lines events;  // a refused signature's text cut after its first words
    Lines runs;    // the run-log lines the cycle adds
  };
  const std::vector<Row> rows = {
      {"the first clone", a, "", {},
       concat({{"register starting", "desired", report("syncing", "", a)}, cloneCommands(remote, repo),
               moveCommands("", a), {"git rev-parse HEAD", ran(a, ""), synced(a)}}),
       {runLine(a, "")}},
      {"a steady cycle", a, "", {}, {"register starting", "desired", "git rev-parse HEAD", synced(a)}, {}},
      {"HEAD put on a branch at the same commit by hand", a, "git -C " + repo + " checkout -q -B by-hand", {},
       concat({start(a, a), {kOriginURLs}, redetach, {"git rev-parse HEAD", synced(a)}}),
       {}},
      {"a move to a new commit", b, push(b), {},
       concat({start(a, b), {kOriginURLs}, moveCommands(a, b), {"git rev-parse HEAD", ran(b, a), synced(b)}}),
       {runLine(b, a)}},
      {"a move back to an older commit the checkout holds", a, "", {},
       concat({start(b, a), {kOriginURLs}, moveCommands(b, a, false), {"git rev-parse HEAD", ran(a, b), synced(a)}}),
       {runLine(a, b)}},
      {"an unknown commit", x, "", {},
       concat({start(a, x),
               {kOriginURLs, hasCommitCommand(x), "git fetch --prune origin", hasCommitCommand(x),
                "git cat-file -t " + x, "git maintenance run --auto", "git rev-parse HEAD",
                report("failed", a, x, "commit " + x + " is not in the repository after the fetch from origin")}}),
       {}},
      {"a signed commit, signatures checked", s, push(s), trust,
       concat({start(a, s), {kOriginURLs}, Lines(moveToS.begin(), moveToS.begin() + 3), {verifyS},
               Lines(moveToS.begin() + 3, moveToS.end()), {"git rev-parse HEAD", ran(s, a), synced(s)}}),
       {runLine(s, a)}},
      {"a commit signed by another key", u, push(u), trust,
       concat({start(s, u), {kOriginURLs}, Lines(moveToU.begin(), moveToU.begin() + 3), {verifyU},
               {"git maintenance run --auto", "git rev-parse HEAD",
                report("failed", s, u, "commit " + u + " is not signed by a trusted key: ...")}}),
       {}},
      {"the signed commit again, steady", s, "", trust,
       {"register starting", "desired", "git rev-parse HEAD", synced(s)}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.before.empty()) sh(row.before);
    desire(row.desired);
    const Lines runsBefore = runLog();
    Lines ev = cycle(row.env);
    // The refusal of a signature quotes git, which names the key by its fingerprint.
    const std::string refused = "commit " + row.desired + " is not signed by a trusted key: ";
    for (auto& e : ev) {
      if (const auto at = e.find(refused); at != std::string::npos) e = e.substr(0, at + refused.size()) + "...]";
    }
    EXPECT_EQ(ev, row.events) << last.err;
    const Lines after = runLog();
    ASSERT_GE(after.size(), runsBefore.size());
    EXPECT_EQ(Lines(after.begin() + static_cast<long>(runsBefore.size()), after.end()), row.runs);
    EXPECT_EQ(pendingLine(), "") << "a run is left pending";
  }
}

// The command's environment is the worker's without its secrets and the
// service manager's variables, with the commit it runs for; it holds no
// descriptor of the worker's but its output, and runs in the checkout's real
// path although the workspace is reached through a link.
TEST_F(PostSyncE2E, GetsTheWorkersEnvironmentWithoutSecretsAndNoOtherDescriptor) {
  // The shell's descriptors are listed by ls in a subshell, so that neither
  // the listing's own descriptor nor the shell's copy of its output while it
  // is redirected is among them. The shell keeps one open on the script it
  // reads (dash: 10 or above): its own, not the worker's.
  writeCommand("env > " + tmp / "env.txt" + "\n(ls -l /proc/$$/fd > " + tmp / "fds.txt" + ")");
  testing::NotifySocket manager(tmp / "notify");
  ASSERT_TRUE(manager.bound());
  fs::create_directories(tmp / "workspace");
  fs::create_directory_symlink(tmp / "workspace", tmp / "workspace-link");
  const std::string a = origin->head();
  desire(a);
  const Lines env = workerEnv(withCommand({{"ZORVEL_TOKEN", "zorvel-secret"},
                                           {"KAVRO_GITEA_TOKEN", "gitea-secret"},
                                           {"NOTIFY_SOCKET", tmp / "notify"},
                                           {"WATCHDOG_USEC", "60000000"},
                                           {"WORKSPACE", tmp / "workspace-link"},
                                           {"OPERATOR_SETTING", "kept as it is"}}));
  // The worker starts with a descriptor above 2 that nothing closes at exec,
  // and with WATCHDOG_PID naming it, as the service manager would set it.
  const auto r = testing::runProcess({"/bin/sh", "-c", "exec 7< /etc/hostname; export WATCHDOG_PID=$$; exec \"$@\"",
                                      "sh", testing::kWorker, "--server", url, "--once"},
                                     env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(events().back(), synced(a));
  EXPECT_EQ(runLog(), Lines{runLine(a, "")});
  EXPECT_FALSE(manager.drain().empty()) << "the worker did not speak to the service manager";

  // The shells set PWD for themselves.
  auto asMap = [](const Lines& entries) {
    std::map<std::string, std::string> out;
    for (const auto& e : entries) {
      const auto eq = e.find('=');
      if (eq != std::string::npos && e.substr(0, eq) != "PWD") out[e.substr(0, eq)] = e.substr(eq + 1);
    }
    return out;
  };
  auto want = asMap(env);
  for (const char* dropped : {"KAVRO_API_KEY", "ZORVEL_TOKEN", "KAVRO_GITEA_TOKEN", "NOTIFY_SOCKET", "WATCHDOG_USEC"}) {
    ASSERT_EQ(want.erase(dropped), 1u) << dropped;
  }
  want["KAVRO_SHA"] = a;
  want["KAVRO_PREVIOUS_SHA"] = "";
  want["KAVRO_REPO_DIR"] = fs::canonical(repo);
  const std::string seen = readFile(tmp / "env.txt");
  EXPECT_EQ(asMap(lines(seen)), want);
  for (const std::string secret : {"e2e-key", "zorvel-secret", "gitea-secret"}) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
  }

  std::map<int, std::string> fds;
  for (const auto& l : lines(readFile(tmp / "fds.txt"))) {
    const auto arrow = l.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto sp = l.rfind(' ', arrow - 1);
    fds[std::stoi(l.substr(sp + 1, arrow - sp - 1))] = l.substr(arrow + 4);
  }
  ASSERT_GE(fds.size(), 3u) << readFile(tmp / "fds.txt");
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_EQ(fds[1].rfind("pipe:[", 0), 0u) << fds[1];
  EXPECT_EQ(fds[2], fds[1]);
  for (const auto& [fd, target] : fds) {
    if (fd > 2) {
      EXPECT_EQ(target, command) << "descriptor " << fd << " reached the command";
    }
  }
}

// A command that fails is reported with its exit status and last line of
// output, and runs again at waits that double from one poll interval; the
// cycles in between report the same failure and run nothing but rev-parse.
// Once it succeeds the cycle reports "synced", and it runs no more.
TEST_F(PostSyncE2E, FailingCommandIsRetriedAtDoublingWaitsUntilItSucceeds) {
  const std::string ready = tmp / "ready";
  // Each failing run notes when it started (the flag looked at first, so that
  // a run noted is one that fails).
  writeCommand("[ -e " + ready + " ] && exit 0\ndate +%s%N >> " + tmp / "failures" +
               "\necho 'checking the build'\necho 'not ready: no flag' >&2\nexit 3");
  const std::string a = origin->head();
  desire(a);
  const std::string failed =
      report("failed", a, a, "post-sync command " + command + ": exit status 3: not ready: no flag");
  auto worker = startWorker("200ms");
  auto failures = [&] { return lines(readFile(tmp / "failures")); };
  ASSERT_TRUE(eventually([&] { return failures().size() >= 4; }, 30s)) << readFile(tmp / "worker.err");
  EXPECT_EQ(pendingLine(), "post-sync " + a + " ");
  std::ofstream(ready).close();
  ASSERT_TRUE(eventually([&] { return count(synced(a)) >= 3; }, 30s)) << readFile(tmp / "worker.err");
  worker->killGroup(SIGTERM);
  EXPECT_EQ(pendingLine(), "");

  // Between the starts of failing runs: at least the wait, 200, 400, 800 ms, each longer than the one before.
  const Lines starts = failures();
  ASSERT_EQ(starts.size(), 4u);
  std::chrono::milliseconds wait = 200ms, gap{0};
  for (size_t i = 1; i < starts.size(); ++i, wait *= 2) {
    const auto previousGap = gap;
    gap = std::chrono::milliseconds((std::stoll(starts[i]) - std::stoll(starts[i - 1])) / 1000000);
    SCOPED_TRACE("gap " + std::to_string(i) + ": " + std::to_string(gap.count()) + " ms");
    EXPECT_GE(gap, wait);
    EXPECT_LT(gap, wait + 1500ms);
    EXPECT_GT(gap, previousGap);
  }

  // The cycles, up to the third "synced", each as a letter: F a run that
  // failed, f a cycle between runs, S the run that succeeded, s a steady cycle after it.
  Lines ev = events();
  ev.erase(std::find(ev.begin(), ev.end(), "desired"), ev.end());
  ASSERT_EQ(ev, Lines{"register starting"});
  ev = events(1);
  const auto move = moveCommands("", a);
  const Lines first = concat({{"desired", report("syncing", "", a)}, cloneCommands(remote, repo), move,
                              {"git rev-parse HEAD", ran(a, ""), failed}});
  ASSERT_GE(ev.size(), first.size());
  EXPECT_EQ(Lines(ev.begin(), ev.begin() + static_cast<long>(first.size())), first);
  const std::map<char, Lines> shapes = {
      {'F', {"desired", "git rev-parse HEAD", ran(a, ""), failed}},
      {'f', {"desired", "git rev-parse HEAD", failed}},
      {'S', {"desired", "git rev-parse HEAD", ran(a, ""), synced(a)}},
      {'s', {"desired", "git rev-parse HEAD", synced(a)}},
  };
  std::string cycles = "F";
  int syncedSeen = 0;
  for (size_t at = first.size(); at < ev.size() && syncedSeen < 3;) {
    const auto shape = std::find_if(shapes.begin(), shapes.end(), [&](const auto& s) {
      return ev.size() - at >= s.second.size() &&
             std::equal(s.second.begin(), s.second.end(), ev.begin() + static_cast<long>(at));
    });
    ASSERT_NE(shape, shapes.end()) << "a cycle of another shape at event " << at << ": " << ev[at] << " "
                                   << (at + 2 < ev.size() ? ev[at + 2] : "");
    cycles += shape->first;
    at += shape->second.size();
    if (shape->second.back() == synced(a)) ++syncedSeen;
  }
  SCOPED_TRACE(cycles);
  EXPECT_EQ(std::count(cycles.begin(), cycles.end(), 'F'), 4);
  EXPECT_EQ(cycles.find_first_not_of("Ff"), cycles.find('S'));
  EXPECT_EQ(cycles.substr(cycles.find('S')), "Sss");
  // The cycles between runs grow in number with the waits.
  std::vector<size_t> between;
  for (size_t f = 0, next; (next = cycles.find_first_of("FS", f + 1)) != std::string::npos; f = next) {
    between.push_back(next - f - 1);
  }
  ASSERT_EQ(between.size(), 4u);
  EXPECT_TRUE(std::is_sorted(between.begin(), between.end()));
  EXPECT_GE(between[2], 1u);
  EXPECT_GT(between[3], between[0]);
}

// How a run failed is the cycle's text, in the report and on standard error:
// the exit status or the signal, with the last line the command wrote, or why
// it could not start; a setting that is not one fails the cycle with the
// run still pending, and nothing runs.
TEST_F(PostSyncE2E, FailureTextSaysHowTheCommandEnded) {
  const std::string a = origin->head();
  desire(a);
  writeCommand("exit 1");
  ASSERT_EQ(cycle().back(), report("failed", a, a, "post-sync command " + command + ": exit status 1"));
  const std::string missing = tmp / "no-such-command";
  struct Case {
    std::string name;
    std::string body;
    Env env;
    std::string text;
    bool runs;  // the command starts
  };
  const Case cases[] = {
      {"an exit status and the last line that is not blank", "echo first\necho '  the last line  '\necho\nexit 3", {},
       "post-sync command " + command + ": exit status 3: the last line", true},
      {"a signal", "echo stopping\nkill -TERM $$", {},
       "post-sync command " + command + ": signal: terminated: stopping", true},
      {"no output", "exit 1", {}, "post-sync command " + command + ": exit status 1", true},
      {"a program that is not there", "exit 0", {{"KAVRO_POST_SYNC_COMMAND", missing}},
       "post-sync command " + missing + ": fork/exec " + missing + ": no such file or directory", false},
      {"a command that is not an absolute path", "exit 0", {{"KAVRO_POST_SYNC_COMMAND", " post-sync "}},
       "invalid value \"post-sync\" for KAVRO_POST_SYNC_COMMAND: not an absolute path", false},
      {"a time limit that is not a duration", "exit 0", {{"KAVRO_POST_SYNC_TIMEOUT", "soon"}},
       "invalid value \"soon\" for KAVRO_POST_SYNC_TIMEOUT: not a duration of 0 or more", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeCommand(c.body);
    Lines want = {"register starting", "desired", "git rev-parse HEAD", report("failed", a, a, c.text)};
    if (c.runs) want.insert(want.begin() + 3, ran(a, ""));
    EXPECT_EQ(cycle(c.env), want);
    EXPECT_EQ(lines(last.err).back(), "sync failed: " + c.text);
    EXPECT_EQ(pendingLine(), "post-sync " + a + " ");
  }
  writeCommand("exit 0");
  EXPECT_EQ(cycle(), (Lines{"register starting", "desired", "git rev-parse HEAD", ran(a, ""), synced(a)}));
  EXPECT_EQ(pendingLine(), "");
}

// A command that hangs, with a child it started: stopped with its whole
// group when the worker stops (and left pending, to run at the next start),
// and at KAVRO_POST_SYNC_TIMEOUT, which fails the cycle naming the limit;
// the service manager hears that it runs and keeps hearing the watchdog.
TEST_F(PostSyncE2E, HangingCommandEndsWithItsChildAtTheTimeLimitOrWhenTheWorkerStops) {
  writeCommand(strays.exportLine() + "echo building\nsleep 1000 &\necho $! > " + tmp / "child.pid" + "\necho $$ > " +
               tmp / "cmd.pid" + "\nwait");
  const std::string a = origin->head();
  desire(a);
  auto started = [&] { return pidIn(tmp / "child.pid") > 0 && pidIn(tmp / "cmd.pid") > 0; };
  auto gone = [&] { return !running(pidIn(tmp / "child.pid")) && !running(pidIn(tmp / "cmd.pid")); };
  {
    SCOPED_TRACE("the worker stops");
    auto worker = startWorker("1h", {{"KAVRO_POST_SYNC_TIMEOUT", "0"}});
    ASSERT_TRUE(eventually(started, 30s)) << readFile(tmp / "worker.err");
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(running(pidIn(tmp / "child.pid")));
    // SIGTERM to the worker alone: what ends the command is the worker.
    ASSERT_EQ(::kill(worker->pid(), SIGTERM), 0);
    EXPECT_TRUE(worker->wait(10s).has_value()) << "the worker did not stop";
    EXPECT_TRUE(eventually(gone, 5s));
    EXPECT_EQ(events().back(), ran(a, "")) << "the stop was reported as the command's verdict";
    EXPECT_EQ(pendingLine(), "post-sync " + a + " ");
  }
  SCOPED_TRACE("the time limit");
  fs::remove(tmp / "child.pid");
  fs::remove(tmp / "cmd.pid");
  testing::NotifySocket manager(tmp / "notify");
  ASSERT_TRUE(manager.bound());
  const size_t from = events().size();
  auto worker = startWorker("1h", {{"KAVRO_POST_SYNC_TIMEOUT", "2s"},
                                   {"NOTIFY_SOCKET", tmp / "notify"},
                                   {"WATCHDOG_USEC", "1000000"},
                                   {"WATCHDOG_PID", std::nullopt}});
  const std::string text = "post-sync command " + command + ": timed out after 2s: building";
  struct Heard {
    std::string message;
    Clock::time_point at;
  };
  std::vector<Heard> heard;
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline && (heard.empty() || heard.back().message.rfind("STATUS=failed", 0) != 0)) {
    if (auto m = manager.receive(100ms)) heard.push_back({*m, Clock::now()});
  }
  EXPECT_TRUE(eventually(gone, 5s));
  EXPECT_EQ(events(from),
            (Lines{"register starting", "desired", "git rev-parse HEAD", ran(a, ""), report("failed", a, a, text)}));
  EXPECT_EQ(pendingLine(), "post-sync " + a + " ");
  worker->killGroup(SIGTERM);

  const auto runningAt = std::find_if(heard.begin(), heard.end(), [](const Heard& h) {
    return h.message.rfind("STATUS=running the post-sync command for ", 0) == 0;
  });
  ASSERT_NE(runningAt, heard.end());
  EXPECT_EQ(runningAt->message, "STATUS=running the post-sync command for " + a.substr(0, 7));
  EXPECT_EQ(heard.back().message, "STATUS=failed: " + text + " (1 in a row; post-sync command pending)");
  const auto took = heard.back().at - runningAt->at;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 6s);
  // A watchdog of 1 s is never left waiting that long while the command runs.
  std::vector<Clock::time_point> pings = {runningAt->at};
  for (auto h = runningAt; h != heard.end(); ++h) {
    if (h->message == "WATCHDOG=1") pings.push_back(h->at);
  }
  pings.push_back(heard.back().at);
  EXPECT_GE(pings.size(), 2u + 4);
  for (size_t i = 1; i < pings.size(); ++i) {
    EXPECT_LT(pings[i] - pings[i - 1], 1s) << "no ping for " << (pings[i] - pings[i - 1]).count() / 1000000 << " ms";
  }
}

// The worker killed while the command runs, or after the checkout and before
// the command starts: the command dies with it, and after the restart it runs
// again once and the cycle reports "synced". One extra run at most, never none.
TEST_F(PostSyncE2E, WorkerKilledAroundTheCommandRunsItOnceAtTheNextStart) {
  // While the flag "hold" exists the command hangs, with a child.
  writeCommand(strays.exportLine() + "[ -e " + tmp / "hold" + " ] || exit 0\necho $$ > " + tmp / "cmd.pid" +
               "\nsleep 1000 &\necho $! > " + tmp / "child.pid" + "\nwait");
  std::string at = origin->head();
  desire(at);
  ASSERT_EQ(cycle().back(), synced(at));
  // After the kill: one cycle runs the command for `sha` once and reports
  // "synced"; the next one is steady.
  auto expectOneRunAtRestart = [&](const std::string& sha, const std::string& previous, long runsBefore) {
    EXPECT_EQ(runsFor(sha), runsBefore);
    const Lines ev = cycle();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(Lines(ev.end() - 2, ev.end()), (Lines{ran(sha, previous), synced(sha)})) << last.err;
    EXPECT_EQ(std::count(ev.begin(), ev.end(), ran(sha, previous)), 1);
    EXPECT_EQ(pendingLine(), "");
    EXPECT_EQ(cycle(), (Lines{"register starting", "desired", "git rev-parse HEAD", synced(sha)}));
    EXPECT_EQ(runsFor(sha), runsBefore + 1);
    EXPECT_EQ(runLog().back(), runLine(sha, previous));
  };

  struct Way {
    std::string name;
    void (*kill)(BackgroundProcess&);
  };
  const Way ways[] = {
      {"the worker alone, as the OOM killer kills it",
       [](BackgroundProcess& w) {
         ASSERT_EQ(::kill(w.pid(), SIGKILL), 0);
         ASSERT_TRUE(w.wait(10s).has_value());
       }},
      {"the worker and all it started, as systemd stops a unit", [](BackgroundProcess& w) { w.killTree(); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name + ", while the command runs");
    const std::string next = origin->commit(way.name);
    desire(next);
    std::ofstream(tmp / "hold").close();
    fs::remove(tmp / "cmd.pid");
    fs::remove(tmp / "child.pid");
    auto worker = startWorker("1h");
    ASSERT_TRUE(eventually([&] { return pidIn(tmp / "cmd.pid") > 0 && pidIn(tmp / "child.pid") > 0; }, 30s))
        << readFile(tmp / "worker.err");
    EXPECT_EQ(pendingLine(), "post-sync " + next + " " + at);
    way.kill(*worker);
    EXPECT_TRUE(eventually([&] { return !running(pidIn(tmp / "cmd.pid")) && !running(pidIn(tmp / "child.pid")); }, 5s))
        << "the command outlived the worker";
    EXPECT_EQ(pendingLine(), "post-sync " + next + " " + at);
    fs::remove(tmp / "hold");
    expectOneRunAtRestart(next, at, 1);
    at = next;
  }

  // The git in front of the real one kills the worker as the git command
  // named in the file "kill-at" starts (and stays until its guard ends it):
  // the checkout itself, or git's housekeeping, the last git command before
  // the post-sync command.
  std::ofstream(tmp / "bin/git", std::ios::trunc)
      << "#!/bin/sh\nprintf 'git %s\\n' \"$*\" >> " << log() << "\n"
      << "[ \"$1\" = \"$(cat " << tmp / "kill-at" << " 2>/dev/null)\" ] && { kill -KILL $PPID; exec sleep 60; }\n"
      << "exec /usr/bin/git \"$@\"\n";
  struct Moment {
    std::string name;
    std::string git;
    bool checkedOut;  // the checkout had moved when the worker died
  };
  const Moment moments[] = {{"killed in the checkout", "checkout", false},
                            {"killed after the checkout, before the command starts", "maintenance", true}};
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.name);
    std::ofstream(tmp / "kill-at") << moment.git;
    const std::string next = origin->commit(moment.name);
    desire(next);
    const auto killed = runOnce(url, withCommand());
    EXPECT_EQ(killed.signal, SIGKILL) << killed.err;
    EXPECT_EQ(events().back().rfind("git " + moment.git + " ", 0), 0u) << events().back();
    EXPECT_EQ(chomp(sh("git -C " + repo + " rev-parse HEAD")), moment.checkedOut ? next : at);
    EXPECT_EQ(pendingLine(), "post-sync " + next + " " + at);
    fs::remove(tmp / "kill-at");
    expectOneRunAtRestart(next, at, 0);
    at = next;
  }
}

// The command fails for one commit and the service then names another: the
// pending run is dropped, and the new commit's run, from the commit the
// checkout left, takes its place at once, whatever wait the failures had.
TEST_F(PostSyncE2E, NewDesiredCommitReplacesTheFailingRun) {
  writeCommand("[ -e " + tmp / "fail-" + "$KAVRO_SHA ] && { echo \"broken at $KAVRO_SHA\"; exit 1; }\nexit 0");
  const std::string a = origin->head();
  std::ofstream(tmp / ("fail-" + a)).close();
  desire(a);
  auto worker = startWorker("200ms");
  ASSERT_TRUE(eventually([&] { return count(ran(a, "")) >= 2; }, 30s)) << readFile(tmp / "worker.err");
  EXPECT_EQ(pendingLine(), "post-sync " + a + " ");
  const std::string b = origin->commit("second");
  desire(b);
  ASSERT_TRUE(eventually([&] { return count(synced(b)) >= 3; }, 30s)) << readFile(tmp / "worker.err");
  worker->killGroup(SIGTERM);

  const Lines ev = events();
  const auto moved = std::find(ev.begin(), ev.end(), report("syncing", a, b));
  ASSERT_NE(moved, ev.end());
  const Lines move = concat({{report("syncing", a, b), kOriginURLs}, moveCommands(a, b),
                             {"git rev-parse HEAD", ran(b, a), synced(b)}});
  ASSERT_GE(ev.end() - moved, static_cast<long>(move.size()));
  EXPECT_EQ(Lines(moved, moved + static_cast<long>(move.size())), move);
  // A's runs all came before the move, and B's is the only one after it.
  const auto runs = runLog();
  ASSERT_GE(runs.size(), 3u);
  EXPECT_EQ(Lines(runs.begin(), runs.end() - 1), Lines(runs.size() - 1, runLine(a, "")));
  EXPECT_EQ(runs.back(), runLine(b, a));
  EXPECT_EQ(std::find(moved, ev.end(), ran(a, "")), ev.end());
  EXPECT_EQ(pendingLine(), "");
}

// The metrics file counts the runs by result and shows whether one is pending.
TEST_F(PostSyncE2E, MetricsCountRunsByResultAndShowAPendingRun) {
  // What a run does is in the file "mode-<commit>": ok (no file), fail or hang.
  writeCommand(strays.exportLine() + "case \"$(cat " + tmp / "mode-" + "$KAVRO_SHA 2>/dev/null)\" in\n"
               "fail) exit 1 ;;\nhang) exec sleep 1000 ;;\nesac\nexit 0");
  const std::string metrics = tmp / "metrics.prom";
  auto metric = [&](const std::string& line) {
    const Lines all = lines(readFile(metrics));
    return std::find(all.begin(), all.end(), line) != all.end();
  };
  auto counted = [](const std::string& result, long n) {
    return "kavro_git_post_sync_runs_total{worker_id=\"w1\",result=\"" + result + "\"} " + std::to_string(n);
  };
  auto pending = [](int n) { return "kavro_git_post_sync_pending{worker_id=\"w1\"} " + std::to_string(n); };
  const std::string a = origin->head();
  desire(a);
  auto worker = startWorker("300ms", {{"KAVRO_METRICS_FILE", metrics}, {"KAVRO_POST_SYNC_TIMEOUT", "1s"}});

  // Each stage: the commit, its mode, and the file's lines once its first run has ended.
  ASSERT_TRUE(eventually([&] { return metric(counted("ok", 1)); }, 30s)) << readFile(metrics);
  for (const auto& l : {counted("failed", 0), counted("timeout", 0), pending(0)}) EXPECT_TRUE(metric(l)) << l;

  const std::string b = origin->commit("fails");
  std::ofstream(tmp / ("mode-" + b)) << "fail";
  desire(b);
  ASSERT_TRUE(eventually([&] { return !metric(counted("failed", 0)); }, 30s)) << readFile(metrics);
  EXPECT_TRUE(metric(pending(1))) << readFile(metrics);
  EXPECT_TRUE(metric(counted("ok", 1))) << readFile(metrics);

  const std::string c = origin->commit("hangs");
  std::ofstream(tmp / ("mode-" + c)) << "hang";
  desire(c);
  ASSERT_TRUE(eventually([&] { return metric(counted("timeout", 1)); }, 30s)) << readFile(metrics);
  EXPECT_TRUE(metric(pending(1))) << readFile(metrics);

  fs::remove(tmp / ("mode-" + c));
  ASSERT_TRUE(eventually([&] { return metric(counted("ok", 2)); }, 30s)) << readFile(metrics);
  EXPECT_TRUE(metric(pending(0))) << readFile(metrics);
  worker->killGroup(SIGTERM);

  // At the end, every run counted once, under its own result.
  ASSERT_EQ(runsFor(a), 1);
  EXPECT_TRUE(metric(counted("ok", 2))) << readFile(metrics);
  EXPECT_TRUE(metric(counted("failed", runsFor(b)))) << readFile(metrics);
  EXPECT_TRUE(metric(counted("timeout", runsFor(c) - 1))) << readFile(metrics);
  EXPECT_TRUE(metric(pending(0))) << readFile(metrics);
}

// The command's output reaches the worker's standard error line by line,
// prefixed and escaped like the worker's own lines; output of many MiB is
// cut to its first and last parts, with a line that says how much was left
// out, and the worker syncs all the same.
TEST_F(PostSyncE2E, OutputReachesTheWorkersStandardErrorPrefixedEscapedAndBounded) {
  const std::string a = origin->head();
  desire(a);
  writeCommand("echo 'first line'\n"
               "printf 'colour \\033[31mred\\033[0m\\tend\\n'\n"
               "echo 'sync failed: a line that looks like the worker' >&2\n"
               "printf 'progress 10%%\\rprogress 100%%\\n'\n"
               "printf 'no line break at the end'");
  EXPECT_EQ(cycle().back(), synced(a));
  EXPECT_EQ(last.err, "post-sync: first line\n"
                      "post-sync: colour \\x1b[31mred\\x1b[0m\\tend\n"
                      "post-sync: sync failed: a line that looks like the worker\n"
                      "post-sync: progress 10%\\rprogress 100%\n"
                      "post-sync: no line break at the end\n");

  // 80000 numbered lines of 100 bytes, the line break included: 8 MB.
  const long count = 80000;
  writeCommand("seq -f 'line %06.0f " + std::string(87, 'x') + "' 1 " + std::to_string(count));
  const std::string b = origin->commit("second");
  desire(b);
  EXPECT_EQ(cycle().back(), synced(b));
  const Lines err = lines(last.err);
  EXPECT_LT(last.err.size(), 256u * 1024) << "the output was not bounded";
  // The lines passed on: the first ones in order, one line for what was left
  // out, the last ones in order; together they account for every byte.
  auto line = [](long n) {
    std::string number = std::to_string(n);
    return "post-sync: line " + std::string(6 - std::min<size_t>(6, number.size()), '0') + number + " " +
           std::string(87, 'x');
  };
  const auto cut = std::find_if(err.begin(), err.end(),
                                [](const std::string& l) { return l.find("left out") != std::string::npos; });
  ASSERT_NE(cut, err.end()) << last.err.substr(0, 1000);
  const long head = cut - err.begin();
  const long tail = err.end() - cut - 1;
  ASSERT_GT(head, 0);
  ASSERT_GT(tail, 0);
  for (long i = 0; i < head; ++i) ASSERT_EQ(err[static_cast<size_t>(i)], line(i + 1));
  for (long i = 0; i < tail; ++i) ASSERT_EQ(*(cut + 1 + i), line(count - tail + 1 + i));
  EXPECT_EQ(*cut, "post-sync: [... " + std::to_string((count - head - tail) * 100) + " bytes left out ...]");
}

}  // namespace
}  // namespace kavro
