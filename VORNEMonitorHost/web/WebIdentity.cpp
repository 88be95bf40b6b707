/*
 * Keeps a private key, a certificate and an access token as three files in one directory, making
 * each one that is absent or unusable. loadOrCreateIdentity() settles the key first because the
 * certificate is signed with it, then the certificate, then the token, which depends on neither.
 * Every new file goes through writePrivateFile(), and a failed step ends the call with a reason
 * instead of a partial identity. localAddresses() is separate from this and lists interface
 * addresses as text.
 */
#include "web/WebIdentity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "web/WebAccess.h"

namespace vorne::web {
namespace {

constexpr const char* certificateFile = "web-certificate.pem";
constexpr const char* keyFile = "web-key.pem";
constexpr const char* tokenFile = "web-token";
constexpr long validDays = 3650;  // self-signed: a user accepts it once, not every year

// The free function is a template argument, so the deleter holds no state and one template serves
// the key, certificate and BIO pointers alike.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

// An absent or unreadable file gives nullopt, while an empty one gives an empty string, which the
// parsers and isTokenText() then turn down. Reading stops once 1 MiB has been collected.
std::optional<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0 && text.size() < 1 << 20)
    text.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return text;
}

// Written whole under a temporary name with mode 0600, then renamed into place.
bool writePrivateFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  ::unlink(temporary.c_str());
  // The mode applies only when open creates the file, hence the unlink before and O_EXCL here: a
  // leftover with wider permissions is not reused.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  // write may take part of the text, so the loop goes on from `done`. An error leaves `done` short
  // of the size, which counts as failure below.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that the final name does not come to stand for contents that
  // have not reached the disk.
  const bool ok = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  // The temporary file lies beside the target, on the same file system, where rename replaces the
  // old file in one step. A reader sees the old text or the new one, not a mixture.
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Makes each missing parent in turn: "/a/b" tries "/a", then "/a/b". Starting at 1 skips the root
// slash. Mode 0700 goes to directories made here; existing ones keep theirs.
bool makeDirectories(const std::string& path) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // mkdir reports EEXIST for a plain file too, so the last part is checked to be a directory, or a
  // link to one.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Three bytes become four characters, and a shorter last group is written without '=' padding. The
// token's 32 bytes give ten full groups (40 characters) and two bytes over (3 characters), 43 in
// all.
std::string base64Url(const unsigned char* bytes, std::size_t size) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < size) v |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < size) v |= bytes[i + 2];
    // One byte left over needs two characters, two bytes need three; the missing low bits stay
    // zero.
    const std::size_t chars = size - i >= 3 ? 4 : size - i + 1;
    for (std::size_t c = 0; c < chars; ++c) out += alphabet[(v >> (18 - 6 * c)) & 63];
  }
  return out;
}

// Also the test for a token read from disk. The 43 characters made here fit the range, and the
// alphabet needs no escaping in a URL.
bool isTokenText(const std::string& token) {
  if (token.size() < 32 || token.size() > 128) return false;
  for (char c : token)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// Runs an OpenSSL PEM writer against a memory BIO. The data pointer belongs to the BIO, so the
// text is copied before the BIO is freed; empty means failure.
std::string pemOf(int (*write)(BIO*, void*), void* object) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get(), object) != 1) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

bool addExtension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate stands as both issuer and subject, as it signs itself.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
  const bool ok = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return ok;
}

Certificate makeCertificate(EVP_PKEY* key, const CertificateNames& names) {
  Certificate certificate(X509_new());
  if (!certificate) return nullptr;
  // The field counts from zero: 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(certificate.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7F;  // a positive number
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* asn1Serial = number ? BN_to_ASN1_INTEGER(number, nullptr) : nullptr;
  BN_free(number);
  if (!asn1Serial) return nullptr;
  // The certificate takes its own copy of the serial, which is why the integer is freed right
  // after.
  X509_set_serialNumber(certificate.get(), asn1Serial);
  ASN1_INTEGER_free(asn1Serial);
  // Starting a day in the past lets a device whose clock runs somewhat behind accept a certificate
  // made just now.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validDays * 24 * 3600);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  const std::string common = names.dns.empty() ? "VORNE Monitor" : names.dns.front();
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("VORNE Monitor"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common.c_str()), -1, -1, 0);
  // Copies the subject, so it has to follow the entries added to it. Equal names mark the
  // certificate as self-signed.
  X509_set_issuer_name(certificate.get(), subject);
  std::string alternatives;
  for (const auto& dns : names.dns) alternatives += (alternatives.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : names.ip) alternatives += (alternatives.empty() ? "IP:" : ",IP:") + ip;
  if (!addExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(certificate.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(certificate.get(), NID_subject_alt_name, alternatives))
    return nullptr;
  // Comes last, because the signature covers every field set before it.
  if (X509_sign(certificate.get(), key, EVP_sha256()) <= 0) return nullptr;
  return certificate;
}

Certificate parseCertificate(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Key parseKey(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Hashes the DER form. SHA-256 gives 32 bytes, written as two hex digits each with colons between,
// so a byte 0xAB reads "AB".
std::string fingerprintOf(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1) return {};
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string text = "SHA256:";
  for (unsigned int i = 0; i < size; ++i) {
    if (i) text += ':';
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

}  // namespace

std::string defaultIdentityDirectory() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative or empty value is passed over and HOME is tried instead; the result is then an
  // absolute path or empty.
  if (data && data[0] == '/') return std::string(data) + "/vorne-monitor";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share/vorne-monitor";
  return {};
}

std::optional<WebIdentity> loadOrCreateIdentity(const std::string& directory,
                                                const std::string& hostName,
                                                const std::vector<std::string>& addresses,
                                                std::string* error) {
  auto fail = [&](std::string why) -> std::optional<WebIdentity> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (directory.empty()) return fail("no data directory (neither XDG_DATA_HOME nor HOME)");
  if (!makeDirectories(directory)) return fail("cannot make " + directory);
  const std::string base = directory + "/";

  WebIdentity identity;
  auto keyText = readFile(base + keyFile);
  auto certificateText = readFile(base + certificateFile);
  Key key = keyText ? parseKey(*keyText) : nullptr;
  Certificate certificate = certificateText ? parseCertificate(*certificateText) : nullptr;
  // A certificate made for another key is useless with this one, so it is dropped and made anew
  // below, while the key stays.
  if (certificate && key && X509_check_private_key(certificate.get(), key.get()) != 1)
    certificate.reset();
  if (!key) {
    key.reset(EVP_EC_gen("P-256"));
    if (!key) return fail("cannot make a key");
    keyText = pemOf(
        [](BIO* bio, void* k) {
          return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0,
                                          nullptr, nullptr);
        },
        key.get());
    // The key is stored before its certificate. Should the program end in between, the next start
    // finds a key without a matching certificate and makes just the certificate.
    if (keyText->empty() || !writePrivateFile(base + keyFile, *keyText))
      return fail("cannot write " + base + keyFile);
    // The pair check above was skipped for want of a key, so an old certificate may still be
    // loaded here; it cannot belong to the new key.
    certificate.reset();
  }
  // Host name and addresses matter only at this point: a stored certificate that fits the key is
  // kept as it is, even if they have changed since.
  if (!certificate) {
    certificate = makeCertificate(key.get(), certificateNames(hostName, addresses));
    if (!certificate) return fail("cannot make a certificate");
    certificateText =
        pemOf([](BIO* bio, void* c) { return PEM_write_bio_X509(bio, static_cast<X509*>(c)); },
              certificate.get());
    if (certificateText->empty() || !writePrivateFile(base + certificateFile, *certificateText))
      return fail("cannot write " + base + certificateFile);
  }
  auto token = readFile(base + tokenFile);
  // The file is written with a closing newline, which is not part of the token.
  if (token) {
    while (!token->empty() && (token->back() == '\n' || token->back() == '\r')) token->pop_back();
  }
  // A token that is absent or fails the text check is replaced, and links carrying the old one
  // stop matching.
  if (!token || !isTokenText(*token)) {
    unsigned char random[32];
    if (RAND_bytes(random, sizeof random) != 1) return fail("no random bytes for the token");
    token = base64Url(random, sizeof random);
    if (!writePrivateFile(base + tokenFile, *token + "\n"))
      return fail("cannot write " + base + tokenFile);
  }
  identity.certificatePem = *certificateText;
  identity.privateKeyPem = *keyText;
  identity.token = *token;
  identity.fingerprint = fingerprintOf(certificate.get());
  return identity;
}

// getifaddrs lists one entry per interface and address. The two families are gathered apart and
// joined at the end, which puts IPv4 first; a failure gives an empty list.
std::vector<std::string> localAddresses() {
  std::vector<std::string> v4, v6;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // Some interfaces have no address at all, and their pointer is null.
    if (!entry->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      // The address is in network order; after ntohl the top byte is the first number, so the
      // whole 127 block is skipped.
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) v4.push_back(text);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      // A link-local address means something only together with an interface, which a plain
      // address text does not carry.
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
      if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) v6.push_back(text);
    }
  }
  ::freeifaddrs(list);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

}  // namespace vorne::web
