/*
 * Keeps what an observer is told in plain vectors that a test reads afterwards. Each callback
 * appends to the list for its kind of event, so order holds within a list but not between lists.
 * Text arrives as string views and is copied, since a view need not outlive the call.
 */
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/observe.h"

namespace kavro::testing {

// Notes everything the worker's modules tell the installed observer, and asks
// for a sign of life every `every`.
class RecordingObserver : public observe::Observer {
 public:
  explicit RecordingObserver(std::chrono::nanoseconds every = {}) : every_(every) {}

  void gitCommand(std::string_view command, observe::GitResult result) override {
    git.emplace_back(std::string(command), result);
  }
  void controlRequest(std::string_view endpoint, std::string_view result) override {
    requests.emplace_back(std::string(endpoint), std::string(result));
  }
  void syncStarted(std::string_view desired) override { syncs.emplace_back(desired); }
  void notice(std::string_view kind, std::string_view text) override {
    notices.emplace_back(std::string(kind), std::string(text));
  }
  void postSyncStarted(std::string_view sha) override { postSync.push_back("started " + std::string(sha)); }
  // Shares its list with the starts, so each outcome stands after the run it ends. A result other
  // than Ok or Timeout becomes "failed".
  void postSyncEnded(observe::GitResult result) override {
    postSync.emplace_back(result == observe::GitResult::Ok        ? "ok"
                          : result == observe::GitResult::Timeout ? "timeout"
                                                                  : "failed");
  }
  void output(std::string_view source, std::string_view line) override {
    lines.push_back(std::string(source) + ": " + std::string(line));
  }
  void alive() override { beats.push_back(std::chrono::steady_clock::now()); }
  std::chrono::nanoseconds aliveEvery() const override { return every_; }

  // The longest stretch without a sign of life between `from` and `to`.
  std::chrono::nanoseconds longestGap(std::chrono::steady_clock::time_point from,
                                      std::chrono::steady_clock::time_point to) const {
    // Beats are appended in steady-clock order, so `last` is the previous beat in the window. With
    // `from` 0, `to` 10 and beats at 3, 4 and 9, the gaps are 3, 1, 5 and 1: the answer is 5.
    std::chrono::nanoseconds longest{0};
    auto last = from;
    for (auto t : beats) {
      if (t < from || t > to) continue;
      longest = std::max<std::chrono::nanoseconds>(longest, t - last);
      last = t;
    }
    // The tail after the last beat counts too; without beats it is the whole window.
    return std::max<std::chrono::nanoseconds>(longest, to - last);
  }

  std::vector<std::pair<std::string, observe::GitResult>> git;
  std::vector<std::pair<std::string, std::string>> requests;
  std::vector<std::chrono::steady_clock::time_point> beats;
  std::vector<std::string> syncs;
  std::vector<std::pair<std::string, std::string>> notices;
  std::vector<std::string> postSync;  // "started <sha>", then "ok", "failed" or "timeout"
  std::vector<std::string> lines;     // output lines, "<source>: <line>"

 private:
  std::chrono::nanoseconds every_;
};

}  // namespace kavro::testing
