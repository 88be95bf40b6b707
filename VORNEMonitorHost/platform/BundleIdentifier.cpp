/*
 * Derives one reverse-DNS identity from the facts about a process, trying the sources in a fixed
 * order and returning the first that yields one. The text helpers check the shape of a name, cut
 * the Flatpak id out of a cgroup path and look up executables in a small table. They keep no state
 * and report failure as an empty optional or false.
 */
#include "platform/BundleIdentifier.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace vorne {
namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// Executables of editors that run without a Flatpak id or a reverse-DNS window class:
// Resolve's Linux build and the Windows builds under Wine.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kKnownExecutables{{
    {"resolve", "com.blackmagic-design.davinciresolve"},
    {"jianyingpro.exe", "com.lemon.lvpro"},
    {"adobe premiere pro.exe", "com.adobe.premierepro"},
}};

std::optional<std::string> knownExecutable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // Table keys are lowercase, so "JianyingPro.exe" is found as well.
  const std::string key = lowered(name);
  for (const auto& [executable, identifier] : kKnownExecutables) {
    if (key == executable) return std::string(identifier);
  }
  return std::nullopt;
}

// Wine names a window's class after the Windows executable ("jianyingpro.exe"), which has
// the shape of a reverse-DNS name but says nothing about the program's identity.
bool namesWindowsExecutable(std::string_view text) {
  constexpr std::string_view kSuffix = ".exe";
  // The strict comparison leaves out a bare ".exe" and keeps the subtraction below from wrapping
  // on shorter text.
  return text.size() > kSuffix.size() &&
         lowered(text.substr(text.size() - kSuffix.size())) == kSuffix;
}

}  // namespace

bool isReverseDNS(std::string_view text) {
  int labels = 0;
  std::size_t start = 0;
  // Equality is allowed so that a trailing dot is seen: for "com." the second pass starts at 4,
  // the size, finds an empty label and fails. Empty text fails the same way on its first pass.
  while (start <= text.size()) {
    const std::size_t dot = std::min(text.find('.', start), text.size());
    const std::string_view label = text.substr(start, dot - start);
    if (label.empty()) return false;
    for (unsigned char c : label) {
      if (!std::isalnum(c) && c != '-' && c != '_') return false;
    }
    if (labels == 0 && !std::isalpha(static_cast<unsigned char>(label.front()))) return false;
    ++labels;
    start = dot + 1;
    if (dot == text.size()) break;
  }
  return labels >= 2;
}

std::optional<std::string> flatpakIDFromCgroup(std::string_view cgroupText) {
  constexpr std::string_view kPrefix = "app-flatpak-";
  const std::size_t at = cgroupText.find(kPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = cgroupText.substr(at + kPrefix.size());
  const std::size_t end = rest.find_first_of("/\n");
  // Without a terminator, end is npos and the whole rest is kept.
  rest = rest.substr(0, end);
  if (rest.size() > 6 && rest.substr(rest.size() - 6) == ".scope") rest.remove_suffix(6);
  // The scope ends in "-NUMBER"; the id itself may contain '-'.
  const std::size_t dash = rest.rfind('-');
  // Cutting at the last dash turns "org.some-app.Editor-1234" into "org.some-app.Editor".
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view id = rest.substr(0, dash);
  if (!isReverseDNS(id)) return std::nullopt;
  return std::string(id);
}

std::string pathBaseName(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> bundleIdentifierFor(const ProcessFacts& facts) {
  if (!facts.ownsWindows && !facts.ownUser) return std::nullopt;
  if (facts.flatpakID && !facts.flatpakID->empty()) return facts.flatpakID;
  for (const auto& windowClass : facts.windowClasses) {
    // "jianyingpro.exe" would pass as two labels and be returned as an identity; skipping it here
    // leaves it for the table lookup in the last loop. An accepted class keeps its original case.
    if (isReverseDNS(windowClass) && !namesWindowsExecutable(windowClass)) return windowClass;
  }
  if (auto known = knownExecutable(facts.executableName)) return known;
  if (auto known = knownExecutable(facts.commandName)) return known;
  // Comes last, so the process's own executable and command names take precedence over a class
  // name.
  for (const auto& windowClass : facts.windowClasses) {
    if (auto known = knownExecutable(windowClass)) return known;
  }
  return std::nullopt;
}

}  // namespace vorne
