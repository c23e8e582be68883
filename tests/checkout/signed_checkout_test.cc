#include "git/signatures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>

#include "checkout/checkout.h"
#include "tests/support/git_fixture.h"
#include "tests/support/temp_dir.h"

namespace kavro::checkout {

using git::Trust;
using git::trustFromEnvironment;
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

std::string chomp(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A checkout of an origin whose commits are signed by trusted keys, by other
// keys, or not at all; real git, ssh-keygen and gpg.
class SignaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    for (const char* d : {"home", "tmp", "keys"}) fs::create_directories(tmp / d);
    home_ = std::make_unique<ScopedEnv>("HOME", (tmp / "home").c_str());
    noSystem_ = std::make_unique<ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1");
    tmpdir_ = std::make_unique<ScopedEnv>("TMPDIR", (tmp / "tmp").c_str());
    keys = std::make_unique<testing::SigningKeys>(tmp / "keys");
    origin = std::make_unique<testing::GitOrigin>(tmp.path());
    base = origin->head();
    repo = tmp / "checkout";
    auto co = CheckoutDir::open(repo);
    ASSERT_TRUE(co.has_value());
    ASSERT_TRUE(ensureRepo(ctx, *co, origin->bare()).has_value());
    // The host trusts every key the test made, in the places git and gpg
    // look by themselves; the worker must not lean on either.
    std::ofstream(tmp / "home/.gitconfig") << "[gpg \"ssh\"]\n\tallowedSignersFile = " << keys->allowedSigners()
                                           << "\n";
    gnupgHome_ = std::make_unique<ScopedEnv>("GNUPGHOME", keys->keyring().c_str());
  }

  std::string head() { return currentGitSHA(repo); }
  std::string git(const std::string& args) { return chomp(testing::sh(testing::gitCmd() + " -C " + repo + " " + args)); }

  // Moves the checkout to `sha` under `trust`, as a cycle does.
  Status moveTo(const std::string& sha, const Trust& trust) {
    auto co = CheckoutDir::open(repo);
    if (!co) return fail(co.error());
    return checkoutRevision(ctx, *co, sha, trust);
  }

  TempDir tmp;
  CancelToken ctx;
  std::unique_ptr<testing::SigningKeys> keys;
  std::unique_ptr<testing::GitOrigin> origin;
  std::string base;
  std::string repo;
  std::unique_ptr<ScopedEnv> home_, noSystem_, tmpdir_, gnupgHome_;
};

TEST_F(SignaturesTest, OnlyACommitSignedByAConfiguredKeyIsCheckedOut) {
  const std::string sshTrusted = origin->commit("ssh trusted", keys->ssh(true));
  const std::string sshOther = origin->commit("ssh other", keys->ssh(false));
  const std::string gpgTrusted = origin->commit("gpg trusted", keys->gpg(true));
  const std::string gpgOther = origin->commit("gpg other", keys->gpg(false));
  const std::string unsignedCommit = origin->commit("unsigned");
  const Trust ssh{.allowedSigners = keys->allowedSigners()};
  const Trust gpg{.gpgKeyring = keys->keyring()};
  const Trust both{.allowedSigners = keys->allowedSigners(), .gpgKeyring = keys->keyring()};
  const std::string missing = tmp / "keys/none";
  struct Case {
    const char* name;
    std::string sha;
    Trust trust;
    std::string error;  // empty: checked out; else the start of the text, then `words` somewhere in it
    std::string words;
  };
  const std::string notTrusted = " is not signed by a trusted key: ";
  const Case cases[] = {
      {"ssh: trusted key", sshTrusted, ssh, "", ""},
      {"ssh: another key", sshOther, ssh, "commit " + sshOther + notTrusted, "No principal matched"},
      {"ssh: unsigned", unsignedCommit, ssh, "commit " + unsignedCommit + notTrusted + "it carries no signature",
       "exit status 1"},
      {"ssh: an OpenPGP signature the host trusts", gpgTrusted, ssh, "commit " + gpgTrusted + notTrusted,
       "No public key"},
      {"ssh: the file is missing", sshTrusted, Trust{.allowedSigners = missing},
       "commit " + sshTrusted + " cannot be verified: KAVRO_ALLOWED_SIGNERS names \"" + missing +
           "\": no such file or directory",
       ""},
      {"gpg: trusted key", gpgTrusted, gpg, "", ""},
      {"gpg: another key", gpgOther, gpg, "commit " + gpgOther + notTrusted, "No public key"},
      {"gpg: unsigned", unsignedCommit, gpg, "commit " + unsignedCommit + notTrusted + "it carries no signature", ""},
      {"gpg: an SSH signature the host trusts", sshTrusted, gpg, "commit " + sshTrusted + notTrusted,
       "No principal matched"},
      {"gpg: the keyring is missing", gpgTrusted, Trust{.gpgKeyring = missing},
       "commit " + gpgTrusted + " cannot be verified: KAVRO_GPG_KEYRING names \"" + missing +
           "\": no such file or directory",
       ""},
      {"gpg: the keyring is a file", gpgTrusted, Trust{.gpgKeyring = keys->allowedSigners()},
       "commit " + gpgTrusted + " cannot be verified: KAVRO_GPG_KEYRING names \"" + keys->allowedSigners() +
           "\": not a directory",
       ""},
      {"both: an SSH signature", sshTrusted, both, "", ""},
      {"both: an OpenPGP signature", gpgTrusted, both, "", ""},
      {"both: another key", sshOther, both, "commit " + sshOther + notTrusted, "No principal matched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(moveTo(base, {}).has_value());
    const std::string readme = testing::readFile(repo + "/README");
    const Status moved = moveTo(c.sha, c.trust);
    if (c.error.empty()) {
      EXPECT_TRUE(moved.has_value()) << moved.error().message();
      EXPECT_EQ(head(), c.sha);
      continue;
    }
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().message().rfind(c.error, 0), 0u) << moved.error().message();
    EXPECT_NE(moved.error().message().find(c.words), std::string::npos) << moved.error().message();
    EXPECT_EQ(head(), base) << "the checkout stays where it was";
    EXPECT_EQ(testing::readFile(repo + "/README"), readme);
    EXPECT_EQ(git("status --porcelain"), "");
  }
}

TEST_F(SignaturesTest, TheRecordKeepsWhatPassedUnderWhichSettings) {
  const std::string signedCommit = origin->commit("signed", keys->ssh(true));
  const Trust ssh{.allowedSigners = keys->allowedSigners()};
  ASSERT_TRUE(moveTo(signedCommit, ssh).has_value());
  {
    auto co = CheckoutDir::open(repo);
    ASSERT_TRUE(co.has_value());
    EXPECT_EQ(co->verified(), verifiedMark(signedCommit, ssh));
    EXPECT_NE(co->verified(), verifiedMark(signedCommit, Trust{.gpgKeyring = keys->keyring()}));
  }
  // A later move with the settings off keeps the mark of the commit it named.
  const std::string next = origin->commit("next");
  ASSERT_TRUE(moveTo(next, {}).has_value());
  auto co = CheckoutDir::open(repo);
  ASSERT_TRUE(co.has_value());
  EXPECT_EQ(co->verified(), verifiedMark(signedCommit, ssh));
  EXPECT_EQ(co->unfinished().work, Work::None);
}

// The mark covers what the trust files hold, not only where they are: a key
// taken out of the same file, or added to the same keyring, makes it differ.
TEST_F(SignaturesTest, TheMarkFollowsWhatTheTrustFilesHold) {
  const std::string sha(40, 'a');
  const Trust both{.allowedSigners = keys->allowedSigners(), .gpgKeyring = keys->keyring()};
  const std::string before = verifiedMark(sha, both);
  EXPECT_EQ(verifiedMark(sha, both), before) << "the same files give the same mark";
  // What gpg writes as it runs does not change what is trusted.
  std::ofstream(keys->keyring() + "/random_seed", std::ios::app) << "noise";
  std::ofstream(keys->keyring() + "/pubring.kbx.lock") << "123";
  EXPECT_EQ(verifiedMark(sha, both), before);
  fs::remove(keys->keyring() + "/pubring.kbx.lock");

  const std::string signers = testing::readFile(keys->allowedSigners());
  std::ofstream(keys->allowedSigners(), std::ios::trunc) << "";
  EXPECT_NE(verifiedMark(sha, both), before) << "a key removed from the allowed-signers file";
  std::ofstream(keys->allowedSigners(), std::ios::trunc) << signers;
  EXPECT_EQ(verifiedMark(sha, both), before);

  testing::sh("gpg --homedir " + keys->keyring() + " --batch --quiet --quick-gen-key --passphrase '' " +
              "extra@example.com ed25519 sign never 2>/dev/null");
  EXPECT_NE(verifiedMark(sha, both), before) << "a key added to the keyring";
}

// A checkout cut short on its way to a commit that no longer passes (its
// key was taken out since): the repair does not finish writing that commit.
// It takes the paths it was writing back to where it started, and the
// checkout of the desired commit runs as always: a hand edit that it would
// overwrite makes git refuse, and stays.
TEST_F(SignaturesTest, TheRepairWritesNothingOfACommitThatNoLongerPasses) {
  const Trust ssh{.allowedSigners = keys->allowedSigners()};
  const std::string g = testing::gitCmd();
  const std::string work = tmp / "work";
  testing::sh(g + " clone -q " + origin->bare() + " " + work);
  auto commitIn = [&](const std::string& script, bool trusted, const std::string& message) {
    const std::string out = testing::sh("cd " + work + " && " + script + " && " + keys->ssh(trusted) + " " + g +
                                        " commit -qaS -m " + message + " && " + g +
                                        " push -q origin HEAD:main 2>&1 && " + g + " rev-parse HEAD");
    return out.substr(out.size() - 41, 40);
  };
  const std::string dropped = commitIn("echo evil > evil.sh && " + g + " add evil.sh", false, "dropped");
  const std::string wanted = commitIn(g + " rm -q evil.sh && echo x >> README", true, "wanted");
  for (const bool handEdit : {false, true}) {
    SCOPED_TRACE(handEdit ? "with a hand edit the desired commit would overwrite" : "clean");
    ASSERT_TRUE(moveTo(base, {}).has_value());
    testing::sh(g + " -C " + repo + " fetch -q origin");
    if (handEdit) std::ofstream(repo + "/README", std::ios::app) << "edited by hand\n";
    { ASSERT_TRUE(CheckoutDir::open(repo)->begin(Work::Checkout, base, dropped).has_value()); }
    // What the cut-short checkout towards the commit wrote: its new file, HEAD not moved.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::ofstream(repo + "/evil.sh") << "evil\n";
    const Status moved = moveTo(wanted, ssh);
    EXPECT_FALSE(fs::exists(repo + "/evil.sh"));
    if (handEdit) {
      ASSERT_FALSE(moved.has_value());
      EXPECT_EQ(exitStatus(moved.error()), 1) << moved.error().message();
      EXPECT_EQ(head(), base);
      EXPECT_NE(testing::readFile(repo + "/README").find("edited by hand"), std::string::npos);
      testing::sh(g + " -C " + repo + " checkout -q -- README");
    } else {
      ASSERT_TRUE(moved.has_value()) << moved.error().message();
      EXPECT_EQ(head(), wanted);
      EXPECT_EQ(git("status --porcelain"), "");
    }
  }
}

// A git that never ran gives no verdict on the signature: its failure is
// passed on as every other git command's, never taken for the silence of
// verify-commit over a commit that carries no signature.
TEST_F(SignaturesTest, AGitThatNeverRanIsNoVerdict) {
  const Trust ssh{.allowedSigners = keys->allowedSigners()};
  const std::string signedCommit = origin->commit("ssh trusted", keys->ssh(true));
  ASSERT_TRUE(moveTo(signedCommit, {}).has_value());
  fs::create_directories(tmp / "empty");
  struct Case {
    const char* name;
    const char* variable;
    std::string value;
    ErrorKind kind;
    std::string error;
  };
  const Case cases[] = {
      {"no git on PATH", "PATH", tmp / "empty", ErrorKind::NotFound,
       "exec: \"git\": executable file not found in $PATH"},
      {"a time limit that is no duration", "KAVRO_GIT_TIMEOUT", "soon", ErrorKind::InvalidArgument,
       "invalid value \"soon\" for KAVRO_GIT_TIMEOUT: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.variable, c.value.c_str());
    const Status verified = git::verifyCommit(ctx, repo, signedCommit, ssh);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().message(), c.error);
    EXPECT_EQ(verified.error().kind(), c.kind);
  }
  EXPECT_TRUE(git::verifyCommit(ctx, repo, signedCommit, ssh).has_value()) << "with git as it was, the commit passes";
}

TEST(Trust, SettingsAreTrimmedAndMadeAbsolute) {
  ScopedEnv signers("KAVRO_ALLOWED_SIGNERS", "  keys/allowed \n");
  ScopedEnv keyring("KAVRO_GPG_KEYRING", "/etc/kavro-git/keyring");
  const Trust t = trustFromEnvironment();
  EXPECT_EQ(t.allowedSigners, fs::current_path().string() + "/keys/allowed");
  EXPECT_EQ(t.gpgKeyring, "/etc/kavro-git/keyring");
  EXPECT_TRUE(t.on());
  ScopedEnv off1("KAVRO_ALLOWED_SIGNERS", " ");
  ScopedEnv off2("KAVRO_GPG_KEYRING", nullptr);
  EXPECT_FALSE(trustFromEnvironment().on());
}

}  // namespace
}  // namespace kavro::checkout
