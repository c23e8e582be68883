#include "base/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kavro {
namespace {

using testing::ScopedEnv;

// What a secret's file gives: its content trimmed, or an error that names the
// setting and the path and never the content. Nothing planted there (a FIFO
// without a writer, a socket, a directory) makes the reader wait.
TEST(SecretFile, ContentTrimmedOrAnErrorNamingTheFile) {
  testing::TempDir tmp;
  const std::string path = tmp / "api-key";
  const SecretFile file{path, "KAVRO_API_KEY_FILE"};
  const std::string named = "KAVRO_API_KEY_FILE " + path;
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string value;  // empty: the error below
    std::string error;
  } cases[] = {
      {"a line", [&] { std::ofstream(path) << "k3y-value\n"; }, "k3y-value", ""},
      {"white space around", [&] { std::ofstream(path) << " \t k3y value \r\n\n"; }, "k3y value", ""},
      {"at the limit", [&] { std::ofstream(path) << std::string(kSecretFileLimit, 'k'); },
       std::string(kSecretFileLimit, 'k'), ""},
      {"missing", [] {}, "", "read " + named + ": no such file or directory"},
      {"empty", [&] { std::ofstream(path) << ""; }, "", named + " is empty"},
      {"blank", [&] { std::ofstream(path) << " \n\t\r\n"; }, "", named + " is empty"},
      // A key goes into one header line and git takes one line from the
      // askpass: a second line would be refused there without naming the
      // file, or silently dropped.
      {"two lines", [&] { std::ofstream(path) << "s3cret-one\ns3cret-two\n"; }, "",
       named + " holds more than one line"},
      {"two lines ended by CR", [&] { std::ofstream(path) << "s3cret-one\rs3cret-two"; }, "",
       named + " holds more than one line"},
      {"a NUL byte", [&] { std::ofstream(path) << std::string("s3cret\0more", 11); }, "", named + " holds a NUL byte"},
      {"too large", [&] { std::ofstream(path) << "s3cret" << std::string(kSecretFileLimit, ' ') << "x"; }, "",
       named + " is larger than 65536 bytes"},
      {"a directory", [&] { std::filesystem::create_directory(path); }, "", named + " is not a regular file"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "", named + " is not a regular file"},
      {"a socket", [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       }, "", "read " + named + ": no such device or address"},
      {"a dangling link", [&] { std::filesystem::create_symlink(tmp / "nowhere", path); }, "",
       "read " + named + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    c.plant();
    const auto got = readSecretFile(file);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.value);
      EXPECT_EQ(Secret(file).read().value_or(""), c.value) << "a Secret of a file reads it";
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// A value stays what it was given; a file is read again at each read.
TEST(SecretFile, AValueIsFixedAFileIsReadEachTime) {
  testing::TempDir tmp;
  const std::string path = tmp / "token";
  const Secret value(" as given ");
  const Secret fromFile(SecretFile{path, "KAVRO_GITEA_TOKEN_FILE"});
  EXPECT_FALSE(value.fromFile());
  EXPECT_TRUE(fromFile.fromFile());
  EXPECT_EQ(value.read().value_or(""), " as given ");
  std::ofstream(path) << "one";
  EXPECT_EQ(fromFile.read().value_or(""), "one");
  std::ofstream(path) << "two";
  EXPECT_EQ(fromFile.read().value_or(""), "two");
}

// The variable names the file; else the credential in the service manager's
// directory, only when it exists; else none.
TEST(SecretFile, FromTheVariableOrTheCredentialsDirectory) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "creds");
  ScopedEnv creds("CREDENTIALS_DIRECTORY", (tmp / "creds").c_str());
  {
    ScopedEnv var("KAVRO_API_KEY_FILE", nullptr);
    EXPECT_EQ(secretFileFromEnvironment("KAVRO_API_KEY_FILE", "api-key").path, "");
    std::ofstream(tmp / "creds/api-key") << "k";
    const SecretFile got = secretFileFromEnvironment("KAVRO_API_KEY_FILE", "api-key");
    EXPECT_EQ(got.path, tmp / "creds/api-key");
    EXPECT_EQ(got.setting, "credential api-key");
  }
  ScopedEnv var("KAVRO_API_KEY_FILE", " /etc/kavro/key ");
  const SecretFile got = secretFileFromEnvironment("KAVRO_API_KEY_FILE", "api-key");
  EXPECT_EQ(got.path, "/etc/kavro/key");
  EXPECT_EQ(got.setting, "KAVRO_API_KEY_FILE");
}

}  // namespace
}  // namespace kavro
