// What the web listener decides about a request, free of I/O: which of the viewer's files
// or the WebSocket it asks for, whether it carries the access token and comes from the
// viewer's own origin, and what a plain-HTTP request from another machine is told instead.
// Also the names a host certificate is made for and the URL the host advertises.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorne::web {

// The only WebSocket path; everything else is a page file or not found.
inline constexpr std::string_view socketPath = "/ws";
inline constexpr unsigned short defaultPort = 54581;

struct Request {
  std::string method;  // "GET", ...
  std::string target;  // path and query as sent: "/ws?t=..."
  std::string host;    // the Host header
  std::optional<std::string> origin;
  bool upgrade = false;   // asks for a WebSocket
  bool secure = false;    // arrived over TLS
  bool loopback = false;  // from this machine
};

struct Route {
  enum class Kind {
    file,            // `file` names one of the page files
    socket,          // open the WebSocket
    insecureNotice,  // plain HTTP from another machine: the page that says to use https
    forbidden,       // 403: wrong token, foreign origin, or a socket over plain HTTP from afar
    notFound,        // 404
    notAllowed,      // 405: only GET (and HEAD for files)
  };
  Kind kind = Kind::notFound;
  std::string file;
  bool operator==(const Route&) const = default;
};

// `token` is the host's access token; `files` the names the page serves ("/" is index.html).
Route route(const Request& request, std::string_view token, const std::vector<std::string>& files);

// The value of query parameter `name` ("" when absent), percent-decoding not applied:
// tokens are URL-safe base64.
std::string queryValue(std::string_view target, std::string_view name);
// Compares in time that does not depend on where the texts differ.
bool tokenMatches(std::string_view given, std::string_view expected);
// The browser's Origin must be the scheme and Host the page was loaded from.
bool originMatches(std::string_view origin, std::string_view host, bool secure);
// A Host header fit to repeat in a link: host name, IPv4 or [IPv6], optional port.
bool isPlainHost(std::string_view host);

// What a certificate is made for: DNS names and IP addresses (text), without repeats.
struct CertificateNames {
  std::vector<std::string> dns;
  std::vector<std::string> ip;
  bool operator==(const CertificateNames&) const = default;
};
// The host name (and NAME.local), localhost, the given addresses and the loopback ones.
CertificateNames certificateNames(std::string_view hostName,
                                  const std::vector<std::string>& addresses);

// https://ADDRESS:PORT/?t=TOKEN, IPv6 addresses in brackets.
std::string viewerUrl(std::string_view address, unsigned short port, std::string_view token);

}  // namespace vorne::web
