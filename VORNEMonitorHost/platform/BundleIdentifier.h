// How a Linux process gets the reverse-DNS identity that the editor rules test: its
// Flatpak application id, else a reverse-DNS WM_CLASS of its windows that is not the name
// of a Windows executable (Wine's "jianyingpro.exe"), else the identity of a known
// executable: its own, its argv[0]'s, or the one its window class names. Pure: callers
// read the facts from /proc and the window server.
//
// A process without windows counts only when it is the host's user's: /proc lists every
// user's processes, and another user's editor has nothing this user's host could show.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorne {

struct ProcessFacts {
  std::optional<std::string> flatpakID;
  std::vector<std::string> windowClasses;  // WM_CLASS class, then instance, of each window
  std::string executableName;              // base name of /proc/PID/exe
  std::string commandName;                 // base name of argv[0] (Windows paths too)
  bool ownsWindows = true;                 // false for a process none of whose windows is listed
  bool ownUser = true;                     // the process runs as the host's own (real) user
};

std::optional<std::string> bundleIdentifierFor(const ProcessFacts& facts);

// "com.lemon.lvpro": at least two non-empty dot-separated labels of letters, digits,
// '-' and '_', the first starting with a letter.
bool isReverseDNS(std::string_view text);

// The Flatpak id in a /proc/PID/cgroup text ("app-flatpak-ID-NUMBER.scope"), if any.
std::optional<std::string> flatpakIDFromCgroup(std::string_view cgroupText);

// The last component of a path written with '/' or '\'.
std::string pathBaseName(std::string_view path);

}  // namespace vorne
