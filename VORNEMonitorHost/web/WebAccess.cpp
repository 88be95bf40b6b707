/*
 * Sorts web requests into the answers they get, and composes the names and link a host goes by.
 * route() cuts the path from the target, tries the WebSocket path first with its chain of checks,
 * and then looks the rest up among the page's file names. The helpers work on plain text, and
 * nothing is kept between calls.
 */
#include "web/WebAccess.h"

#include <algorithm>
#include <cctype>

namespace vorne::web {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// find gives npos for a missing mark, so min picks the earlier mark or the whole text: "/ws?t=a"
// becomes "/ws".
std::string_view pathOf(std::string_view target) {
  return target.substr(0, std::min(target.find('?'), target.find('#')));
}

void addOnce(std::vector<std::string>& list, std::string value) {
  if (!value.empty() && std::find(list.begin(), list.end(), value) == list.end())
    list.push_back(std::move(value));
}

}  // namespace

std::string queryValue(std::string_view target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto equals = pair.find('=');
    // The first match wins. A bare "t" counts as present but empty, and "t=a=b" yields "a=b",
    // since the pair is cut at its first '='.
    if (pair.substr(0, equals) == name)
      return equals == std::string_view::npos ? std::string()
                                              : std::string(pair.substr(equals + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

bool tokenMatches(std::string_view given, std::string_view expected) {
  // An empty expected token matches nothing, not even an empty given one.
  if (expected.empty() || given.size() != expected.size()) return false;
  unsigned char difference = 0;
  // Differing bits pile up in one byte over the full length; leaving at the first mismatch would
  // make the time depend on its position.
  for (std::size_t i = 0; i < given.size(); ++i)
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return difference == 0;
}

bool isPlainHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
           c == '[' || c == ']';
  });
}

bool originMatches(std::string_view origin, std::string_view host, bool secure) {
  if (!isPlainHost(host)) return false;
  return lower(origin) == lower(std::string(secure ? "https://" : "http://") + std::string(host));
}

Route route(const Request& request, std::string_view token, const std::vector<std::string>& files) {
  const std::string_view path = pathOf(request.target);
  const bool fromAfarInClear = !request.secure && !request.loopback;
  if (path == socketPath) {
    if (request.method != "GET") return {Route::Kind::notAllowed, {}};
    if (fromAfarInClear || !request.upgrade) return {Route::Kind::forbidden, {}};
    if (!tokenMatches(queryValue(request.target, "t"), token)) return {Route::Kind::forbidden, {}};
    if (!request.origin || !originMatches(*request.origin, request.host, request.secure))
      return {Route::Kind::forbidden, {}};
    return {Route::Kind::socket, {}};
  }
  if (request.method != "GET" && request.method != "HEAD") return {Route::Kind::notAllowed, {}};
  // Comes before the file lookup, so plain HTTP from afar gets the notice whatever name it asks
  // for.
  if (fromAfarInClear) return {Route::Kind::insecureNotice, {}};
  // "/" maps to the index page; otherwise the leading slash goes, as the list holds bare names.
  const std::string name =
      path == "/" ? "index.html" : std::string(path.substr(path.empty() ? 0 : 1));
  if (std::find(files.begin(), files.end(), name) == files.end())
    return {Route::Kind::notFound, {}};
  return {Route::Kind::file, name};
}

CertificateNames certificateNames(std::string_view hostName,
                                  const std::vector<std::string>& addresses) {
  CertificateNames names;
  std::string host = lower(hostName);
  if (!host.empty() && host.back() == '.') host.pop_back();
  // isPlainHost lets ':' and brackets through for ports and IPv6, but a DNS name may not hold
  // them.
  if (isPlainHost(host) && host.find_first_of(":[]") == std::string::npos) {
    addOnce(names.dns, host);
    // A single label such as "studio" also gets "studio.local"; "studio.lan" stays as it is.
    if (host.find('.') == std::string::npos) addOnce(names.dns, host + ".local");
  }
  addOnce(names.dns, "localhost");
  for (const auto& address : addresses) addOnce(names.ip, address);
  addOnce(names.ip, "127.0.0.1");
  addOnce(names.ip, "::1");
  return names;
}

std::string viewerUrl(std::string_view address, unsigned short port, std::string_view token) {
  // A colon marks IPv6, whose own colons would otherwise run into the port.
  const std::string host = address.find(':') != std::string_view::npos
                               ? "[" + std::string(address) + "]"
                               : std::string(address);
  return "https://" + host + ":" + std::to_string(port) + "/?t=" + std::string(token);
}

}  // namespace vorne::web
