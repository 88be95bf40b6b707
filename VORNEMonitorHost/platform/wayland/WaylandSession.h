// Which desktop session the host runs in, and which compositor can give the clean feed an
// output of its own. Pure: the caller passes the environment.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vorne::wayland {

enum class SessionKind { x11, wayland };
// Who makes the clean-feed display: a RandR monitor on the X server (X11 sessions), an
// output of sway (or another wlroots compositor speaking its IPC), a virtual monitor of
// mutter's screen-cast service, or nobody.
enum class OutputProviderKind { randr, sway, mutter, none };

struct SessionChoice {
  SessionKind session = SessionKind::x11;
  OutputProviderKind provider = OutputProviderKind::randr;
  bool operator==(const SessionChoice&) const = default;
};

// Reads an environment variable; nothing when unset.
using EnvironmentReader = std::function<std::optional<std::string>(const std::string&)>;

// A Wayland session: WAYLAND_DISPLAY set, or XDG_SESSION_TYPE=wayland. Then SWAYSOCK picks
// sway, a GNOME desktop (XDG_CURRENT_DESKTOP lists GNOME) picks mutter, anything else none.
// VORNE_CLEAN_FEED_PROVIDER (randr, sway, mutter, none) overrides the choice of provider.
SessionChoice chooseSession(const EnvironmentReader& environment);
SessionChoice chooseSessionFromProcessEnvironment();

const char* sessionName(SessionKind kind);          // "x11", "wayland"
const char* providerName(OutputProviderKind kind);  // "randr", "sway", "mutter", "none"
std::optional<OutputProviderKind> providerFromName(const std::string& name);

}  // namespace vorne::wayland
