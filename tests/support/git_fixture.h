#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kavro::testing {

// git as a test of the checkout runs it: a private HOME and TMPDIR under
// `tmp`, no system configuration, umask 022, and no token in the
// environment, so neither the host's git settings nor an operator's token
// play a part. Put back as they were when the object goes.
class PrivateGit {
 public:
  explicit PrivateGit(const TempDir& tmp);

 private:
  std::unique_ptr<ScopedEnv> home_, noSystem_, tmpdir_, token_, user_;
};

// A bare "origin" repository with commits, made with real git in a temp dir.
class GitOrigin {
 public:
  // `files` extra files in the first commit (a larger tree for tests that need one).
  explicit GitOrigin(const std::string& dir, int files = 1);

  const std::string& bare() const { return bare_; }
  // Commits a change on main and pushes it; returns the new commit id.
  // `sign`, when given, is how to sign it (see SigningKeys).
  std::string commit(const std::string& message, const std::string& sign = "");
  std::string head() const;
  // Commits new contents for every file of the tree (of `files` files from
  // now on, when given); returns the new commit id.
  std::string rewriteTree(const std::string& message, int files = 0);

 private:
  int files_ = 1;
  int seed_ = 1;
  std::string bare_;
  std::string work_;
};

// Signing keys made for a test, each kind twice: a trusted key and another.
// SSH: ed25519 keys and an allowed-signers file naming the trusted one.
// OpenPGP: keys without a passphrase in a home of their own, and a keyring
// (a GNUPGHOME) that holds only the trusted key's public half.
class SigningKeys {
 public:
  explicit SigningKeys(const std::string& dir);

  const std::string& allowedSigners() const { return allowedSigners_; }
  const std::string& keyring() const { return keyring_; }
  // What GitOrigin::commit takes to sign with a key.
  std::string ssh(bool trusted) const;
  std::string gpg(bool trusted) const;

 private:
  std::string dir_;
  std::string allowedSigners_;
  std::string keyring_;
};

// A git smart-HTTP server that demands HTTP Basic auth: git http-backend
// under fcgiwrap behind nginx, on a loopback port, plain or with TLS.
class GitHttpServer {
 public:
  struct Options {
    // Empty: an address of the server's own, drawn from 127.0.0.0/8, for a
    // port that other tests and other runs of the suite want too (443).
    std::string host = "127.0.0.1";
    int port = 0;  // 0: a free port
    bool tls = false;
    std::string user = "ostrel";
    std::string password;
    // When set, every request is answered with a redirect (302) to this base
    // URL followed by the request's own path and query, and nothing is served.
    std::string redirectTo = "";
    // When set, nginx's limit_rate for every response (as "512k" or "1m",
    // bytes per second per connection): a pack of a few MB takes seconds.
    std::string limitRate = "";
  };
  // Serves the bare repositories found under `reposRoot` (URL path = path below it).
  GitHttpServer(const std::string& reposRoot, Options options);
  ~GitHttpServer();
  GitHttpServer(const GitHttpServer&) = delete;
  GitHttpServer& operator=(const GitHttpServer&) = delete;

  // "http://host:port" or "https://host[:port]".
  std::string url() const;
  // The address it listens on (the one drawn, when none was asked for).
  const std::string& host() const { return options_.host; }
  // With TLS: the certificate to hand to git through GIT_SSL_CAINFO.
  std::string caFile() const { return dir_.path() + "/cert.pem"; }
  // One line per request: the client, the remote user, the request, the
  // status and the Authorization header as it came (quoted; "-" when none).
  std::string accessLog() const { return readFile(dir_.path() + "/access.log"); }

 private:
  // Starts nginx on options_.host and options_.port; false when the address
  // was taken first, by another server.
  bool startNginx(const std::string& reposRoot, const std::vector<std::string>& env);

  TempDir dir_;
  Options options_;
  std::unique_ptr<BackgroundProcess> fcgi_;
  std::unique_ptr<BackgroundProcess> nginx_;
};

// A TCP port on `host` that nothing listens on right now (another test may
// take it before the caller's server does: see RefusedPort for a port that
// must stay closed).
int freePort(const std::string& host = "127.0.0.1");

// A loopback port held bound and never listened on for the object's life:
// every connection to it is refused, and no other test's server can take it
// meanwhile, as one could a port that freePort merely found free.
class RefusedPort {
 public:
  RefusedPort();
  int port() const { return port_; }

 private:
  UniqueFd fd_;  // the bound socket
  int port_ = 0;
};

// Git commands in tests run with this identity and without the host's configuration.
std::string gitCmd();

}  // namespace kavro::testing
