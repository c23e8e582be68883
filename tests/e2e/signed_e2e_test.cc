// The built worker with trust settings: a commit that no trusted key signed
// is never checked out, and a checkout is verified in place once when the
// settings change.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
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

using testing::cloneCommands;
using testing::concat;
using testing::moveCommands;
using testing::WorkerE2E;
using testing::writeDesired;

// The worker with trust settings against a history of signed and unsigned commits.
class SignedE2E : public WorkerE2E {
 public:
  void SetUp() override {
    WorkerE2E::SetUp();
    fs::create_directories(tmp / "keys");
    keys = std::make_unique<testing::SigningKeys>(tmp / "keys");
    state = tmp / "desired.json";
  }

  // Runs one cycle with `sha` desired; returns the events it caused after the registration.
  std::vector<std::string> cycle(const std::string& url, const std::string& sha,
                                 std::map<std::string, std::optional<std::string>> trust) {
    writeDesired(state, origin->bare(), sha);
    const size_t before = events().size();
    const auto r = runOnce(url, std::move(trust));
    EXPECT_EQ(r.exitCode, 0);
    auto ev = events(before);
    EXPECT_EQ(ev.size() >= 2 ? ev[0] + "," + ev[1] : "", "register starting,desired");
    return std::vector<std::string>(ev.begin() + std::min<long>(2, static_cast<long>(ev.size())), ev.end());
  }

  std::string verify(const std::string& sha) const {
    return "git -c gpg.ssh.allowedSignersFile=" + keys->allowedSigners() + " verify-commit " + sha;
  }

  std::map<std::string, std::optional<std::string>> ssh() const {
    return {{"KAVRO_ALLOWED_SIGNERS", keys->allowedSigners()}};
  }

  std::unique_ptr<testing::SigningKeys> keys;
  std::string state;
};

TEST_F(SignedE2E, AnUnsignedCommitIsNeverCheckedOutAndTheSignedOneStays) {
  const std::string signed1 = origin->commit("signed one", keys->ssh(true));
  const std::string unsignedCommit = origin->commit("not signed");
  const std::string signed2 = origin->commit("signed two", keys->ssh(true));
  writeDesired(state, origin->bare(), signed1);
  const std::string url = startService({"--state", state});

  // Verified after the fetch, before any file of it is written.
  auto firstMove = moveCommands("", signed1);
  firstMove.insert(firstMove.begin() + 2, verify(signed1));
  EXPECT_EQ(cycle(url, signed1, ssh()),
            concat({{"report syncing [] [" + signed1 + "] []"}, cloneCommands(origin->bare(), repo), firstMove,
                    {"git rev-parse HEAD", "report synced [" + signed1 + "] [" + signed1 + "] []"}}));
  // Verified when it was checked out: the steady cycle, in a new process, is as without the setting.
  EXPECT_EQ(cycle(url, signed1, ssh()),
            (std::vector<std::string>{"git rev-parse HEAD", "report synced [" + signed1 + "] [" + signed1 + "] []"}));

  const std::string refused = "commit " + unsignedCommit +
                              " is not signed by a trusted key: it carries no signature (exit status 1)";
  // The clone brought the commit: it is not fetched again.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cycle(url, unsignedCommit, ssh()),
              (std::vector<std::string>{"git rev-parse HEAD",
                                        "report syncing [" + signed1 + "] [" + unsignedCommit + "] []",
                                        testing::kOriginURLs, testing::hasCommitCommand(unsignedCommit),
                                        testing::wholeCommitCommand(unsignedCommit),
                                        verify(unsignedCommit), "git maintenance run --auto", "git rev-parse HEAD",
                                        "report failed [" + signed1 + "] [" + unsignedCommit + "] [" + refused + "]"}));
    EXPECT_EQ(testing::sh("git -C " + repo + " rev-parse HEAD"), signed1 + "\n");
    EXPECT_EQ(testing::sh("git -C " + repo + " status --porcelain"), "");
  }

  const auto moved = cycle(url, signed2, ssh());
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(moved.back(), "report synced [" + signed2 + "] [" + signed2 + "] []");
}

TEST_F(SignedE2E, TrustTurnedOnVerifiesTheCheckoutInPlaceOnce) {
  const std::string unsignedCommit = origin->head();
  writeDesired(state, origin->bare(), unsignedCommit);
  const std::string url = startService({"--state", state});
  ASSERT_EQ(cycle(url, unsignedCommit, {}).back(), "report synced [" + unsignedCommit + "] [" + unsignedCommit + "] []");

  // The setting comes while the checkout sits at the desired commit: verified
  // there, reported failed, and nothing is checked out.
  EXPECT_EQ(cycle(url, unsignedCommit, ssh()),
            (std::vector<std::string>{"git rev-parse HEAD", verify(unsignedCommit),
                                      "report failed [" + unsignedCommit + "] [" + unsignedCommit + "] [commit " +
                                          unsignedCommit +
                                          " is not signed by a trusted key: it carries no signature (exit status 1)]"}));

  const std::string signedCommit = origin->commit("signed", keys->gpg(true));
  std::map<std::string, std::optional<std::string>> both = ssh();
  both["KAVRO_GPG_KEYRING"] = keys->keyring();
  ASSERT_EQ(cycle(url, signedCommit, both).back(), "report synced [" + signedCommit + "] [" + signedCommit + "] []");
  EXPECT_EQ(cycle(url, signedCommit, both),
            (std::vector<std::string>{"git rev-parse HEAD", "report synced [" + signedCommit + "] [" + signedCommit + "] []"}));
  // Other settings: verified once more under them, then steady again.
  std::map<std::string, std::optional<std::string>> gpgOnly = {{"KAVRO_GPG_KEYRING", keys->keyring()}};
  EXPECT_EQ(cycle(url, signedCommit, gpgOnly),
            (std::vector<std::string>{"git rev-parse HEAD",
                                      "git -c gpg.ssh.allowedSignersFile=/dev/null verify-commit " + signedCommit,
                                      "report synced [" + signedCommit + "] [" + signedCommit + "] []"}));
  EXPECT_EQ(cycle(url, signedCommit, gpgOnly),
            (std::vector<std::string>{"git rev-parse HEAD", "report synced [" + signedCommit + "] [" + signedCommit + "] []"}));
}

}  // namespace
}  // namespace kavro
