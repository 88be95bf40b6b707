/*
 * Runs loadOrCreateIdentity against real files in a temporary directory and checks what survives a
 * second call. The first call writes key, certificate and token; a later one reads them back,
 * replacing what it cannot use. Certificates are parsed with OpenSSL, so the names are checked as
 * a TLS client would see them. The last test covers the default directory and works on the process
 * environment instead.
 */
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "web/WebIdentity.h"

namespace vorne::web {
namespace {

class WebIdentityTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vorne-identity.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Neither level exists yet, so the code under test has to create the parents too.
    directory_ = root_ + "/share/vorne-monitor";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static unsigned mode(const std::string& path) {
    // Zeroed so that a failed stat, already reported below, returns mode 0 instead of stray bits.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
  }

  std::string root_, directory_;
};

TEST_F(WebIdentityTest, MadeOnceKeptPrivateAndReadBack) {
  std::string error;
  auto first = loadOrCreateIdentity(directory_, "studio", {"192.0.2.7"}, &error);
  ASSERT_TRUE(first) << error;
  EXPECT_EQ(mode(directory_), 0700u);
  EXPECT_EQ(mode(directory_ + "/web-key.pem"), 0600u);
  EXPECT_EQ(mode(directory_ + "/web-token"), 0600u);
  EXPECT_EQ(first->token.size(), 43u);
  // rfind from position 0 can match just at the start, which makes this a prefix test.
  EXPECT_EQ(first->fingerprint.rfind("SHA256:", 0), 0u);
  // Seven characters of prefix, then 32 bytes as two hex digits and a separator each, less the
  // last separator: 7 + 96 - 1 = 102.
  EXPECT_EQ(first->fingerprint.size(), 7u + 32 * 3 - 1);

  // Another start with other addresses keeps what the tablet has accepted.
  auto second = loadOrCreateIdentity(directory_, "other", {"198.51.100.9"}, &error);
  ASSERT_TRUE(second) << error;
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  EXPECT_EQ(second->token, first->token);
  EXPECT_EQ(second->privateKeyPem, first->privateKeyPem);
}

TEST_F(WebIdentityTest, TheCertificateNamesTheHost) {
  std::string error;
  auto identity = loadOrCreateIdentity(directory_, "studio", {"192.0.2.7"}, &error);
  ASSERT_TRUE(identity) << error;
  // The BIO reads the string in place without copying it, so identity must outlive it.
  BIO* bio = BIO_new_mem_buf(identity->certificatePem.data(),
                             static_cast<int>(identity->certificatePem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  // Freed before the assertion, which leaves the test at once when parsing failed.
  BIO_free(bio);
  ASSERT_NE(certificate, nullptr);
  EXPECT_EQ(X509_check_host(certificate, "studio.local", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(certificate, "192.0.2.7", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(certificate, "127.0.0.1", 0), 1);
  // Compared with 1 because OpenSSL reports a mismatch as 0 and errors as negative values.
  EXPECT_NE(X509_check_ip_asc(certificate, "192.0.2.8", 0), 1);
  X509_free(certificate);
}

TEST_F(WebIdentityTest, DamagedFilesAreMadeAgain) {
  std::string error;
  auto first = loadOrCreateIdentity(directory_, "studio", {}, &error);
  ASSERT_TRUE(first) << error;
  // The temporary stream closes at the end of the statement, so the damage is on disk before the
  // second load.
  std::ofstream(directory_ + "/web-token") << "short\n";
  std::ofstream(directory_ + "/web-certificate.pem") << "not a certificate";
  auto second = loadOrCreateIdentity(directory_, "studio", {}, &error);
  ASSERT_TRUE(second) << error;
  EXPECT_NE(second->token, first->token);
  EXPECT_EQ(second->token.size(), 43u);
  // The key stayed; only the certificate was made again over it.
  EXPECT_EQ(second->privateKeyPem, first->privateKeyPem);
  // The fingerprint follows the certificate, so it changes even though the key is the same.
  EXPECT_NE(second->fingerprint, first->fingerprint);
}

TEST_F(WebIdentityTest, AnUnwritableDirectoryIsReported) {
  // A regular file in the middle of the path stops directory creation even for root, whom
  // permission bits would not hold back.
  std::ofstream(root_ + "/file") << "x";
  std::string error;
  EXPECT_FALSE(loadOrCreateIdentity(root_ + "/file/vorne-monitor", "studio", {}, &error));
  EXPECT_FALSE(error.empty());
}

TEST(WebIdentityDirectory, FollowsXdgDataHome) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied because setenv may invalidate the pointer from getenv. After that the pointer just
  // tells an unset variable from an empty one.
  const std::string keep = saved ? saved : "";
  const char* savedHome = std::getenv("HOME");
  const std::string keepHome = savedHome ? savedHome : "";
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(defaultIdentityDirectory(), "/data/home/vorne-monitor");
  ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/editor", 1);
  EXPECT_EQ(defaultIdentityDirectory(), "/home/editor/.local/share/vorne-monitor");
  // Later tests in this process share the environment. The checks above are EXPECT, not ASSERT, so
  // a failure still reaches this restore.
  if (saved)
    ::setenv("XDG_DATA_HOME", keep.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  if (savedHome)
    ::setenv("HOME", keepHome.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
}  // namespace vorne::web
