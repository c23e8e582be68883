/*
 * Sets up the git side of a test out of real programs run through the shell: an origin repository,
 * signing keys, and nginx with fcgiwrap in front of git http-backend. An origin commits in a work
 * tree and pushes to a bare repository, whose main branch is what callers are told about. The
 * signing helpers return environment assignments that a commit puts before its git command. The
 * HTTP server starts fcgiwrap first, then tries addresses until nginx holds one, and stops both
 * before its directory goes.
 */
#include "tests/support/git_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>

namespace kavro::testing {

PrivateGit::PrivateGit(const TempDir& tmp) {
  ::umask(022);
  // The directories exist before HOME and TMPDIR name them, so a program started afterwards can
  // write there at once.
  std::filesystem::create_directories(tmp / "home");
  std::filesystem::create_directories(tmp / "tmp");
  home_ = std::make_unique<ScopedEnv>("HOME", (tmp / "home").c_str());
  noSystem_ = std::make_unique<ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1");
  tmpdir_ = std::make_unique<ScopedEnv>("TMPDIR", (tmp / "tmp").c_str());
  token_ = std::make_unique<ScopedEnv>("KAVRO_GITEA_TOKEN", nullptr);
  user_ = std::make_unique<ScopedEnv>("KAVRO_GITEA_USER", nullptr);
}

// No automatic gc: one that detached itself would prune the object
// directories under the next command of the test's own (a rewrite of a large
// tree then fails with "unable to create temporary file").
std::string gitCmd() {
  // The text starts with environment assignments, so it fits only where a shell command begins:
  // after "&&", or behind further assignments as in GitOrigin::commit. GIT_CONFIG_GLOBAL=/dev/null
  // hides a user's own configuration even where HOME was left alone.
  return "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -c user.name=kavro-test -c user.email=test@kavro.invalid "
         "-c init.defaultBranch=main -c advice.detachedHead=false -c gc.auto=0";
}

namespace {

// Writes `files` files of pseudo-random text under "tree/" in one awk run (fast even for thousands).
std::string fillTree(int files, int seed) {
  // File i goes to directory i % 100, so file 250 is tree/d50/f250.txt. Each holds 40 lines of 32
  // hex digits, 1320 bytes with the line feeds. The seed decides the text: the same seed would
  // write the same files again. Closing each file keeps the number of open ones small.
  return "mkdir -p $(seq -f tree/d%.0f 0 99) && awk -v n=" + std::to_string(files) +
         " -v seed=" + std::to_string(seed) +
         " 'BEGIN { srand(seed); for (i = 0; i < n; i++) { f = \"tree/d\" (i % 100) \"/f\" i \".txt\"; "
         "for (j = 0; j < 40; j++) printf \"%08x%08x%08x%08x\\n\", rand() * 4294967295, rand() * 4294967295, "
         "rand() * 4294967295, rand() * 4294967295 > f; close(f) } }'";
}

}  // namespace

// `dir` must be an absolute path without characters special to the shell: it goes unquoted into
// the commands, and the push names the bare repository after a cd into the work tree. With `files`
// at 1 the first commit holds just README; a larger number adds that many files under tree/,
// written with seed 1.
GitOrigin::GitOrigin(const std::string& dir, int files) : bare_(dir + "/origin.git"), work_(dir + "/origin-work") {
  const std::string g = gitCmd();
  sh(g + " init -q --bare " + bare_ + " && " + g + " init -q " + work_);
  std::string script = "cd " + work_ + " && echo one > README";
  if (files > 1) script += " && " + fillTree(files, 1);
  sh(script + " && " + g + " add -A && " + g + " commit -qm first && " + g + " push -q " + bare_ + " main 2>&1");
  files_ = files;
}

// The seed is raised before use, so the first rewrite takes 2 where the constructor took 1. The
// text therefore differs from what is committed; without a difference git commit would fail with
// nothing to commit. A `files` above 0 is remembered for later rewrites. The message stands in
// single quotes in the shell and must hold none itself.
std::string GitOrigin::rewriteTree(const std::string& message, int files) {
  if (files > 0) files_ = files;
  const std::string g = gitCmd();
  sh("cd " + work_ + " && " + fillTree(files_, ++seed_) + " && " + g + " add -A && " + g + " commit -qm '" + message +
     "' && " + g + " push -q " + bare_ + " main 2>&1");
  return head();
}

// Appending the message to README gives git a change to commit even when a message is repeated,
// and -a stages it because README is tracked since the first commit. Assignments in `sign` precede
// the git command, so the shell applies them to the commit alone and not to the push. The message
// must hold no single quote.
std::string GitOrigin::commit(const std::string& message, const std::string& sign) {
  const std::string g = gitCmd();
  const std::string commitCmd = sign.empty() ? g + " commit" : sign + " " + g + " commit -S";
  sh("cd " + work_ + " && echo '" + message + "' >> README && " + commitCmd + " -qam '" + message + "' && " + g +
     " push -q " + bare_ + " main 2>&1");
  return head();
}

// Runs everything in one shell command. The key work sits in a subshell whose status is kept in
// rc, so the agents of both homes are stopped after a failure too, and the command still ends with
// the status of the key work.
SigningKeys::SigningKeys(const std::string& dir)
    : dir_(dir), allowedSigners_(dir + "/allowed_signers"), keyring_(dir + "/keyring") {
  // This home receives both secret keys. The keyring gets the trusted key through a pipe from
  // --export, which writes public keys only.
  const std::string gpg = "GNUPGHOME=" + dir + "/gpg-home gpg --batch --quiet";
  sh("(mkdir -p -m 700 " + dir + "/gpg-home " + keyring_ + " && cd " + dir +
     " && ssh-keygen -q -t ed25519 -N '' -C trusted -f ssh-trusted && ssh-keygen -q -t ed25519 -N '' -C other -f ssh-other"
     " && echo \"test@kavro.invalid $(cat ssh-trusted.pub)\" > " + allowedSigners_ +
     " && " + gpg + " --passphrase '' --quick-gen-key 'Trusted <trusted@kavro.invalid>' ed25519 sign never 2>&1"
     " && " + gpg + " --passphrase '' --quick-gen-key 'Other <other@kavro.invalid>' ed25519 sign never 2>&1"
     " && " + gpg + " --export trusted@kavro.invalid | GNUPGHOME=" + keyring_ + " gpg --batch --quiet --import 2>&1)"
     // No agent outlives the test, and the keyring holds keys only.
     "; rc=$?; gpgconf --homedir " + dir + "/gpg-home --kill all; gpgconf --homedir " + keyring_ + " --kill all; exit $rc");
}

// Git reads numbered configuration pairs from the environment, from 0 up to GIT_CONFIG_COUNT - 1,
// so another pair also needs a higher count. gpg.format=ssh makes user.signingkey the path of a
// key file.
std::string SigningKeys::ssh(bool trusted) const {
  return "GIT_CONFIG_COUNT=2 GIT_CONFIG_KEY_0=gpg.format GIT_CONFIG_VALUE_0=ssh GIT_CONFIG_KEY_1=user.signingkey "
         "GIT_CONFIG_VALUE_1=" + dir_ + (trusted ? "/ssh-trusted" : "/ssh-other");
}

// Points at the home with the secret keys, not at keyring(), which could not sign. One pair is
// enough here, as OpenPGP is git's default format; the key is picked by its mail address.
std::string SigningKeys::gpg(bool trusted) const {
  return "GNUPGHOME=" + dir_ + "/gpg-home GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=user.signingkey GIT_CONFIG_VALUE_0=" +
         (trusted ? "trusted" : "other") + "@kavro.invalid";
}

// Asks the bare repository rather than the work tree, so the id is that of a commit that was
// really pushed.
std::string GitOrigin::head() const {
  std::string out = sh(gitCmd() + " -C " + bare_ + " rev-parse main");
  while (!out.empty() && (out.back() == '\n')) out.pop_back();
  return out;
}

// Binds to port 0, reads back the port the kernel picked, and closes the socket again. The port is
// free on this host address, which says nothing about other addresses.
int freePort(const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("freePort: bind");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// sin_port stays 0 from the initialisation, so the kernel picks the port and getsockname reads it
// back. There is no listen() call, and that is what makes connections fail.
RefusedPort::RefusedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("RefusedPort: bind");
  }
  port_ = ntohs(addr.sin_port);
}

namespace {

// Takes dotted IPv4 addresses only: a name such as "localhost" makes inet_pton return 0 and
// throws. A host asked for in the server's options must therefore be numeric.
sockaddr_in inetAddress(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("not an IPv4 address: " + host);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Whether a listener could take host:port now. SO_REUSEADDR as nginx sets
// it, so that connections of an earlier server in TIME_WAIT do not count.
bool bindable(const std::string& host, int port) {
  // Binds and closes without listening, so the answer holds for this moment only; startNginx still
  // has to cope with losing the address afterwards.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in addr = inetAddress(host, port);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// An address drawn from 127.0.0.0/8, outside 127.0.0.0/24 and 127.0.1.0/24
// (which the host's own services and its name take), none ending in 0 or 255.
std::string randomLoopbackAddress() {
  static std::mt19937 gen(std::random_device{}());
  // A second octet from 2 up leaves out all of 127.0.x.x and 127.1.x.x, and with them both ranges
  // named above. That leaves 253 * 256 * 254 = 16451072 addresses, so two servers seldom draw the
  // same one.
  std::uniform_int_distribution<int> second(2, 254), third(0, 255), fourth(1, 254);
  return "127." + std::to_string(second(gen)) + "." + std::to_string(third(gen)) + "." + std::to_string(fourth(gen));
}

}  // namespace

// Returns only once nginx listens, and throws otherwise. On success options_ holds the address and
// port really used, which url() and host() report.
GitHttpServer::GitHttpServer(const std::string& reposRoot, Options options) : options_(std::move(options)) {
  const std::string d = dir_.path();
  if (::access("/usr/sbin/nginx", X_OK) != 0 || ::access("/usr/sbin/fcgiwrap", X_OK) != 0) {
    throw std::runtime_error("nginx and fcgiwrap are needed for the git HTTP server (scripts/setup.sh installs them)");
  }
  // The {PLAIN} prefix tells nginx that the password follows unhashed. User and password are put
  // in single quotes for the shell, so neither may hold one. The tmp directory is the parent of
  // the temp paths in nginx.conf.
  sh("mkdir -p " + d + "/tmp && printf '%s:{PLAIN}%s\\n' '" + options_.user + "' '" + options_.password + "' > " + d +
     "/htpasswd");
  const auto env = environWith({{"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", d}});
  fcgi_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"/usr/sbin/fcgiwrap", "-c", "2", "-s", "unix:" + d + "/fcgi.sock"}, env,
      d + "/fcgi.out", d + "/fcgi.err");
  // The socket file shows that fcgiwrap has bound it. Without this wait, nginx could accept a
  // request before there was anything to pass it to.
  if (!eventually([&] { return ::access((d + "/fcgi.sock").c_str(), F_OK) == 0; }, std::chrono::seconds(10))) {
    throw std::runtime_error("fcgiwrap did not start: " + readFile(d + "/fcgi.err"));
  }
  // Another test, or another run of the suite, may take the address and port
  // between the choice and nginx's bind (the host's network is shared): then
  // another address or port, where one was left to choose.
  const bool ownHost = options_.host.empty(), ownPort = options_.port == 0;
  // The loop overwrites options_, so the request is kept apart. With an empty host and port 443,
  // each attempt draws a new address and keeps 443; with the default host and port 0, the address
  // stays and the port changes.
  const Options asked = options_;
  std::string refused;
  for (int attempt = 0; attempt < 20; ++attempt) {
    options_.host = ownHost ? randomLoopbackAddress() : asked.host;
    options_.port = ownPort ? freePort(options_.host) : asked.port;
    if (!bindable(options_.host, options_.port)) {
      refused = options_.host + ":" + std::to_string(options_.port) + " is in use";
    } else if (startNginx(reposRoot, env)) {
      return;
    } else {
      refused = readFile(d + "/error.log");
      // Only a taken address is worth another attempt. Any other reason, such as a configuration
      // error, would come back each time, so it is thrown with nginx's own words.
      if (refused.find("Address already in use") == std::string::npos) {
        throw std::runtime_error("nginx did not start: " + readFile(d + "/nginx.err") + refused);
      }
    }
    // Host and port were both given, so another attempt would ask for the same thing.
    if (!ownHost && !ownPort) break;
  }
  throw std::runtime_error("nginx found no free address: " + refused);
}

bool GitHttpServer::startNginx(const std::string& reposRoot, const std::vector<std::string>& env) {
  const std::string d = dir_.path();
  // Made anew for each attempt, because the certificate names the address and that may have
  // changed. Clients check an IP address against subjectAltName, so the subject alone would not
  // do.
  if (options_.tls) {
    sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + options_.host +
       " -addext subjectAltName=IP:" + options_.host + " -keyout " + d + "/key.pem -out " + d + "/cert.pem 2>/dev/null");
  }
  std::ofstream conf(d + "/nginx.conf");
  // Started by root, nginx would run its workers as an unprivileged user, who might not reach the
  // socket and files in this directory.
  if (::geteuid() == 0) conf << "user root;\n";
  // "daemon off" keeps nginx the direct child of BackgroundProcess, so that wait() sees it exit
  // and killing the child's tree reaches the workers.
  conf << "worker_processes 1;\ndaemon off;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
       << "events { worker_connections 64; }\n"
       << "http {\n"
       << "  log_format withauth '$remote_addr - $remote_user [$time_local] \"$request\" $status "
          "$body_bytes_sent \"$http_authorization\"';\n"
       << "  access_log " << d << "/access.log withauth;\n"
       << "  client_body_temp_path " << d << "/tmp/body;\n  fastcgi_temp_path " << d << "/tmp/fcgi;\n"
       << "  proxy_temp_path " << d << "/tmp/proxy;\n  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
       << "  scgi_temp_path " << d << "/tmp/scgi;\n"
       << (options_.limitRate.empty() ? "" : "  limit_rate " + options_.limitRate + ";\n")
       << "  server {\n    listen " << options_.host << ":" << options_.port << (options_.tls ? " ssl" : "") << ";\n";
  if (options_.tls) {
    conf << "    ssl_certificate " << d << "/cert.pem;\n    ssl_certificate_key " << d << "/key.pem;\n";
  }
  // The redirect asks for no credentials, as auth_basic stands in the other branch only.
  // $request_uri carries the query along.
  if (!options_.redirectTo.empty()) {
    conf << "    location / {\n      return 302 " << options_.redirectTo << "$request_uri;\n    }\n";
  } else {
    // http-backend joins GIT_PROJECT_ROOT and PATH_INFO to find the repository.
    // GIT_HTTP_EXPORT_ALL spares each one a git-daemon-export-ok file, and REMOTE_USER tells it
    // that the client has logged in, without which it refuses pushes by default.
    conf << "    location / {\n      auth_basic \"git\";\n      auth_basic_user_file " << d << "/htpasswd;\n"
         << "      include /etc/nginx/fastcgi_params;\n"
         << "      fastcgi_param SCRIPT_FILENAME /usr/lib/git-core/git-http-backend;\n"
         << "      fastcgi_param GIT_PROJECT_ROOT " << reposRoot << ";\n"
         << "      fastcgi_param GIT_HTTP_EXPORT_ALL \"\";\n"
         << "      fastcgi_param PATH_INFO $uri;\n      fastcgi_param REMOTE_USER $remote_user;\n"
         << "      fastcgi_pass unix:" << d << "/fcgi.sock;\n    }\n";
  }
  conf << "  }\n}\n";
  // Flushes the file; nginx reads it as soon as it starts.
  conf.close();
  // Leftovers of an earlier attempt would mislead: an old pid file would pass for a running nginx,
  // and an old "Address already in use" for this attempt's failure.
  const std::string pidFile = d + "/nginx.pid";
  ::unlink(pidFile.c_str());
  ::unlink((d + "/error.log").c_str());
  nginx_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"/usr/sbin/nginx", "-e", d + "/error.log", "-c", d + "/nginx.conf"}, env,
      d + "/nginx.out", d + "/nginx.err");
  // nginx writes its pid file only once its listening socket is bound and
  // listening: a connection that succeeds may reach another test's server on
  // the same address, the pid file is this one's own.
  std::optional<int> exited;
  // Once wait() has returned a code it must not be called again, as it would then wait for any
  // child. Returning true at that point ends the polling.
  const bool settled = eventually([&] {
    if (::access(pidFile.c_str(), F_OK) == 0) return true;
    exited = nginx_->wait(std::chrono::milliseconds(5));
    return exited.has_value();
  }, std::chrono::seconds(20));
  if (settled && !exited) return true;
  // Here nginx either exited or hangs; the reset kills one that hangs before its logs are read.
  nginx_.reset();
  if (!settled) throw std::runtime_error("nginx did not start: " + readFile(d + "/nginx.err") + readFile(d + "/error.log"));
  return false;
}

// Both processes end before dir_ is destroyed, which holds their socket and logs. nginx goes
// first, since it forwards to fcgiwrap.
GitHttpServer::~GitHttpServer() {
  nginx_.reset();
  fcgi_.reset();
}

std::string GitHttpServer::url() const {
  const std::string scheme = options_.tls ? "https://" : "http://";
  if (options_.tls && options_.port == 443) return scheme + options_.host;
  return scheme + options_.host + ":" + std::to_string(options_.port);
}

}  // namespace kavro::testing
