/*
 * Tests how a worker's settings come about. parseFlags takes defaults from the environment and
 * lays the command line over them, giving either a Config or a message with an exit status.
 * completeConfig then names the first required setting that is missing, or fills in the worker id
 * and checkout directory. The last test covers what is made from a finished Config: the startup
 * line and the client's base URL. The fixture unsets the variables first, so values on the machine
 * running the tests cannot reach an expectation.
 */
#include "cmd/kavro-git/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "base/text.h"
#include "control/worker_api.h"
#include "tests/support/temp_dir.h"

namespace kavro::cmd {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// Every variable the settings read starts unset.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"KAVRO_SERVER", "KAVRO_API_KEY", "ZORVEL_TOKEN", "WORKER_PROJECT_ID", "WORKER_PROFILE_ID",
                             "WORKER_ID", "PROJECT_REPO_DIR", "WORKSPACE"}) {
      cleared_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
  }
  // Keeps the guards for the whole test: as locals of SetUp they would end, and their effect with
  // them, before the test body ran.
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

TEST_F(SettingsTest, ArgumentListsGiveSettings) {
  // A row lists its arguments and the settings they change; members left out keep the defaults
  // given here.
  struct Case {
    std::vector<std::string> args;
    std::string server = kDefaultServerURL;
    std::string apiKey;
    std::string projectID;
    std::chrono::nanoseconds interval = 30s;
    bool once = false;
  } cases[] = {
      {{}},
      {{"-server=http://s", "--api-key", "K", "-once"}, "http://s", "K", "", 30s, true},
      {{"--server", "-once"}, "-once"},  // a value is taken whatever it looks like
      {{"-once", "false", "-server", "X"}, kDefaultServerURL, "", "", 30s, true},
      {{"--", "-server", "X"}},
      {{"-", "-server", "X"}},
      {{"-poll-interval", "-5s"}, kDefaultServerURL, "", "", -5s},
      {{"-poll-interval=1h30m", "-poll-interval=0"}, kDefaultServerURL, "", "", 0s},
      {{"-once=F"}},
      {{"-once=T", "--once=0"}},
      {{"-once=TRUE"}, kDefaultServerURL, "", "", 30s, true},
      {{"-api-key", "   "}, kDefaultServerURL, "   "},
      {{"-project-id= p "}, kDefaultServerURL, "", " p "},
      {{"-api-key=a", "-api-key=b", "ignored", "-api-key=c"}, kDefaultServerURL, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args, " "));
    // Parsing stops at the first plain word, at "-" and at "--". In {"-once", "false", "-server",
    // "X"} a boolean option does not take the next argument, so "false" is a plain word: once is
    // true and the server keeps its default. In the last row "ignored" ends parsing before
    // -api-key=c, and of the two keys read, the later one, "b", wins. Values are taken as written,
    // so -5s and a key of three blanks pass.
    const FlagOutcome out = parseFlags("kavro-git", c.args);
    ASSERT_TRUE(out.config.has_value()) << out.message;
    EXPECT_EQ(out.config->serverURL, c.server);
    EXPECT_EQ(out.config->apiKey, c.apiKey);
    EXPECT_EQ(out.config->projectID, c.projectID);
    EXPECT_EQ(out.config->pollInterval, c.interval);
    EXPECT_EQ(out.config->once, c.once);
  }
}

TEST_F(SettingsTest, EachTextOptionSetsItsOwnSettingAlone) {
  const struct {
    const char* option;
    // A pointer to a member lets one loop read any of the six settings from any Config and compare
    // which setting an option belongs to.
    std::string Config::*setting;
  } cases[] = {
      {"api-key", &Config::apiKey},       {"profile-id", &Config::profileID}, {"project-id", &Config::projectID},
      {"repo-dir", &Config::repoDir},     {"server", &Config::serverURL},     {"worker-id", &Config::workerID},
  };
  // The settings without any arguments, against which the loops below detect an option that
  // touches a setting other than its own.
  const Config before = *parseFlags("p", {}).config;
  for (const auto& c : cases) {
    for (const auto& args : {std::vector<std::string>{std::string("-") + c.option + "=given"},
                             std::vector<std::string>{std::string("--") + c.option, "given"}}) {
      SCOPED_TRACE(join(args, " "));
      const FlagOutcome out = parseFlags("p", args);
      ASSERT_TRUE(out.config.has_value()) << out.message;
      for (const auto& other : cases) {
        SCOPED_TRACE(other.option);
        // The setting of the option under test must hold "given"; the other five must equal the
        // baseline.
        EXPECT_EQ((*out.config).*other.setting, other.setting == c.setting ? "given" : before.*other.setting);
      }
      EXPECT_EQ(out.config->pollInterval, before.pollInterval);
      EXPECT_EQ(out.config->once, before.once);
    }
  }
}

// No partial settings come back: {"-once", "-server"} has a valid first option and still gives no
// config. Messages show one dash however the option was typed, so --nope=1 is reported as -nope.
// An interval needs a unit, so "5" is refused, though a bare 0 is accepted in the table further
// up.
TEST_F(SettingsTest, BadArgumentsGiveMessageUsageAndStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: the usage listing alone (help)
    int status;
  } cases[] = {
      {{"---x"}, "bad flag syntax: ---x", 2},
      {{"--=x"}, "bad flag syntax: --=x", 2},
      {{"-=x"}, "bad flag syntax: -=x", 2},
      {{"-nope"}, "flag provided but not defined: -nope", 2},
      {{"--nope=1"}, "flag provided but not defined: -nope", 2},
      {{"-once", "-server"}, "flag needs an argument: -server", 2},
      {{"-poll-interval", "5"}, "invalid value \"5\" for flag -poll-interval: parse error", 2},
      {{"-poll-interval=soon"}, "invalid value \"soon\" for flag -poll-interval: parse error", 2},
      {{"-once=yes"}, "invalid boolean value \"yes\" for -once: parse error", 2},
      {{"-once="}, "invalid boolean value \"\" for -once: parse error", 2},
      {{"-h"}, "", 0},
      {{"--help"}, "", 0},
      {{"-help=1"}, "", 0},
      {{"-once", "--h=x"}, "", 0},
  };
  const std::string listing = usage("prog");
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args, " "));
    const FlagOutcome out = parseFlags("prog", c.args);
    EXPECT_FALSE(out.config.has_value());
    EXPECT_EQ(out.exitStatus, c.status);
    // Help prints the listing alone, with status 0. An error puts its own line before the same
    // listing, with status 2.
    EXPECT_EQ(out.message, c.message.empty() ? listing : c.message + "\n" + listing);
  }
}

TEST_F(SettingsTest, UsageListingShowsEnvironmentDefaultsButNeverTheKey) {
  ScopedEnv server("KAVRO_SERVER", "  https://varnock.test/  ");
  ScopedEnv key("KAVRO_API_KEY", "do-not-show");
  // The blanks and the quote mark test how a default is shown: the project id keeps its blanks and
  // has the quote escaped, whereas the server above appears trimmed.
  ScopedEnv project("WORKER_PROJECT_ID", " p\"1 ");
  ScopedEnv worker("WORKER_ID", "w1");
  // The key has a value here and its entry still shows no default. The profile id and repo dir
  // have none because their variables are unset.
  EXPECT_EQ(usage("/usr/bin/kavro-git"),
            "Usage of /usr/bin/kavro-git:\n"
            "  -api-key string\n    \tVarnock API key\n"
            "  -once\n    \tsync once and exit\n"
            "  -poll-interval duration\n    \tdesired-revision polling interval (default 30s)\n"
            "  -profile-id string\n    \tKAVRO worker profile id\n"
            "  -project-id string\n    \tKAVRO project id (default \" p\\\"1 \")\n"
            "  -repo-dir string\n    \tproject checkout directory\n"
            "  -server string\n    \tVarnock server URL (default \"https://varnock.test/\")\n"
            "  -worker-id string\n    \tstable worker id (default \"w1\")\n");
}

TEST_F(SettingsTest, EnvironmentDefaults) {
  {
    // A blank key counts as missing, so the lookup goes on to ZORVEL_TOKEN, whose surrounding
    // blanks and newline are trimmed.
    ScopedEnv blank("KAVRO_API_KEY", "   ");
    ScopedEnv zorvel("ZORVEL_TOKEN", " z-key\n");
    EXPECT_EQ(parseFlags("p", {}).config->apiKey, "z-key");
  }
  {
    ScopedEnv key("KAVRO_API_KEY", " k-key ");
    ScopedEnv zorvel("ZORVEL_TOKEN", "z-key");
    EXPECT_EQ(parseFlags("p", {}).config->apiKey, "k-key");
    // An option given as empty still overrides the environment; it does not fall back to " k-key
    // ".
    EXPECT_EQ(parseFlags("p", {"-api-key="}).config->apiKey, "");
  }
  ScopedEnv server("KAVRO_SERVER", " \t ");
  EXPECT_EQ(parseFlags("p", {}).config->serverURL, kDefaultServerURL);
  ScopedEnv project("WORKER_PROJECT_ID", " p1 ");
  ScopedEnv repo("PROJECT_REPO_DIR", " /r ");
  // Unlike the keys and the server, the project id and the repo dir keep their blanks.
  EXPECT_EQ(parseFlags("p", {}).config->projectID, " p1 ");
  EXPECT_EQ(parseFlags("p", {}).config->repoDir, " /r ");
}

TEST_F(SettingsTest, RequiredSettingsInOrder) {
  struct Case {
    Config cfg;
    std::optional<std::string> want;
  };
  auto make = [](std::string key, std::string project, std::string profile) {
    Config c;
    c.apiKey = std::move(key);
    c.projectID = std::move(project);
    c.profileID = std::move(profile);
    return c;
  };
  // One missing setting is reported at a time, in the order key, project, profile. The last row
  // shows that a single blank counts as given.
  const Case cases[] = {
      {make("", "", ""), "KAVRO_API_KEY, ZORVEL_TOKEN, or --api-key is required"},
      {make("k", "", ""), "WORKER_PROJECT_ID or --project-id is required"},
      {make("k", "p", ""), "WORKER_PROFILE_ID or --profile-id is required"},
      {make(" ", " ", " "), std::nullopt},
  };
  for (const auto& c : cases) {
    // A copy, because completeConfig fills in the Config it is handed and the table is const.
    Config cfg = c.cfg;
    EXPECT_EQ(completeConfig(cfg), c.want);
  }
}

TEST_F(SettingsTest, DerivesWorkerIDAndCheckoutDirectory) {
  Config cfg;
  cfg.apiKey = "k";
  cfg.projectID = " p1 ";
  cfg.profileID = "web";
  // completeConfig returns a message when something is missing, so an empty result means success.
  ASSERT_FALSE(completeConfig(cfg).has_value());
  const std::string host = control::hostName();
  // The id joins the program name, project, profile and host name, blanks included. Where the host
  // has no name, the process id stands in for it.
  EXPECT_EQ(cfg.workerID, "kavro-git- p1 -web-" + (host.empty() ? "pid-" + std::to_string(::getpid()) : host));
  EXPECT_EQ(cfg.repoDir, "/workspace/projects/ p1 ");

  struct Case {
    const char* workspace;
    const char* want;
  } cases[] = {
      {"   ", "/workspace/projects/p1"},
      {" /srv//ws/ ", "/srv/ws/projects/p1"},
      {"rel/./ws", "rel/ws/projects/p1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workspace);
    // A WORKSPACE of blanks counts as unset. Otherwise it is trimmed and its path tidied: "
    // /srv//ws/ " becomes /srv/ws. A relative path stays relative.
    ScopedEnv ws("WORKSPACE", c.workspace);
    Config again;
    again.apiKey = "k";
    again.projectID = "p1";
    again.profileID = "web";
    // An id that is already set must come through unchanged.
    again.workerID = "given";
    ASSERT_FALSE(completeConfig(again).has_value());
    EXPECT_EQ(again.repoDir, c.want);
    EXPECT_EQ(again.workerID, "given");
  }
}

TEST_F(SettingsTest, StartupLineAndBaseURL) {
  Config cfg;
  cfg.workerID = "w";
  cfg.projectID = "p";
  cfg.profileID = "f";
  cfg.repoDir = "/r";
  cfg.apiKey = "secret";
  cfg.serverURL = "http://s:1/base///";
  const std::string line = startupLine(cfg);
  EXPECT_EQ(line.rfind("kavro-git ", 0), 0u);
  // The text between the program name and the closing bracket is not compared, so it may change
  // without breaking this test.
  EXPECT_NE(line.find(") worker_id=w project=p profile=f repo=/r\n"), std::string::npos);
  EXPECT_EQ(line.find("secret"), std::string::npos);
  auto transport = std::make_shared<control::HttpTransport>(control::TransportOptions{});
  EXPECT_EQ(makeClient(cfg, transport).baseURL(), "http://s:1/base");
  cfg.serverURL = "http://s/ ";
  // The slash is followed by a blank and so is not at the end: nothing is stripped, unlike the
  // three slashes above.
  EXPECT_EQ(makeClient(cfg, transport).baseURL(), "http://s/ ");
}

}  // namespace
}  // namespace kavro::cmd
