// The built worker's metrics as Prometheus scrapes them through the node
// exporter's textfile collector, and what a first sync and a stop count.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/git_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_e2e.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::kWorker;
using testing::lines;
using testing::WorkerE2E;
using testing::writeDesired;

// The value of the first sample of `name` whose labels include every one of
// `labels` (written as name="value"), from a scrape; NaN when there is none.
double scraped(const std::string& text, const std::string& name, const std::vector<std::string>& labels) {
  for (const auto& l : lines(text)) {
    if (l.rfind(name + "{", 0) != 0 && l.rfind(name + " ", 0) != 0) continue;
    const auto close = l.rfind('}');
    const std::string set = close == std::string::npos ? "" : "," + l.substr(name.size() + 1, close - name.size() - 1) + ",";
    if (std::all_of(labels.begin(), labels.end(), [&](auto& lb) { return set.find("," + lb + ",") != std::string::npos; })) {
      return std::stod(l.substr(l.rfind(' ') + 1));
    }
  }
  return std::nan("");
}

TEST_F(WorkerE2E, MetricsReachPrometheusThroughTheTextfileCollector) {
  const std::string exporter = "/usr/bin/prometheus-node-exporter";
  ASSERT_TRUE(fs::exists(exporter)) << "scripts/setup.sh installs prometheus-node-exporter";
  // The directory as the README's recipe makes it: its owner (the collector's
  // user) and one group may add files, nobody else; the worker runs as a
  // user of its own with that group beside its own. Group 4 ("adm" on Debian)
  // stands in for the recipe's group.
  workspaceForNobody();
  const std::string textfile = tmp / "textfile";
  fs::create_directories(textfile);
  ASSERT_EQ(::chown(textfile.c_str(), 0, 4), 0);
  fs::permissions(textfile, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                fs::perms::others_exec);
  // Another local user cannot put the worker's file there first (to keep it
  // from ever being replaced, or to forge its values).
  const auto planted = testing::runProcess({"/usr/bin/setpriv", "--reuid=12345", "--regid=12345", "--clear-groups",
                                            "/usr/bin/touch", textfile + "/kavro-git-p1.prom"},
                                           testing::environWith({}));
  EXPECT_NE(planted.exitCode, 0);
  EXPECT_NE(planted.err.find("Permission denied"), std::string::npos) << planted.err;
  EXPECT_FALSE(fs::exists(textfile + "/kavro-git-p1.prom"));
  // A free loopback port for the exporter, which cannot report one it chose
  // itself; another when a server of another test takes it first. The
  // exporter says it listens once it does, so what answers there is this one.
  std::unique_ptr<testing::BackgroundProcess> nodeExporter;
  int port = 0;
  for (int attempt = 0; attempt < 10 && !nodeExporter; ++attempt) {
    port = testing::freePort();
    fs::remove(tmp / "exporter.err");
    auto started = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{exporter, "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                 "--collector.disable-defaults", "--collector.textfile",
                                 "--collector.textfile.directory=" + tmp / "textfile"},
        testing::environWith({}), tmp / "exporter.out", tmp / "exporter.err");
    std::optional<int> exited;
    const bool settled = testing::eventually([&] {
      if (testing::readFile(tmp / "exporter.err").find("msg=\"Listening on\"") != std::string::npos) return true;
      exited = started->wait(5ms);
      return exited.has_value();
    }, 20s);
    if (settled && !exited) {
      nodeExporter = std::move(started);
    } else if (testing::readFile(tmp / "exporter.err").find("address already in use") == std::string::npos) {
      break;
    }
  }
  ASSERT_TRUE(nodeExporter) << testing::readFile(tmp / "exporter.err");
  httplib::Client http("127.0.0.1", port);
  auto scrape = [&] {
    auto res = http.Get("/metrics");
    return res && res->status == 200 ? res->body : std::string();
  };
  ASSERT_TRUE(testing::eventually([&] { return !scrape().empty(); }, 20s)) << testing::readFile(tmp / "exporter.err");

  const std::string state = tmp / "desired.json";
  const std::string d = origin->head();
  const std::string unknown = "0123456789abcdef0123456789abcdef01234567";
  writeDesired(state, origin->bare(), d);
  const std::string url = startService({"--state", state});
  testing::BackgroundProcess worker({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--groups=4", kWorker,
                                     "--server", url, "--poll-interval", "300ms"},
                                    workerEnv({{"KAVRO_METRICS_FILE", tmp / "textfile/kavro-git-p1.prom"}}),
                                    tmp / "worker.out", tmp / "worker.err");
  const std::string w = "worker_id=\"w1\"";
  auto cycles = [&](const std::string& text, const std::string& outcome) {
    return scraped(text, "kavro_git_cycles_total", {w, "outcome=\"" + outcome + "\""});
  };
  // Scrapes until the exporter shows a cycle of this outcome; returns that scrape.
  auto scrapeAfter = [&](const std::string& outcome) {
    std::string text;
    EXPECT_TRUE(testing::eventually([&] { return cycles(text = scrape(), outcome) >= 1; }, 30s))
        << outcome << "\n" << text << testing::readFile(tmp / "worker.err");
    return text;
  };

  const std::string synced = scrapeAfter("synced");
  SCOPED_TRACE(synced);
  EXPECT_EQ(scraped(synced, "node_textfile_scrape_error", {}), 0);
  EXPECT_EQ(scraped(synced, "kavro_git_up", {w}), 1);
  EXPECT_EQ(cycles(synced, "failed"), 0);
  EXPECT_EQ(scraped(synced, "kavro_git_checkout_info", {w, "current=\"" + d + "\"", "desired=\"" + d + "\""}), 1);
  EXPECT_EQ(scraped(synced, "kavro_git_git_commands_total", {w, "command=\"clone\"", "result=\"ok\""}), 1);
  EXPECT_EQ(scraped(synced, "kavro_git_control_requests_total", {w, "endpoint=\"register\"", "result=\"ok\""}), 1);
  const double success = scraped(synced, "kavro_git_last_success_timestamp_seconds", {w});
  EXPECT_EQ(success, scraped(synced, "kavro_git_last_cycle_timestamp_seconds", {w}));
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_GT(success, now - 60);
  EXPECT_LE(success, now + 1);

  writeDesired(state, origin->bare(), unknown);
  const std::string failed = scrapeAfter("failed");
  EXPECT_EQ(scraped(failed, "node_textfile_scrape_error", {}), 0);
  EXPECT_EQ(scraped(failed, "kavro_git_checkout_info", {w, "current=\"" + d + "\"", "desired=\"" + unknown + "\""}), 1)
      << failed;
  EXPECT_GE(scraped(failed, "kavro_git_git_commands_total", {w, "command=\"cat-file\"", "result=\"failed\""}), 1);
  EXPECT_GE(scraped(failed, "kavro_git_consecutive_failures", {w}), 1);
  // Synced cycles go on every 300 ms until the worker fetches the unknown
  // commit, and one may end after the scrape above: the last success is the
  // one the failures found, at or after that scrape's, and before them.
  const double lastSuccess = scraped(failed, "kavro_git_last_success_timestamp_seconds", {w});
  EXPECT_GE(lastSuccess, success);
  EXPECT_GT(scraped(failed, "kavro_git_last_cycle_timestamp_seconds", {w}), lastSuccess);

  writeDesired(state, origin->bare(), "");
  const std::string idle = scrapeAfter("idle");
  EXPECT_EQ(scraped(idle, "node_textfile_scrape_error", {}), 0);
  EXPECT_EQ(scraped(idle, "kavro_git_consecutive_failures", {w}), 0);
  EXPECT_EQ(scraped(idle, "kavro_git_checkout_info", {w, "current=\"\"", "desired=\"\""}), 1) << idle;
  EXPECT_EQ(scraped(idle, "kavro_git_last_success_timestamp_seconds", {w}), lastSuccess);
  EXPECT_EQ(testing::readFile(tmp / "worker.err").find("metrics:"), std::string::npos);
  EXPECT_EQ(scraped(idle, "kavro_git_idle", {w}), 1);

  // A clean stop leaves the file saying the worker is down.
  worker.killGroup(SIGTERM);
  const std::string stopped = scrape();
  EXPECT_EQ(scraped(stopped, "kavro_git_up", {w}), 0) << stopped;
  EXPECT_EQ(scraped(stopped, "node_textfile_scrape_error", {}), 0);
}

// The samples of git commands that did not succeed ("failed", "timeout") whose
// value is not 0, one a line: empty when every command succeeded.
std::string failedGitCommands(const std::string& text) {
  std::string out;
  for (const auto& l : lines(text)) {
    if (l.rfind("kavro_git_git_commands_total{", 0) != 0 || l.find("result=\"ok\"") != std::string::npos) continue;
    if (l.substr(l.rfind(' ') + 1) != "0") out += l + "\n";
  }
  return out;
}

// A checkout that does not exist yet, or whose HEAD names no commit yet, is
// an answer to the revision query, not a failed git command: a first sync
// counts none, though it asks for the revision in both states.
TEST_F(WorkerE2E, FirstSyncCountsNoFailedGitCommand) {
  const std::string d = origin->head();
  const std::string url = startService({"--git-sha", d, "--git-url", origin->bare()});
  const std::string metrics = tmp / "metrics.prom";
  const auto r = runOnce(url, {{"KAVRO_METRICS_FILE", metrics}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(events().back(), "report synced [" + d + "] [" + d + "] []");
  const std::string text = testing::readFile(metrics);
  const std::string w = "worker_id=\"w1\"";
  EXPECT_EQ(scraped(text, "kavro_git_git_commands_total", {w, "command=\"clone\"", "result=\"ok\""}), 1) << text;
  EXPECT_GE(scraped(text, "kavro_git_git_commands_total", {w, "command=\"rev-parse\"", "result=\"ok\""}), 2) << text;
  EXPECT_EQ(failedGitCommands(text), "") << text;

  // A real failure still counts: a checkout whose HEAD git cannot read.
  std::ofstream(repo + "/.git/HEAD") << "garbage\n";
  (void)runOnce(url, {{"KAVRO_METRICS_FILE", metrics}});
  EXPECT_GE(scraped(testing::readFile(metrics), "kavro_git_git_commands_total",
                    {w, "command=\"rev-parse\"", "result=\"failed\""}), 1)
      << testing::readFile(metrics);
}

// A stop (SIGTERM) while git clones, fetches or checks out cuts the command
// short: that is no verdict on the sync, so no "failed" report goes to the
// service, and no failure is counted; the stopped cycle stays "syncing".
TEST_F(WorkerE2E, StopDuringAGitCommandSendsNoReportAndCountsNoFailure) {
  const std::string state = tmp / "desired.json";
  const std::string metrics = tmp / "metrics.prom";
  const std::string started = tmp / "slow-started";
  // Logs every command; the subcommand `slow` holds until it is killed.
  auto wrapGit = [&](const std::string& slow) {
    std::ofstream(tmp / "bin/git") << "#!/bin/sh\nprintf 'git %s\\n' \"$*\" >> " << log() << "\n"
                                   << "[ \"$1\" = '" << slow << "' ] && { : > " << started << "; exec sleep 60; }\n"
                                   << "exec /usr/bin/git \"$@\"\n";
  };
  for (const std::string slow : {"clone", "fetch", "checkout"}) {
    SCOPED_TRACE(slow);
    service.reset();
    fs::remove_all(tmp / "workspace");
    fs::remove(log());
    fs::remove(metrics);
    fs::remove(started);
    wrapGit("");
    writeDesired(state, origin->bare(), origin->head());
    const std::string url = startService({"--state", state});
    if (slow != "clone") {
      ASSERT_EQ(runOnce(url).exitCode, 0);
      writeDesired(state, origin->bare(), origin->commit(slow));
    }
    wrapGit(slow);
    testing::BackgroundProcess worker({kWorker, "--server", url, "--poll-interval", "1h"},
                                      workerEnv({{"KAVRO_METRICS_FILE", metrics}}), tmp / "worker.out",
                                      tmp / "worker.err");
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(started); }, 30s)) << testing::readFile(tmp / "worker.err");
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
    ASSERT_TRUE(worker.wait(10s).has_value()) << "the worker did not stop";
    const auto ev = events();
    std::vector<std::string> reports;
    for (const auto& e : ev) {
      if (e.rfind("report ", 0) == 0) reports.push_back(e.substr(0, e.find(' ', 7)));
    }
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), "report syncing") << testing::readFile(log());
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "report failed"), 0) << testing::readFile(log());
    const std::string text = testing::readFile(metrics);
    EXPECT_EQ(failedGitCommands(text), "") << text;
    EXPECT_EQ(scraped(text, "kavro_git_cycles_total", {"outcome=\"failed\""}), 0) << text;
    EXPECT_EQ(scraped(text, "kavro_git_consecutive_failures", {}), 0) << text;
    EXPECT_EQ(scraped(text, "kavro_git_up", {}), 0) << text;
    EXPECT_EQ(testing::readFile(tmp / "worker.err").find("failed"), std::string::npos)
        << testing::readFile(tmp / "worker.err");
  }
}

}  // namespace
}  // namespace kavro
