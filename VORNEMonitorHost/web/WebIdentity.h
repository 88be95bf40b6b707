// The web listener's identity on this machine: a self-signed certificate for the host's
// names and addresses, its private key and the viewer's access token. Made at the first
// start and kept in a directory of their own (0700; key and token 0600), so that a tablet
// that accepted the certificate once keeps trusting the same host.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vorne::web {

struct WebIdentity {
  std::string certificatePem;
  std::string privateKeyPem;
  std::string token;        // URL-safe base64 of 32 random bytes
  std::string fingerprint;  // "SHA256:AB:CD:..." of the certificate's DER form
};

// $XDG_DATA_HOME/vorne-monitor, else ~/.local/share/vorne-monitor; empty when neither is known.
std::string defaultIdentityDirectory();

// Reads the identity from `directory`, or makes what is missing there (a certificate for
// `hostName` and `addresses`). Nothing, with `error` set, when it can be neither read nor made.
std::optional<WebIdentity> loadOrCreateIdentity(const std::string& directory,
                                                const std::string& hostName,
                                                const std::vector<std::string>& addresses,
                                                std::string* error);

// The machine's own unicast addresses (no loopback, no link-local IPv6), IPv4 first.
std::vector<std::string> localAddresses();

}  // namespace vorne::web
