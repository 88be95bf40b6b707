/*
 * Decides from environment variables which session kind and output provider apply. chooseSession
 * reads them through a function it is given, so the same rules serve the process environment or
 * another source; the name functions turn the results into text and back.
 */
#include "platform/wayland/WaylandSession.h"

#include <cstdlib>
#include <sstream>

namespace vorne::wayland {
namespace {

bool nonEmpty(const std::optional<std::string>& value) { return value && !value->empty(); }

// XDG_CURRENT_DESKTOP is a colon-separated list ("ubuntu:GNOME").
bool listsDesktop(const std::optional<std::string>& desktops, const std::string& wanted) {
  if (!desktops) return false;
  std::stringstream list(*desktops);
  // Whole entries are compared, case included: "ubuntu:GNOME" lists "GNOME", while "GNOME-Classic"
  // does not.
  for (std::string entry; std::getline(list, entry, ':');)
    if (entry == wanted) return true;
  return false;
}

}  // namespace

SessionChoice chooseSession(const EnvironmentReader& environment) {
  SessionChoice choice;
  // An empty WAYLAND_DISPLAY counts as unset.
  const bool wayland = nonEmpty(environment("WAYLAND_DISPLAY")) ||
                       environment("XDG_SESSION_TYPE") == std::optional<std::string>("wayland");
  if (wayland) {
    choice.session = SessionKind::wayland;
    // Tested first, so a sway socket wins even when the desktop list names GNOME.
    if (nonEmpty(environment("SWAYSOCK"))) {
      choice.provider = OutputProviderKind::sway;
    } else if (listsDesktop(environment("XDG_CURRENT_DESKTOP"), "GNOME")) {
      choice.provider = OutputProviderKind::mutter;
    } else {
      choice.provider = OutputProviderKind::none;
    }
  }
  // Replaces the provider only: "randr" on a Wayland desktop leaves the session wayland. An
  // unknown name keeps the detected provider.
  if (const auto forced = environment("VORNE_CLEAN_FEED_PROVIDER"); nonEmpty(forced)) {
    if (const auto kind = providerFromName(*forced)) choice.provider = *kind;
  }
  return choice;
}

SessionChoice chooseSessionFromProcessEnvironment() {
  return chooseSession([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

const char* sessionName(SessionKind kind) {
  return kind == SessionKind::wayland ? "wayland" : "x11";
}

const char* providerName(OutputProviderKind kind) {
  switch (kind) {
    case OutputProviderKind::randr:
      return "randr";
    case OutputProviderKind::sway:
      return "sway";
    case OutputProviderKind::mutter:
      return "mutter";
    case OutputProviderKind::none:
      break;
  }
  return "none";
}

std::optional<OutputProviderKind> providerFromName(const std::string& name) {
  // Searching through providerName keeps both directions in step; a kind left out of this list
  // would not parse.
  for (OutputProviderKind kind : {OutputProviderKind::randr, OutputProviderKind::sway,
                                  OutputProviderKind::mutter, OutputProviderKind::none}) {
    if (name == providerName(kind)) return kind;
  }
  return std::nullopt;
}

}  // namespace vorne::wayland
