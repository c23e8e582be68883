/*
 * Sets up the git side of tests: an origin repository, signing keys, and an HTTP server in front
 * of such repositories. Repositories and keys are made by shell command lines put together from
 * strings, while the servers are started directly as background processes. GitOrigin commits in a
 * work tree and pushes to the bare repository, and the ids it returns are read from the bare one.
 * SigningKeys supplies environment assignments that GitOrigin::commit places before its git
 * command. Directories passed in should be absolute, since the scripts change directory before
 * they use them.
 */
#include "tests/support/git_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace kavro::testing {

// No automatic gc: one that detached itself would prune the object
// directories under the next command of the test's own (a rewrite of a large
// tree then fails with "unable to create temporary file").
std::string gitCmd() {
  // The leading variable assignments need a shell to interpret them, so this text cannot be used
  // as a program name in an argument list.
  return "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -c user.name=kavro-test -c user.email=test@kavro.invalid "
         "-c init.defaultBranch=main -c advice.detachedHead=false -c gc.auto=0";
}

namespace {

// Writes `files` files of pseudo-random text under "tree/" in one awk run (fast even for thousands).
std::string fillTree(int files, int seed) {
  // File i goes to directory i modulo 100, so file 205 is tree/d5/f205.txt, with 40 lines of 32
  // hex digits. The same seed gives the same text. Each file is closed at once so that thousands
  // of them do not use up awk's open files.
  return "mkdir -p $(seq -f tree/d%.0f 0 99) && awk -v n=" + std::to_string(files) +
         " -v seed=" + std::to_string(seed) +
         " 'BEGIN { srand(seed); for (i = 0; i < n; i++) { f = \"tree/d\" (i % 100) \"/f\" i \".txt\"; "
         "for (j = 0; j < 40; j++) printf \"%08x%08x%08x%08x\\n\", rand() * 4294967295, rand() * 4294967295, "
         "rand() * 4294967295, rand() * 4294967295 > f; close(f) } }'";
}

}  // namespace

GitOrigin::GitOrigin(const std::string& dir, int files) : bare_(dir + "/origin.git"), work_(dir + "/origin-work") {
  const std::string g = gitCmd();
  sh(g + " init -q --bare " + bare_ + " && " + g + " init -q " + work_);
  std::string script = "cd " + work_ + " && echo one > README";
  // With the default of 1 the first commit holds the README alone.
  if (files > 1) script += " && " + fillTree(files, 1);
  sh(script + " && " + g + " add -A && " + g + " commit -qm first && " + g + " push -q " + bare_ + " main 2>&1");
  files_ = files;
}

// The seed goes up on each call, starting at 2 after the constructor's 1; with an unchanged seed
// the files would come out the same and git would refuse the empty commit. The message is put
// between single quotes for the shell, so it must not contain one.
std::string GitOrigin::rewriteTree(const std::string& message, int files) {
  if (files > 0) files_ = files;
  const std::string g = gitCmd();
  sh("cd " + work_ + " && " + fillTree(files_, ++seed_) + " && " + g + " add -A && " + g + " commit -qm '" + message +
     "' && " + g + " push -q " + bare_ + " main 2>&1");
  return head();
}

std::string GitOrigin::commit(const std::string& message, const std::string& sign) {
  const std::string g = gitCmd();
  // The signing text is a row of variable assignments, and gitCmd starts with more of them, so the
  // shell applies both to this one git command.
  const std::string commitCmd = sign.empty() ? g + " commit" : sign + " " + g + " commit -S";
  // Appending to the README gives even a repeated message something to commit, and -a suffices to
  // stage it because the first commit tracks the file.
  sh("cd " + work_ + " && echo '" + message + "' >> README && " + commitCmd + " -qam '" + message + "' && " + g +
     " push -q " + bare_ + " main 2>&1");
  return head();
}

SigningKeys::SigningKeys(const std::string& dir)
    : dir_(dir), allowedSigners_(dir + "/allowed_signers"), keyring_(dir + "/keyring") {
  const std::string gpg = "GNUPGHOME=" + dir + "/gpg-home gpg --batch --quiet";
  // The key generation runs in a subshell so that its exit status can be saved before the agents
  // are stopped and returned afterwards; otherwise the last gpgconf would decide the result. Mode
  // 700 is what gpg expects of its home directories.
  sh("(mkdir -p -m 700 " + dir + "/gpg-home " + keyring_ + " && cd " + dir +
     " && ssh-keygen -q -t ed25519 -N '' -C trusted -f ssh-trusted && ssh-keygen -q -t ed25519 -N '' -C other -f ssh-other"
     " && echo \"test@kavro.invalid $(cat ssh-trusted.pub)\" > " + allowedSigners_ +
     " && " + gpg + " --passphrase '' --quick-gen-key 'Trusted <trusted@kavro.invalid>' ed25519 sign never 2>&1"
     " && " + gpg + " --passphrase '' --quick-gen-key 'Other <other@kavro.invalid>' ed25519 sign never 2>&1"
     " && " + gpg + " --export trusted@kavro.invalid | GNUPGHOME=" + keyring_ + " gpg --batch --quiet --import 2>&1)"
     // No agent outlives the test, and the keyring holds keys only.
     "; rc=$?; gpgconf --homedir " + dir + "/gpg-home --kill all; gpgconf --homedir " + keyring_ + " --kill all; exit $rc");
}

// Git reads extra configuration from numbered key and value variables, counted from 0. The format
// has to be set as well, as git signs with OpenPGP by default.
std::string SigningKeys::ssh(bool trusted) const {
  return "GIT_CONFIG_COUNT=2 GIT_CONFIG_KEY_0=gpg.format GIT_CONFIG_VALUE_0=ssh GIT_CONFIG_KEY_1=user.signingkey "
         "GIT_CONFIG_VALUE_1=" + dir_ + (trusted ? "/ssh-trusted" : "/ssh-other");
}

std::string SigningKeys::gpg(bool trusted) const {
  // Points to the home with the private keys; the one from keyring() holds no private key and
  // serves only for verifying.
  return "GNUPGHOME=" + dir_ + "/gpg-home GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=user.signingkey GIT_CONFIG_VALUE_0=" +
         (trusted ? "trusted" : "other") + "@kavro.invalid";
}

std::string GitOrigin::head() const {
  // Asking the bare repository shows what was really pushed. The newline git prints is stripped so
  // that ids compare equal.
  std::string out = sh(gitCmd() + " -C " + bare_ + " rev-parse main");
  while (!out.empty() && (out.back() == '\n')) out.pop_back();
  return out;
}

// The kernel chooses the port when binding to 0. It is not reserved once the socket is closed, so
// use it soon. The host must be an IPv4 address in digits, because inet_pton resolves no names.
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

namespace {

bool accepting(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Writes everything nginx needs into the temp dir, then starts fcgiwrap and, once its socket
// exists, nginx, so that the first request finds a backend. If a step throws, the members built so
// far clean up after themselves, including a process already started.
GitHttpServer::GitHttpServer(const std::string& reposRoot, Options options) : options_(std::move(options)) {
  const std::string d = dir_.path();
  if (::access("/usr/sbin/nginx", X_OK) != 0 || ::access("/usr/sbin/fcgiwrap", X_OK) != 0) {
    throw std::runtime_error("nginx and fcgiwrap are needed for the git HTTP server (scripts/setup.sh installs them)");
  }
  if (options_.port == 0) options_.port = freePort(options_.host);
  sh("mkdir -p " + d + "/tmp && printf '%s:{PLAIN}%s\\n' '" + options_.user + "' '" + options_.password + "' > " + d +
     "/htpasswd");
  if (options_.tls) {
    // Clients check an IP address against the certificate's alternative names, so the address must
    // appear there and not just in the subject.
    sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + options_.host +
       " -addext subjectAltName=IP:" + options_.host + " -keyout " + d + "/key.pem -out " + d + "/cert.pem 2>/dev/null");
  }
  std::ofstream conf(d + "/nginx.conf");
  // Started as root, nginx would switch its workers to an unprivileged user, who might not be able
  // to reach the temp dir or the backend's socket.
  if (::geteuid() == 0) conf << "user root;\n";
  // With the daemon mode off, nginx stays the process that was spawned, so stopping that process
  // group stops the server. The temp paths below replace the system-wide defaults, which an
  // ordinary user may not write to.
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
  if (!options_.redirectTo.empty()) {
    // This branch has no auth_basic, so the redirect is sent even to a client without credentials.
    conf << "    location / {\n      return 302 " << options_.redirectTo << "$request_uri;\n    }\n";
  } else {
    // Exporting all spares each repository a git-daemon-export-ok file, and passing the remote
    // user on lets git http-backend accept pushes from a logged-in client.
    conf << "    location / {\n      auth_basic \"git\";\n      auth_basic_user_file " << d << "/htpasswd;\n"
         << "      include /etc/nginx/fastcgi_params;\n"
         << "      fastcgi_param SCRIPT_FILENAME /usr/lib/git-core/git-http-backend;\n"
         << "      fastcgi_param GIT_PROJECT_ROOT " << reposRoot << ";\n"
         << "      fastcgi_param GIT_HTTP_EXPORT_ALL \"\";\n"
         << "      fastcgi_param PATH_INFO $uri;\n      fastcgi_param REMOTE_USER $remote_user;\n"
         << "      fastcgi_pass unix:" << d << "/fcgi.sock;\n    }\n";
  }
  conf << "  }\n}\n";
  // Flushes the file to disk before nginx reads it.
  conf.close();
  const auto env = environWith({{"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", d}});
  fcgi_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"/usr/sbin/fcgiwrap", "-c", "2", "-s", "unix:" + d + "/fcgi.sock"}, env,
      d + "/fcgi.out", d + "/fcgi.err");
  if (!eventually([&] { return ::access((d + "/fcgi.sock").c_str(), F_OK) == 0; }, std::chrono::seconds(10))) {
    throw std::runtime_error("fcgiwrap did not start: " + readFile(d + "/fcgi.err"));
  }
  nginx_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"/usr/sbin/nginx", "-e", d + "/error.log", "-c", d + "/nginx.conf"}, env,
      d + "/nginx.out", d + "/nginx.err");
  // A successful connect is the sign of readiness here; for fcgiwrap above it was the socket file.
  if (!eventually([&] { return accepting(options_.host, options_.port); }, std::chrono::seconds(10))) {
    throw std::runtime_error("nginx did not start: " + readFile(d + "/nginx.err") + readFile(d + "/error.log"));
  }
}

GitHttpServer::~GitHttpServer() {
  // The front goes before the backend; the temp dir is a member and so is removed only after both
  // have ended.
  nginx_.reset();
  fcgi_.reset();
}

std::string GitHttpServer::url() const {
  const std::string scheme = options_.tls ? "https://" : "http://";
  // Only the https default port is left out; plain HTTP names its port even if it is 80.
  if (options_.tls && options_.port == 443) return scheme + options_.host;
  return scheme + options_.host + ":" + std::to_string(options_.port);
}

}  // namespace kavro::testing
