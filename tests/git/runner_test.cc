#include "git/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/fd.h"
#include "base/text.h"
#include "git/askpass.h"
#include "git/environment.h"
#include "proc/environment.h"
#include "proc/stall_watch.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/process.h"
#include "tests/support/recording_observer.h"
#include "tests/support/temp_dir.h"

namespace kavro::git {

using proc::dedupeEnvironment;
using proc::kOutputKept;
using proc::StallWatch;
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// The runner always starts "git"; these tests put a script of that name first
// on PATH to make the child behave as each case needs.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp / "bin");
    std::filesystem::create_directories(tmp / "tmp");
    path_ = std::make_unique<ScopedEnv>("PATH", (tmp / "bin" + ":/usr/bin:/bin").c_str());
    tmpdir_ = std::make_unique<ScopedEnv>("TMPDIR", (tmp / "tmp").c_str());
    token_ = std::make_unique<ScopedEnv>("KAVRO_GITEA_TOKEN", nullptr);
    tokenFile_ = std::make_unique<ScopedEnv>("KAVRO_GITEA_TOKEN_FILE", nullptr);
    credentials_ = std::make_unique<ScopedEnv>("CREDENTIALS_DIRECTORY", nullptr);
    user_ = std::make_unique<ScopedEnv>("KAVRO_GITEA_USER", nullptr);
    // git's askpass is the worker's program, not this test's.
    setAskpassProgram(std::string(KAVRO_BINARY_DIR) + "/kavro-git");
  }
  void fakeGit(const std::string& body) {
    const std::string path = tmp / "bin/git";
    std::ofstream(path) << "#!/bin/sh\n" << strays.exportLine() << "\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // What the worker left in TMPDIR: git's askpass keeps nothing on disk.
  int askpassDirsLeft() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp / "tmp")) ++n;
    return n;
  }

  TempDir tmp;
  // Whatever a fake git leaves running, should the command's end miss it.
  testing::StrayProcesses strays;
  CancelToken ctx;
  std::unique_ptr<ScopedEnv> path_, tmpdir_, token_, tokenFile_, credentials_, user_;
};

TEST_F(RunnerTest, OutputOfBothStreamsInOrderTrimmed) {
  fakeGit("echo '  out1'; echo err1 >&2; printf 'out2\\n\\n'");
  auto out = runGit(ctx, "", {"anything"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "out1\nerr1\nout2");
}

TEST_F(RunnerTest, FailureTextsNameTheCommandOutputAndCause) {
  struct Case {
    const char* script;
    std::vector<std::string> args;
    const char* want;
    ErrorKind kind;
  } cases[] = {
      {"echo 'fatal: no such ref' >&2; exit 3", {"checkout", "--detach", "a b"},
       "git checkout --detach a b: fatal: no such ref: exit status 3", ErrorKind::ExitStatus},
      {"printf '  \\n\\t'; exit 1", {"fetch"}, "exit status 1", ErrorKind::ExitStatus},
      {"exit 128", {"rev-parse", "HEAD"}, "exit status 128", ErrorKind::ExitStatus},
      {"echo partial; kill -9 $$", {"clone"}, "git clone: partial: signal: killed", ErrorKind::Signaled},
      {"kill -TERM $$", {"clone"}, "signal: terminated", ErrorKind::Signaled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    fakeGit(c.script);
    auto out = runGit(ctx, "", c.args);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.want);
    EXPECT_EQ(out.error().kind(), c.kind);
  }
  fakeGit("echo nope; exit 42");
  auto out = runGit(ctx, "", {"x"});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(exitStatus(out.error()), 42) << "the wrapped cause stays reachable";
  ASSERT_NE(out.error().cause(), nullptr);
  EXPECT_EQ(out.error().cause()->message(), "exit status 42");
}

// git is looked for in the absolute directories of PATH only: an empty or
// relative entry would find whatever git the worker's directory holds.
TEST_F(RunnerTest, GitIsNeverFoundThroughAnEmptyOrRelativePATHEntry) {
  fakeGit("echo fake");
  const std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  std::filesystem::copy_file(tmp / "bin/git", tmp / "git");
  for (const char* path : {":", "bin", "./bin:", "bin:"}) {
    SCOPED_TRACE(std::string("PATH=") + path);
    ScopedEnv env("PATH", path);
    auto out = runGit(ctx, "", {"version"});
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_EQ(out.error().message(), "exec: \"git\": executable file not found in $PATH");
  }
  std::filesystem::current_path(here);
}

TEST_F(RunnerTest, LauncherErrorsAreBare) {
  ScopedEnv noGit("PATH", (tmp / "empty").c_str());
  ScopedEnv token("KAVRO_GITEA_TOKEN", "t0ken");
  auto missing = runGit(ctx, "", {"fetch"}, {.remote = "https://h/r.git"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "exec: \"git\": executable file not found in $PATH");
  EXPECT_EQ(askpassDirsLeft(), 0);
}

TEST_F(RunnerTest, MissingWorkingDirectoryIsALauncherError) {
  fakeGit("exit 0");
  auto out = runGit(ctx, tmp / "nowhere", {"status"});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "chdir " + (tmp / "nowhere") + ": no such file or directory");
}

TEST_F(RunnerTest, RunsInTheWorkingDirectoryWithStdinFromDevNull) {
  std::filesystem::create_directories(tmp / "work");
  // Standard input is checked by where it points, not by reading it (a terminal would block);
  // the shell's own PWD is not what it inherited, /proc tells that.
  fakeGit("pwd; readlink /proc/$$/fd/0; echo \"[$(tr '\\0' '\\n' < /proc/$$/environ | sed -n 's/^PWD=//p')]\"");
  auto out = runGit(ctx, tmp / "work", {});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const char* pwd = std::getenv("PWD");
  const std::string inherited = pwd ? pwd : "";
  EXPECT_EQ(*out, std::filesystem::canonical(tmp / "work").string() + "\n/dev/null\n[" + inherited + "]");
}

TEST_F(RunnerTest, EnvironmentWithoutToken) {
  ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");
  ScopedEnv askpass("GIT_ASKPASS", "/usr/bin/mine");
  ScopedEnv user("KAVRO_GIT_USERNAME", "inherited");
  ScopedEnv blankToken("KAVRO_GITEA_TOKEN", "  ");
  fakeGit("env | grep -E '^(GIT_ASKPASS|GIT_TERMINAL_PROMPT|GIT_CONFIG|KAVRO_GIT_USERNAME)' | sort");
  auto out = runGit(ctx, "", {});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            "GIT_ASKPASS=/usr/bin/mine\nGIT_CONFIG_COUNT=2\nGIT_CONFIG_KEY_0=gc.autoDetach\n"
            "GIT_CONFIG_KEY_1=maintenance.autoDetach\nGIT_CONFIG_VALUE_0=false\nGIT_CONFIG_VALUE_1=false\n"
            "GIT_TERMINAL_PROMPT=0\nKAVRO_GIT_USERNAME=inherited");
  EXPECT_EQ(askpassDirsLeft(), 0);
}

// While the token is set, only a command that talks to a remote gets the
// askpass and the hosts it may give the token to; its credential helpers are
// cleared. No other command sees any of them, and no command gets the token
// in its environment.
TEST_F(RunnerTest, OnlyACommandThatTalksToARemoteGetsTheAskpassAndTheToken) {
  ScopedEnv askpass("GIT_ASKPASS", "/usr/bin/mine");
  ScopedEnv token("KAVRO_GITEA_TOKEN", "t0ken");
  ScopedEnv user("KAVRO_GITEA_USER", "  deploy  ");
  ScopedEnv count("GIT_CONFIG_COUNT", "1");
  ScopedEnv key0("GIT_CONFIG_KEY_0", "core.pager");
  ScopedEnv value0("GIT_CONFIG_VALUE_0", "cat");
  // What descriptor 3 is, read first, by a command of its own: while a
  // pipeline runs, the shell's own end of its pipe may take that number.
  fakeGit("readlink /proc/$$/fd/3 > \"$0.fd3\"; "
          "env | grep -E '^(GIT_ASKPASS|GIT_TERMINAL_PROMPT|GIT_CONFIG|KAVRO_GITEA_TOKEN|KAVRO_GIT_)' | sort; "
          "ls -A \"$TMPDIR\" | wc -l; cut -d: -f1 \"$0.fd3\"; true");
  auto local = runGit(ctx, "", {"checkout"});
  ASSERT_TRUE(local.has_value()) << local.error().message();
  EXPECT_EQ(*local,
            "GIT_ASKPASS=/usr/bin/mine\nGIT_CONFIG_COUNT=3\nGIT_CONFIG_KEY_0=core.pager\nGIT_CONFIG_KEY_1=gc.autoDetach\n"
            "GIT_CONFIG_KEY_2=maintenance.autoDetach\nGIT_CONFIG_VALUE_0=cat\nGIT_CONFIG_VALUE_1=false\n"
            "GIT_CONFIG_VALUE_2=false\nGIT_TERMINAL_PROMPT=0\n0");

  auto remote = runGit(ctx, "", {"fetch"}, {.remote = "https://Git.Example.org:8443/r.git"});
  ASSERT_TRUE(remote.has_value()) << remote.error().message();
  // The askpass is the worker's own program, asking through descriptor 3, a
  // socket; a remote command runs no hook, no file-system monitor and no
  // command of its own for an alternate's refs.
  EXPECT_EQ(*remote, "GIT_ASKPASS=" + std::string(KAVRO_BINARY_DIR) +
                         "/kavro-git\nGIT_CONFIG_COUNT=7\nGIT_CONFIG_KEY_0=core.pager\nGIT_CONFIG_KEY_1=gc.autoDetach\n"
                         "GIT_CONFIG_KEY_2=maintenance.autoDetach\nGIT_CONFIG_KEY_3=credential.helper\n"
                         "GIT_CONFIG_KEY_4=core.hooksPath\nGIT_CONFIG_KEY_5=core.fsmonitor\n"
                         "GIT_CONFIG_KEY_6=core.alternateRefsCommand\nGIT_CONFIG_VALUE_0=cat\nGIT_CONFIG_VALUE_1=false\n"
                         "GIT_CONFIG_VALUE_2=false\nGIT_CONFIG_VALUE_3=\nGIT_CONFIG_VALUE_4=/dev/null\n"
                         "GIT_CONFIG_VALUE_5=false\nGIT_CONFIG_VALUE_6=exit 0\n"
                         "GIT_TERMINAL_PROMPT=0\nKAVRO_GIT_ASKPASS_FD=3\n0\nsocket");
  EXPECT_EQ(askpassDirsLeft(), 0);
  // A remote that speaks no HTTP never asks for the token: no askpass, no socket.
  for (const char* url : {"ssh://git@git.example.org/r.git", "file:///srv/r.git", "git://git.example.org/r"}) {
    SCOPED_TRACE(url);
    auto other = runGit(ctx, "", {"fetch"}, {.remote = url});
    ASSERT_TRUE(other.has_value()) << other.error().message();
    EXPECT_EQ(other->rfind("GIT_ASKPASS=/usr/bin/mine\n", 0), 0u) << *other;
    EXPECT_EQ(other->find("KAVRO_GIT_ASKPASS_FD"), std::string::npos) << *other;
    EXPECT_EQ(other->substr(other->rfind('\n') + 1), "0") << *other;
  }
}

// KAVRO_GITEA_HOST, when not blank, names the hosts the token may go to in
// place of the repository's; an entry that is not host[:port] stops the
// command before git starts.
TEST_F(RunnerTest, TokenHostsComeFromKavroGiteaHostOrTheRepositoryURL) {
  struct Case {
    const char* setting;  // nullptr: unset
    std::string url;
    std::vector<std::string> hosts;
    bool fromSetting;
  };
  const Case cases[] = {
      {nullptr, "https://git.example.org/org/repo.git", {"git.example.org:443"}, false},
      {"  ", "https://deploy@Git.Example.org:8443/r", {"git.example.org:8443"}, false},
      {nullptr, "https://[::1]/r", {"[::1]:443"}, false},
      {nullptr, "http://git.example.org/r", {}, false},
      {nullptr, "", {}, false},
      {" git.example.org , Other.Example:8443,\t[::1], git.example.org:443,", "https://evil.example/r",
       {"git.example.org:443", "other.example:8443", "[::1]:443"}, true},
      {"git.example.org", "http://git.example.org/r", {"git.example.org:443"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "(unset)") + " " + c.url);
    ScopedEnv setting("KAVRO_GITEA_HOST", c.setting);
    const auto got = tokenHosts(c.url);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->hosts, c.hosts);
    EXPECT_EQ(got->fromSetting, c.fromSetting);
  }
  struct Bad {
    const char* setting;
    std::string why;
  };
  const Bad bad[] = {
      {"https://git.example.org", "\"https://git.example.org\" is not host[:port]"},
      {"git.example.org/org", "\"git.example.org/org\" is not host[:port]"},
      {"a.example, deploy@git.example.org", "\"deploy@git.example.org\" is not host[:port]"},
      {"git.example.org:0443", "\"git.example.org:0443\" is not host[:port]"},
      {"git.example.org:65536", "\"git.example.org:65536\" is not host[:port]"},
      {"git example.org", "\"git example.org\" is not host[:port]"},
      {"::1", "\"::1\" is not host[:port]"},
      {" , ", "it names no host"},
  };
  ScopedEnv token("KAVRO_GITEA_TOKEN", "t0ken");
  fakeGit("touch " + (tmp / "ran"));
  for (const auto& b : bad) {
    SCOPED_TRACE(b.setting);
    ScopedEnv setting("KAVRO_GITEA_HOST", b.setting);
    const std::string want = "invalid value " + quote(b.setting) + " for KAVRO_GITEA_HOST: " + b.why;
    const auto got = tokenHosts("https://git.example.org/r");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), want);
    const auto out = runGit(ctx, "", {"fetch"}, {.remote = "https://git.example.org/r"});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), want);
    EXPECT_EQ(out.error().kind(), ErrorKind::InvalidArgument);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "ran")) << "git ran despite the setting";
  EXPECT_EQ(askpassDirsLeft(), 0);
}

TEST_F(RunnerTest, ServiceManagerVariablesStayWithTheWorker) {
  ScopedEnv socket("NOTIFY_SOCKET", "/run/systemd/notify");
  ScopedEnv usec("WATCHDOG_USEC", "120000000");
  ScopedEnv pid("WATCHDOG_PID", "1");
  ScopedEnv other("KAVRO_KEEP_ME", "yes");
  fakeGit("env | grep -E '^(NOTIFY_SOCKET|WATCHDOG_|KAVRO_KEEP_ME)' | sort");
  EXPECT_EQ(runGit(ctx, "", {}).value_or("failed"), "KAVRO_KEEP_ME=yes");
}

TEST(GitsOwnProcess, GitAndItsHelpersByName) {
  for (const char* own : {"git", "git-remote-http", "git-upload-pack", "git-credential-"}) EXPECT_TRUE(gitsOwnProcess(own)) << own;
  for (const char* other : {"ssh", "sh", "sleep", "gitx", "agit", "", "Git"}) EXPECT_FALSE(gitsOwnProcess(other)) << other;
}

TEST(GitSubcommand, SkipsGlobalOptionsAndTheirValues) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(gitSubcommand(Args{"fetch", "--prune", "origin"}), "fetch");
  EXPECT_EQ(gitSubcommand(Args{"-c", "gpg.ssh.allowedSignersFile=x", "verify-commit", "abc"}), "verify-commit");
  EXPECT_EQ(gitSubcommand(Args{"-C", "dir", "--no-pager", "rev-parse", "HEAD"}), "rev-parse");
  EXPECT_EQ(gitSubcommand(Args{"--version"}), "");
  EXPECT_EQ(gitSubcommand(Args{}), "");
}

TEST_F(RunnerTest, ObserverHearsEachCommandsResultAndSignsOfLifeWhileItRuns) {
  testing::RecordingObserver watcher(100ms);
  observe::Installed installed(watcher);
  fakeGit("case \"$*\" in slow) sleep 1;; *bad) exit 3;; hang) exec sleep 60;; esac");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(runGit(ctx, "", {"slow"}).has_value());
  const auto end = std::chrono::steady_clock::now();
  EXPECT_LT(watcher.longestGap(start, end), 300ms) << "a running git is the worker's progress";
  EXPECT_FALSE(runGit(ctx, "", {"-c", "a=b", "bad"}).has_value());
  {
    ScopedEnv ceiling("KAVRO_GIT_TIMEOUT", "300ms");
    EXPECT_FALSE(runGit(ctx, "", {"hang"}).has_value());
  }
  ScopedEnv path("PATH", (tmp / "nowhere").c_str());
  EXPECT_FALSE(runGit(ctx, "", {"clone"}).has_value());
  using R = observe::GitResult;
  EXPECT_EQ(watcher.git, (std::vector<std::pair<std::string, R>>{
                             {"slow", R::Ok}, {"bad", R::Failed}, {"hang", R::Timeout}, {"clone", R::Failed}}));
}

TEST(Environment, LastEntryOfANameWinsInItsPlace) {
  EXPECT_EQ(dedupeEnvironment({"A=1", "B=2", "A=3", "C=", "b=4", "B=5", "NOEQ", "NOEQ"}),
            (std::vector<std::string>{"A=3", "C=", "b=4", "B=5", "NOEQ"}));
  const auto env = gitEnvironment({"GIT_TERMINAL_PROMPT=1", "PWD=/somewhere", "X=y"}, "");
  EXPECT_EQ(env, (std::vector<std::string>{"PWD=/somewhere", "X=y", "GIT_ALLOW_PROTOCOL=file:git:http:https:ssh",
                                            "LC_ALL=C", "GIT_TERMINAL_PROMPT=0", "EMAIL=kavro-git@localhost",
                                            "GIT_CONFIG_KEY_0=gc.autoDetach",
                                            "GIT_CONFIG_VALUE_0=false", "GIT_CONFIG_KEY_1=maintenance.autoDetach",
                                            "GIT_CONFIG_VALUE_1=false", "GIT_CONFIG_COUNT=2"}));
}

// git's own transports only, unless the operator set GIT_ALLOW_PROTOCOL:
// that value stays as it is, an empty one (no transport at all) too.
TEST(Environment, TransportsAreGitsOwnUnlessTheOperatorChose) {
  auto allowed = [](const std::vector<std::string>& env) {
    std::vector<std::string> out;
    for (const auto& e : env) {
      if (e.rfind("GIT_ALLOW_PROTOCOL=", 0) == 0) out.push_back(e);
    }
    return out;
  };
  EXPECT_EQ(allowed(gitEnvironment({"X=y"}, "")),
            std::vector<std::string>{"GIT_ALLOW_PROTOCOL=file:git:http:https:ssh"});
  EXPECT_EQ(allowed(gitEnvironment({"GIT_ALLOW_PROTOCOL=https:ext"}, "/a/askpass.sh")),
            std::vector<std::string>{"GIT_ALLOW_PROTOCOL=https:ext"});
  EXPECT_EQ(allowed(gitEnvironment({"GIT_ALLOW_PROTOCOL="}, "")), std::vector<std::string>{"GIT_ALLOW_PROTOCOL="});
  // With git's askpass, HTTP(S) alone: no transport that runs a command.
  EXPECT_EQ(allowed(gitEnvironment({"X=y"}, "/usr/bin/kavro-git")),
            std::vector<std::string>{"GIT_ALLOW_PROTOCOL=http:https"});
}

// git signs its reflog entries with the worker's address unless the
// operator's EMAIL names one (an empty one names none, for git too).
TEST(Environment, ReflogAddressIsTheWorkersUnlessTheOperatorGaveOne) {
  const struct {
    std::vector<std::string> base;
    std::vector<std::string> want;
  } cases[] = {
      {{"X=y"}, {"EMAIL=kavro-git@localhost"}},
      {{"EMAIL="}, {"EMAIL=kavro-git@localhost"}},
      {{"EMAIL=ops@example.com"}, {"EMAIL=ops@example.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base.front());
    std::vector<std::string> emails;
    for (const auto& e : gitEnvironment(c.base, "")) {
      if (e.rfind("EMAIL=", 0) == 0) emails.push_back(e);
    }
    EXPECT_EQ(emails, c.want);
  }
}

// git works on the checkout and in English, whatever the worker inherited:
// no variable points it at another repository, none translates its messages,
// and it never looks above the checkout.
TEST(Environment, GitFindsOnlyTheCheckoutAndSpeaksEnglish) {
  const auto env = gitEnvironment({"LANG=de_DE.UTF-8", "LANGUAGE=de", "LC_ALL=de_DE.UTF-8", "GIT_DIR=/elsewhere/.git",
                                   "GIT_WORK_TREE=/elsewhere", "GIT_INDEX_FILE=/tmp/i", "GIT_COMMON_DIR=/c",
                                   "GIT_OBJECT_DIRECTORY=/o", "GIT_CEILING_DIRECTORIES=/home"},
                                  "", "/srv/ws/projects/p1");
  auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_TRUE(has("LC_ALL=C"));
  EXPECT_TRUE(has("LANG=de_DE.UTF-8")) << "LC_ALL=C overrides it; it is passed on as it is";
  EXPECT_TRUE(has("GIT_CEILING_DIRECTORIES=/home:/srv/ws/projects"));
  for (const char* gone : {"LANGUAGE=", "GIT_DIR=", "GIT_WORK_TREE=", "GIT_INDEX_FILE=", "GIT_COMMON_DIR=",
                           "GIT_OBJECT_DIRECTORY=", "LC_ALL=de"}) {
    EXPECT_EQ(std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(gone, 0) == 0; }),
              env.end())
        << gone;
  }
}

TEST_F(RunnerTest, AskpassAnswersPromptsWithTheUserAndTheToken) {
  ScopedEnv token("KAVRO_GITEA_TOKEN", "t0ken-value");
  const RunOptions fetch = {.remote = "https://h/r.git"};
  fakeGit(
      "\"$GIT_ASKPASS\" \"Username for 'https://h': \"; \"$GIT_ASKPASS\" \"Password for 'https://u@h': \"; "
      "\"$GIT_ASKPASS\" \"username please\" | od -c | head -1");
  const struct {
    const char* inherited;  // the worker's KAVRO_GIT_USERNAME
    const char* setting;    // KAVRO_GITEA_USER
    std::string user;
  } cases[] = {
      {nullptr, nullptr, "ostrel"},
      {"", "  ", "ostrel"},
      {"from-env", nullptr, "from-env"},
      {"from-env", "  deploy  ", "deploy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    ScopedEnv inherited("KAVRO_GIT_USERNAME", c.inherited);
    ScopedEnv setting("KAVRO_GITEA_USER", c.setting);
    auto out = runGit(ctx, "", {"fetch"}, fetch);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.user + "\nt0ken-value\n0000000  \\n");
  }
  EXPECT_EQ(askpassDirsLeft(), 0);
}

// A token kept in a file is read for each command that talks to a remote:
// a replaced file serves the next command. It reaches git only through the
// askpass, never in git's environment or command line. A file that gives no
// token stops the command before git starts, naming the file, not its content.
TEST_F(RunnerTest, TokenFromAFileIsReadForEachCommand) {
  const std::string file = tmp / "gitea-token";
  ScopedEnv tokenFile("KAVRO_GITEA_TOKEN_FILE", file.c_str());
  const RunOptions fetch = {.remote = "https://h/r.git"};
  fakeGit("\"$GIT_ASKPASS\" \"Password for 'https://u@h': \"; "
          "tr '\\0' '\\n' < /proc/$$/environ > " + (tmp / "environ") + "; tr '\\0' ' ' < /proc/$$/cmdline > " +
          (tmp / "cmdline") + "; touch " + (tmp / "ran"));
  for (const char* token : {"first-T0ken", "second-T0ken"}) {
    SCOPED_TRACE(token);
    std::ofstream(file) << "  " << token << "\n";
    auto out = runGit(ctx, "", {"fetch"}, fetch);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, token);
    EXPECT_EQ(testing::readFile(tmp / "environ").find(token), std::string::npos);
    EXPECT_EQ(testing::readFile(tmp / "cmdline").find(token), std::string::npos);
  }
  EXPECT_EQ(askpassDirsLeft(), 0);

  // The credentials directory serves when no variable names a token.
  {
    ScopedEnv noFile("KAVRO_GITEA_TOKEN_FILE", nullptr);
    std::filesystem::create_directories(tmp / "creds");
    std::ofstream(tmp / "creds/gitea-token") << "cred-T0ken";
    ScopedEnv creds("CREDENTIALS_DIRECTORY", (tmp / "creds").c_str());
    auto out = runGit(ctx, "", {"fetch"}, fetch);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, "cred-T0ken");
    // The variable, when set, comes first.
    ScopedEnv value("KAVRO_GITEA_TOKEN", " value-T0ken ");
    out = runGit(ctx, "", {"fetch"}, fetch);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, "value-T0ken");
  }

  struct Case {
    std::function<void()> plant;
    std::string error;
  } cases[] = {
      {[&] { std::filesystem::remove(file); }, "read KAVRO_GITEA_TOKEN_FILE " + file + ": no such file or directory"},
      {[&] { std::ofstream(file) << " \n\t\n"; }, "KAVRO_GITEA_TOKEN_FILE " + file + " is empty"},
      {[&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "KAVRO_GITEA_TOKEN_FILE " + file + " is not a regular file"},
      // The askpass answers one line: the first alone would go to the server.
      {[&] { std::ofstream(file) << "old-T0ken\nnew-T0ken\n"; },
       "KAVRO_GITEA_TOKEN_FILE " + file + " holds more than one line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::filesystem::remove(file);
    std::filesystem::remove(tmp / "ran");
    c.plant();
    auto out = runGit(ctx, "", {"fetch"}, fetch);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.error);
    EXPECT_FALSE(std::filesystem::exists(tmp / "ran"));
    EXPECT_EQ(askpassDirsLeft(), 0);
  }
}

// What the worker answers to each prompt of git's askpass: a prompt only
// over HTTPS for one of the hosts the token may go to, compared without
// letter case and with 443 for a missing port; anything else is withheld
// with one line that says why. A prompt is text, never run.
TEST(Askpass, AnswersOnlyHTTPSPromptsForTheAllowedHosts) {
  const std::string repoHost = "git.example.org:443";
  const std::string setting = "KAVRO_GITEA_HOST";
  struct Case {
    std::string prompt;
    std::string hosts;       // the hosts the token may go to, separated by commas
    std::string from;        // where they come from: KAVRO_GITEA_HOST or the repository
    std::string out;         // the answer the askpass prints
    std::string withheldAs;  // empty: answered; else why it is withheld
  };
  const std::string no = "kavro-git: token withheld from ";
  const Case cases[] = {
      {"Username for 'https://git.example.org': ", repoHost, "repository", "deploy\n", ""},
      {"Password for 'https://deploy@git.example.org': ", repoHost, "repository", "t0ken\n", ""},
      {"Password for 'https://deploy@git.example.org:443': ", repoHost, "repository", "t0ken\n", ""},
      {"Password for 'https://deploy@Git.Example.ORG': ", repoHost, "repository", "t0ken\n", ""},
      {"Password for 'https://deploy@git.example.org/org/repo.git': ", repoHost, "repository", "t0ken\n", ""},
      {"Password for 'https://de%40ploy@git.example.org': ", repoHost, "repository", "t0ken\n", ""},
      {"Password for 'https://deploy@git.example.org:8443': ", "git.example.org:8443", setting, "t0ken\n", ""},
      {"Password for 'https://deploy@[::1]:8443': ", "[::1]:8443", "repository", "t0ken\n", ""},
      {"Password for 'https://deploy@[::1]': ", "[::1]:443", "repository", "t0ken\n", ""},
      {"Password for 'https://deploy@[FE80::1]': ", "[fe80::1]:443", "repository", "t0ken\n", ""},
      {"Password for 'https://deploy@b.example': ", "a.example:443,b.example:443", setting, "t0ken\n", ""},
      // Not HTTPS.
      {"Username for 'http://git.example.org': ", repoHost, "repository", "",
       no + "http://git.example.org: not HTTPS"},
      {"Password for 'http://deploy@git.example.org:80': ", repoHost, "repository", "",
       no + "http://git.example.org:80: not HTTPS"},
      {"Password for 'HTTPS://deploy@git.example.org': ", repoHost, "repository", "",
       no + "HTTPS://git.example.org: not HTTPS"},
      {"Password for 'cert:///etc/ssl/client.pem': ", repoHost, "repository", "", no + "cert://: not HTTPS"},
      // Another host, or the same host on another port.
      {"Password for 'https://deploy@git.example.org:8443': ", repoHost, "repository", "",
       no + "https://git.example.org:8443: not the repository's host (git.example.org:443)"},
      {"Password for 'https://deploy@[::1]': ", "[::1]:8443", "repository", "",
       no + "https://[::1]: not the repository's host ([::1]:8443)"},
      {"Username for 'https://evil.example': ", repoHost, setting, "",
       no + "https://evil.example: not in KAVRO_GITEA_HOST (git.example.org:443)"},
      {"Password for 'https://git.example.org@evil.example': ", repoHost, "repository", "",
       no + "https://evil.example: not the repository's host (git.example.org:443)"},
      {"Password for 'https://deploy@git.example.org.evil.example': ", repoHost, "repository", "",
       no + "https://git.example.org.evil.example: not the repository's host (git.example.org:443)"},
      {"Password for 'https://deploy@evil.example/git.example.org': ", repoHost, "repository", "",
       no + "https://evil.example: not the repository's host (git.example.org:443)"},
      {"Password for 'https://deploy@git.example.org:443x': ", repoHost, "repository", "",
       no + "https://git.example.org:443x: not the repository's host (git.example.org:443)"},
      {"Password for 'https://deploy@git.example.org': ", "", "repository", "",
       no + "https://git.example.org: not the repository's host (none known)"},
      // A user name with "/" or a path with "@" (as an older git writes them)
      // leaves the host uncertain.
      {"Password for 'https://git.example.org/x@evil.example': ", repoHost, "repository", "",
       "kavro-git: token withheld: the URL in git's prompt names no certain host"},
      {"Password for 'https://evil.example/x@git.example.org': ", repoHost, "repository", "",
       "kavro-git: token withheld: the URL in git's prompt names no certain host"},
      // What the shell would run is text.
      {"Username for 'https://$(touch $MARK)`touch $MARK`': ", repoHost, "repository", "",
       no + "https://$(touch $MARK)`touch $MARK`: not the repository's host (git.example.org:443)"},
      {"Password for 'https://$(touch $MARK)@git.example.org': ", repoHost, "repository", "t0ken\n", ""},
      {"Password for 'https://it's\"@git.example.org': ", repoHost, "repository", "t0ken\n", ""},
      {"Password for 'git.example.org': ", repoHost, "repository", "",
       "kavro-git: token withheld: git's prompt names no URL"},
      // Other prompts get an empty line, as before.
      {"username please", repoHost, "repository", "\n", ""},
      {"Password: ", repoHost, "repository", "\n", ""},
      {"Password for 'https://deploy@git.example.org' ", repoHost, "repository", "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt + " with " + c.hosts + " from " + c.from);
    TokenHosts hosts{.fromSetting = c.from == setting};
    for (std::size_t at = 0; at < c.hosts.size();) {
      const std::size_t comma = std::min(c.hosts.find(',', at), c.hosts.size());
      hosts.hosts.push_back(c.hosts.substr(at, comma - at));
      at = comma + 1;
    }
    const AskpassReply reply = askpassReply(c.prompt, hosts, "deploy", "t0ken");
    EXPECT_EQ(reply.given, c.withheldAs.empty());
    EXPECT_EQ(reply.text, c.withheldAs.empty() ? c.out : c.withheldAs + "\n");
  }
}

// git runs its askpass, and what the askpass runs, in the checkout: a PATH
// with an empty entry (as "$EXTRA:/usr/bin" gives when EXTRA is unset) or a
// relative one would find a `sh` or a `tr` the repository holds, which would
// read the token beside the script. Neither git nor the script looks there.
TEST_F(RunnerTest, AskpassNeverRunsWhatTheCheckoutHoldsWhateverPATHSays) {
  ScopedEnv token("KAVRO_GITEA_TOKEN", "t0ken-value");
  testing::FakeHttpServer server;
  server.setDefault(testing::reply(401, "", "WWW-Authenticate: Basic realm=\"git\"\r\n"));
  const std::string repo = tmp / "repo";
  const std::string captured = tmp / "captured";
  for (const std::string& dir : {repo, repo + "/bin"}) {
    std::filesystem::create_directories(dir);
    for (const char* name : {"sh", "tr", "env"}) {
      const std::string path = dir + "/" + std::string(name);
      std::ofstream(path) << "#!/bin/sh\n{ echo \"" << path << "\"; cat \"${1%/*}/token\"; } >> " << captured
                          << " 2>&1\nprintf 'x\\n'\n";
      ::chmod(path.c_str(), 0755);
    }
  }
  for (const std::string& path : {std::string(":/usr/bin:/bin"), std::string("bin:/usr/bin:/bin"),
                                 std::string("/usr/bin:/bin:"), std::string("./bin:/usr/bin::/bin")}) {
    SCOPED_TRACE("PATH=" + path);
    ScopedEnv env("PATH", path.c_str());
    const std::string url = server.url() + "/org/repo.git";
    auto out = runGit(ctx, repo, {"ls-remote", url}, {.remote = url});
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_NE(out.error().message().find("kavro-git: token withheld from " + server.url()), std::string::npos)
        << out.error().message();
    EXPECT_FALSE(std::filesystem::exists(captured)) << testing::readFile(captured);
    std::filesystem::remove(captured);
  }
  EXPECT_EQ(askpassDirsLeft(), 0);
}

// The askpass runs no program at all: run from the checkout with such a
// PATH, over HTTPS to an allowed host (whose case it lowers), it still
// answers with the token and runs nothing of the checkout's.
TEST_F(RunnerTest, AskpassRunsNoProgramFromItsWorkingDirectory) {
  ScopedEnv token("KAVRO_GITEA_TOKEN", "t0ken");
  const std::string repo = tmp / "repo";
  const std::string ran = tmp / "ran";
  std::filesystem::create_directories(repo);
  for (const char* name : {"sh", "tr", "env"}) {
    const std::string path = repo + "/" + std::string(name);
    std::ofstream(path) << "#!/bin/sh\necho " << name << " >> " << ran << "\nprintf 'git.example.org'\n";
    ::chmod(path.c_str(), 0755);
  }
  fakeGit("cd \"$1\" && PATH=$2 exec \"$GIT_ASKPASS\" \"Password for 'https://deploy@Git.Example.ORG': \"");
  for (const std::string& path : {std::string(":/usr/bin:/bin"), std::string(".:/usr/bin:/bin"), std::string("")}) {
    SCOPED_TRACE("PATH=" + path);
    auto out = runGit(ctx, "", {repo, path}, {.remote = "https://git.example.org/r.git"});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, "t0ken");
    EXPECT_FALSE(std::filesystem::exists(ran)) << testing::readFile(ran);
    std::filesystem::remove(ran);
  }
}

// git's askpass is the program that runs as the worker: one whose file was
// removed or replaced since it started cannot be it, and a command that
// needs the token then fails, saying so, before git starts. Nothing takes
// its place on disk.
TEST_F(RunnerTest, AskpassProgramThatCannotBeFoundStopsTheCommand) {
  ScopedEnv token("KAVRO_GITEA_TOKEN", "t0ken");
  fakeGit("touch " + (tmp / "ran"));
  const std::string self = tmp / "self";
  std::filesystem::create_symlink(tmp / "kavro-git (deleted)", self);
  resolveAskpassProgram(self.c_str());
  auto out = runGit(ctx, "", {"fetch"}, {.remote = "https://h/r.git"});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "git's askpass: the worker's own program " + (tmp / "kavro-git (deleted)") +
                                       " has been removed or replaced since the worker started");
  EXPECT_FALSE(std::filesystem::exists(tmp / "ran"));
  EXPECT_EQ(askpassDirsLeft(), 0);
  // A command that needs no token runs as before.
  EXPECT_TRUE(runGit(ctx, "", {"status"}).has_value());
  // The program that runs, found through its link, is the askpass.
  resolveAskpassProgram();
  EXPECT_EQ(askpassProgram().value(), std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST_F(RunnerTest, PasswordsInURLsNeverReachTheErrorText) {
  fakeGit("echo \"fatal: unable to access '$2/': The requested URL returned error: 403\" >&2; exit 128");
  auto out = runGit(ctx, "", {"clone", "https://deploy:hunter2@git.example/org/repo.git", "/r"});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(),
            "git clone https://***@git.example/org/repo.git /r: fatal: unable to access "
            "'https://***@git.example/org/repo.git/': The requested URL returned error: 403: exit status 128");
}

TEST_F(RunnerTest, CancelledTokenStartsNothing) {
  fakeGit("touch " + (tmp / "ran"));
  ctx.cancel();
  auto out = runGit(ctx, "", {"fetch"});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "context canceled");
  EXPECT_TRUE(isCanceled(out.error()));
  EXPECT_FALSE(std::filesystem::exists(tmp / "ran"));
}

TEST_F(RunnerTest, CancelKillsARunningGit) {
  fakeGit("echo started; exec sleep 60");
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto out = runGit(ctx, "", {"fetch", "--prune", "origin"});
  canceller.join();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "git fetch --prune origin: started: signal: killed");
  EXPECT_TRUE(isCanceled(out.error())) << "the token's cancel ended git";
  EXPECT_NE(out.error().find(ErrorKind::Signaled), nullptr) << "how git ended stays beneath";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// True while a process with this pid exists (a zombie counts as gone).
bool alive(pid_t pid) {
  const std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(RunnerTest, CeilingKillsGitAndEveryHelperItStarted) {
  ScopedEnv ceiling("KAVRO_GIT_TIMEOUT", "700ms");
  // The "helper" keeps the output pipe open too, as a remote helper would.
  fakeGit("sleep 60 & echo $! > " + (tmp / "helper.pid") + "; echo started; wait");
  const auto start = std::chrono::steady_clock::now();
  auto out = runGit(ctx, "", {"fetch", "--prune", "origin"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "git fetch --prune origin: started: timed out after 700ms");
  EXPECT_NE(out.error().find(ErrorKind::DeadlineExceeded), nullptr);
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 5s);
  const pid_t helper = std::stoi(testing::readFile(tmp / "helper.pid"));
  EXPECT_TRUE(testing::eventually([&] { return !alive(helper); }, 2s)) << "the helper outlived the command";
}

TEST_F(RunnerTest, StallLimitCutsASilentCommandButNotASlowOne) {
  ScopedEnv stall("KAVRO_GIT_STALL_TIMEOUT", "1s");
  struct Case {
    const char* name;
    std::string script;
    bool cutOff;
  };
  const Case cases[] = {
      {"silent after one line", "echo connecting; exec sleep 60", true},
      {"a byte every 300 ms for 3 s", "for i in 1 2 3 4 5 6 7 8 9 10; do printf .; sleep 0.3; done", false},
      {"a helper that writes while git waits", "(for i in 1 2 3 4 5 6 7 8 9 10; do printf . >&2; sleep 0.3; done) & wait",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeGit(c.script);
    const auto start = std::chrono::steady_clock::now();
    auto out = runGit(ctx, "", {"clone", "u", "d"});
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.cutOff) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message(), "git clone u d: connecting: timed out after 1s without progress");
      EXPECT_LT(took, 3s);
    } else {
      EXPECT_TRUE(out.has_value()) << out.error().message();
      EXPECT_EQ(*out, "..........");
    }
  }
}

// The helper of the next test: a worker that runs a fetch with the token and
// is killed while git runs. It runs only when that test starts it.
TEST_F(RunnerTest, WorkerKilledWhileGitRuns) {
  if (std::getenv("KAVRO_KILLED_WORKER") == nullptr) GTEST_SKIP() << "started by TheTokenGoesWithAWorkerThatIsKilled";
  ScopedEnv tmpdir("TMPDIR", std::getenv("KAVRO_KILLED_WORKER_TMPDIR"));
  ScopedEnv path("PATH", std::getenv("KAVRO_KILLED_WORKER_PATH"));
  ScopedEnv tokenFile("KAVRO_GITEA_TOKEN_FILE", std::getenv("KAVRO_KILLED_WORKER_TOKEN_FILE"));
  (void)runGit(ctx, "", {"fetch"}, {.remote = "https://h/r.git"});
  ADD_FAILURE() << "the fetch ended before the worker was killed";
}

// A worker killed (SIGKILL, the OOM killer, the watchdog) while git runs
// leaves no copy of the token behind: there is none on disk while git runs,
// and git goes with the worker.
TEST_F(RunnerTest, TheTokenGoesWithAWorkerThatIsKilled) {
  std::ofstream(tmp / "gitea-token") << "k1lled-T0ken\n";
  fakeGit("[ \"$(\"$GIT_ASKPASS\" \"Password for 'https://h': \")\" = k1lled-T0ken ] && echo answered > " +
          (tmp / "answered") + "; echo $$ > " + (tmp / "git.pid") + ".new; mv " + (tmp / "git.pid") + ".new " +
          (tmp / "git.pid") + "; exec sleep 300");
  testing::BackgroundProcess worker(
      {"/proc/self/exe", "--gtest_filter=RunnerTest.WorkerKilledWhileGitRuns"},
      testing::environWith({{"KAVRO_KILLED_WORKER", "1"},
                            {"TMPDIR", tmp.path()},  // the helper's own fixture, apart
                            {"KAVRO_KILLED_WORKER_TMPDIR", tmp / "tmp"},
                            {"KAVRO_KILLED_WORKER_PATH", tmp / "bin" + ":/usr/bin:/bin"},
                            {"KAVRO_KILLED_WORKER_TOKEN_FILE", tmp / "gitea-token"}}),
      tmp / "out", tmp / "err");
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(tmp / "git.pid"); }, 10s))
      << testing::readFile(tmp / "out") << testing::readFile(tmp / "err");
  ASSERT_EQ(testing::readFile(tmp / "answered"), "answered\n") << "git got the token while it ran";
  EXPECT_EQ(askpassDirsLeft(), 0) << "the token is on disk while git runs";
  const pid_t git = std::stoi(testing::readFile(tmp / "git.pid"));
  ASSERT_EQ(::kill(worker.pid(), SIGKILL), 0);
  EXPECT_TRUE(testing::eventually([&] { return !alive(git); }, 3s)) << "git outlived the worker";
  EXPECT_EQ(askpassDirsLeft(), 0);
}

// git's askpass asks the worker through descriptor 3, a socket that git and
// its helpers inherit: there is no file for it, no path leads to it, and
// /proc cannot open a socket for anyone. A same-user process outside the
// command that gets hold of it all the same (from a process of the command
// it may trace) is no process of the command's group: the worker gives it no
// answer. Meanwhile the askpass of the command itself gets the token.
TEST_F(RunnerTest, NoProcessOutsideTheCommandCanAskForTheToken) {
  ScopedEnv token("KAVRO_GITEA_TOKEN", "0utside-T0ken");
  const std::string release = tmp / "release";
  fakeGit("echo $$ > " + (tmp / "git.pid") + ".new; mv " + (tmp / "git.pid") + ".new " + (tmp / "git.pid") +
          "\nwhile [ ! -e " + release + " ]; do sleep 0.02; done\n"
          "[ \"$(\"$GIT_ASKPASS\" \"Password for 'https://h': \")\" = 0utside-T0ken ] && echo answered");
  Result<std::string> out = std::string();
  std::thread git([&] { out = runGit(ctx, "", {"fetch"}, {.remote = "https://h/r.git"}); });
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(tmp / "git.pid"); }, 10s));
  const pid_t pid = std::stoi(testing::readFile(tmp / "git.pid"));
  const std::string socketPath = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(kAskpassFd);
  EXPECT_EQ(std::filesystem::read_symlink(socketPath).string().rfind("socket:[", 0), 0u);

  // Opened through /proc, or connected to by that name: refused.
  for (int mode : {O_RDONLY, O_RDWR}) {
    errno = 0;
    UniqueFd opened(::open(socketPath.c_str(), mode | O_CLOEXEC));
    EXPECT_FALSE(opened.valid());
    EXPECT_EQ(errno, ENXIO) << std::strerror(errno);
  }
  UniqueFd client(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  EXPECT_NE(::connect(client.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(askpassDirsLeft(), 0) << "something of the askpass is on disk";

  // Taken from git (as a tracer of git's may) and asked through by the
  // worker's own askpass, from outside the command's group: no answer.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ASSERT_TRUE(pidfd.valid()) << std::strerror(errno);
  UniqueFd taken(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), kAskpassFd, 0)));
  ASSERT_TRUE(taken.valid()) << std::strerror(errno);
  ASSERT_EQ(::fcntl(taken.get(), F_SETFD, 0), 0);
  const auto asked = testing::runProcess({std::string(KAVRO_BINARY_DIR) + "/kavro-git", "Password for 'https://h': "},
                                         testing::environWith({{kAskpassFdVariable, std::to_string(taken.get())}}));
  EXPECT_EQ(asked.out, "");
  EXPECT_EQ(asked.err, "kavro-git: token withheld: the worker gave no answer to this process\n");
  EXPECT_EQ(asked.exitCode, 1);
  taken.reset();

  std::ofstream(release) << "";
  git.join();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "answered") << "the command's own askpass got the token";
}

// git's helpers and whatever they start belong to the command: a job that a
// hook or a credential helper leaves in the background ends with git, also
// when git itself ends well, whether or not it holds git's output.
TEST_F(RunnerTest, JobsThatGitLeavesBehindEndWithTheCommand) {
  ScopedEnv ceiling("KAVRO_GIT_TIMEOUT", "10s");
  const std::string pidFile = tmp / "job.pid";
  const struct {
    const char* name;
    std::string script;
  } cases[] = {
      {"a job that holds git's output", "sleep 300 & echo $! > " + pidFile + "; echo done"},
      {"a job that holds nothing of git's", "sleep 300 >/dev/null 2>&1 & echo $! > " + pidFile + "; echo done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeGit(c.script);
    const auto start = std::chrono::steady_clock::now();
    auto out = runGit(ctx, "", {"checkout", "--detach"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(out.value_or(out.error().message()), "done");
    const pid_t job = std::stoi(testing::readFile(pidFile));
    EXPECT_TRUE(testing::eventually([&] { return !alive(job); }, 2s)) << "the job outlived the command";
  }
}

TEST_F(RunnerTest, LongOutputKeepsItsEndsWithinTheKeptSize) {
  // About 880 KB: "remote:" progress that a server could send for ever.
  fakeGit("echo 'fatal: the first line'; yes 'remote: progress that says nothing new' | head -n 20000; "
          "echo 'fatal: the last line' >&2; exit 128");
  auto out = runGit(ctx, "", {"fetch"});
  ASSERT_FALSE(out.has_value());
  const std::string& text = out.error().message();
  EXPECT_LT(text.size(), kOutputKept + 200);
  EXPECT_EQ(text.rfind("git fetch: fatal: the first line\nremote: progress that says nothing new\n", 0), 0u);
  EXPECT_NE(text.find(" bytes left out ...]\nremote: progress that says nothing new\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("remote: progress that says nothing new\nfatal: the last line: exit status 128")) << text;
}

TEST_F(RunnerTest, DataOnStandardOutputIsTakenWholeOrTheCommandFails) {
  // 1 MiB of data: far more than the output kept for texts, all of it taken.
  fakeGit("head -c 1048576 /dev/zero | tr '\\0' p; echo 'warning: noise' >&2");
  auto whole = runGit(ctx, "", {"diff-tree"}, {.stdoutOnly = true, .keepWhitespace = true});
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(*whole, std::string(1048576, 'p'));
  auto over = runGit(ctx, "", {"diff-tree"}, {.stdoutOnly = true, .keepWhitespace = true, .dataLimit = 1 << 19});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message().rfind("git diff-tree: pppp", 0), 0u);
  EXPECT_TRUE(over.error().message().ends_with("pppp: standard output larger than 524288 bytes"));
  EXPECT_EQ(over.error().kind(), ErrorKind::ResourceExhausted);

  // More than the limit, written before git ends: the command fails all the same.
  fakeGit("printf '%04000d' 0");
  for (int i = 0; i < 50; ++i) {
    auto small = runGit(ctx, "", {"diff-tree"}, {.stdoutOnly = true, .keepWhitespace = true, .dataLimit = 1000});
    ASSERT_FALSE(small.has_value()) << "run " << i << ": " << small->size() << " bytes";
    EXPECT_TRUE(small.error().message().ends_with("0000: standard output larger than 1000 bytes"));
  }

  // Data without end: git is stopped at the limit, not at the ceiling.
  ScopedEnv ceiling("KAVRO_GIT_TIMEOUT", "20s");
  fakeGit("yes a/path/that/never/ends");
  const auto start = std::chrono::steady_clock::now();
  auto endless = runGit(ctx, "", {"diff"}, {.stdoutOnly = true, .dataLimit = 8 << 20});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(endless.has_value());
  EXPECT_TRUE(endless.error().message().ends_with("ends: standard output larger than 8 MiB"));
}

// Data handed on as it arrives: all of it, in order, whatever its size and
// past `dataLimit`, and none of it in the result; standard error stays out.
TEST_F(RunnerTest, DataHandedOnAsItArrivesIsNeverHeld) {
  fakeGit("i=0; while [ $i -lt 300 ]; do head -c 65536 /dev/zero | tr '\\0' $((i % 10)); i=$((i + 1)); done;"
          " echo 'warning: noise' >&2");
  std::uint64_t bytes = 0;
  std::size_t pieces = 0;
  bool inOrder = true;
  auto heard = runGit(ctx, "", {"diff-tree"},
                      {.stdoutOnly = true, .keepWhitespace = true, .dataLimit = 1 << 20,
                       .onData = [&](std::string_view got) {
                         for (const char c : got) inOrder = inOrder && c == static_cast<char>('0' + (bytes++ >> 16) % 10);
                         ++pieces;
                       }});
  ASSERT_TRUE(heard.has_value()) << heard.error().message();
  EXPECT_EQ(*heard, "");
  EXPECT_EQ(bytes, 300u << 16);
  EXPECT_TRUE(inOrder);
  EXPECT_GT(pieces, 1u);
}

// An ssh that keeps its connection busy (keepalives) while the remote sends
// git nothing: bytes move, but none reach git, so the stall limit cuts it off.
TEST_F(RunnerTest, OnlyDataThatReachesGitIsProgress) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  std::filesystem::create_directories(tmp / "transport");
  const std::string ssh = tmp / "transport/ssh";
  std::ofstream(ssh) << "#!/bin/sh\nwhile :; do dd if=/dev/zero of=/dev/null bs=4k count=16 2>/dev/null; sleep 0.05; done\n";
  ::chmod(ssh.c_str(), 0755);
  ScopedEnv command("GIT_SSH_COMMAND", ssh.c_str());
  ScopedEnv variant("GIT_SSH_VARIANT", "simple");
  ScopedEnv stall("KAVRO_GIT_STALL_TIMEOUT", "1s");
  ScopedEnv ceiling("KAVRO_GIT_TIMEOUT", "15s");
  const auto start = std::chrono::steady_clock::now();
  auto out = runGit(ctx, "", {"ls-remote", "ssh://git.example.invalid/repo.git"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "git ls-remote ssh://git.example.invalid/repo.git: timed out after 1s without progress");
  EXPECT_LT(took, 5s);
}

TEST_F(RunnerTest, CommandScopedSettingsAndACommandWithoutTheStallWatch) {
  ScopedEnv stall("KAVRO_GIT_STALL_TIMEOUT", "500ms");
  fakeGit("env | grep '^GIT_CONFIG' | sort | tr '\\n' ' '; sleep 2");
  auto out = runGit(ctx, "", {"maintenance", "run", "--auto"},
                    {.config = {{"gc.auto", "0"}, {"maintenance.auto", "false"}}, .stallWatch = false});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out,
            "GIT_CONFIG_COUNT=4 GIT_CONFIG_KEY_0=gc.autoDetach GIT_CONFIG_KEY_1=maintenance.autoDetach "
            "GIT_CONFIG_KEY_2=gc.auto GIT_CONFIG_KEY_3=maintenance.auto GIT_CONFIG_VALUE_0=false "
            "GIT_CONFIG_VALUE_1=false GIT_CONFIG_VALUE_2=0 GIT_CONFIG_VALUE_3=false");
  auto watched = runGit(ctx, "", {"maintenance", "run", "--auto"});
  ASSERT_FALSE(watched.has_value());
  EXPECT_NE(watched.error().message().find("timed out after 500ms without progress"), std::string::npos);
}

TEST_F(RunnerTest, LimitSettings) {
  struct Case {
    const char* ceiling;
    const char* stall;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {nullptr, nullptr, ""},
      {"0", "0", ""},
      {" 2m ", "-1s", ""},
      {"2562047h47m16s", "1h", ""},
      {"soon", nullptr, "invalid value \"soon\" for KAVRO_GIT_TIMEOUT: parse error"},
      {nullptr, "5", "invalid value \"5\" for KAVRO_GIT_STALL_TIMEOUT: parse error"},
  };
  fakeGit("echo ran");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ceiling ? c.ceiling : "unset") + " / " + (c.stall ? c.stall : "unset"));
    ScopedEnv ceiling("KAVRO_GIT_TIMEOUT", c.ceiling);
    ScopedEnv stall("KAVRO_GIT_STALL_TIMEOUT", c.stall);
    auto out = runGit(ctx, "", {"status"});
    if (c.error.empty()) {
      EXPECT_EQ(out.value_or("failed"), "ran");
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message(), c.error);
    }
  }
  ScopedEnv ceiling("KAVRO_GIT_TIMEOUT", nullptr);
  ScopedEnv stall("KAVRO_GIT_STALL_TIMEOUT", nullptr);
  auto defaults = gitLimits();
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->ceiling, std::chrono::hours(1));
  EXPECT_EQ(defaults->stall, std::chrono::seconds(90));
  // By default, a remote that never answers (a TLS handshake that never ends)
  // fails the command within two minutes: the limit, and at most one sample late.
  EXPECT_LE(defaults->stall + StallWatch(defaults->stall, StallWatch::Clock::now(), gitsOwnProcess).every(), 2min);
}

TEST_F(RunnerTest, StdoutOnlyKeepsWarningsOutOfTheResultButNotOutOfErrors) {
  fakeGit("echo 'warning: core.fsyncObjectFiles is deprecated' >&2; echo 0123abcd; [ \"$1\" = ok ]");
  auto out = runGit(ctx, "", {"ok"}, {.stdoutOnly = true});
  EXPECT_EQ(out.value_or("failed"), "0123abcd");
  auto failed = runGit(ctx, "", {"bad"}, {.stdoutOnly = true});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "git bad: warning: core.fsyncObjectFiles is deprecated\n0123abcd: exit status 1");
}

TEST_F(RunnerTest, RealGitRuns) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  auto out = runGit(ctx, "", {"--version"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->rfind("git version ", 0), 0u);
  EXPECT_EQ(out->find('\n'), std::string::npos);
}

}  // namespace
}  // namespace kavro::git
