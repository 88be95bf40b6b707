/*
 * Feeds hand-written sets of environment variables to chooseSession and compares the session kind
 * and output provider it picks, then checks that provider names convert to kinds and back. The
 * variables reach the code through a lookup function over a map, so the environment of the test
 * process itself has no influence on the result.
 */
#include <map>

#include <gtest/gtest.h>

#include "platform/wayland/WaylandSession.h"

namespace vorne::wayland {
namespace {

struct Case {
  const char* what;
  std::map<std::string, std::string> environment;
  // A row that gives {} here expects a default-constructed SessionChoice, the result for an
  // environment that is no Wayland session.
  SessionChoice expected;
};

TEST(WaylandSession, ChoosesSessionAndProvider) {
  const Case cases[] = {
      {"plain X11", {{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, {}},
      {"empty WAYLAND_DISPLAY is not a session", {{"WAYLAND_DISPLAY", ""}}, {}},
      {"sway",
       {{"WAYLAND_DISPLAY", "wayland-1"}, {"SWAYSOCK", "/run/user/1000/sway-ipc.sock"}},
       {SessionKind::wayland, OutputProviderKind::sway}},
      {"GNOME in a list",
       {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}},
       {SessionKind::wayland, OutputProviderKind::mutter}},
      {"GNOME-Classic is not GNOME's list entry",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "GNOME-Classic"}},
       {SessionKind::wayland, OutputProviderKind::none}},
      {"KDE has no provider",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "KDE"}},
       {SessionKind::wayland, OutputProviderKind::none}},
      {"override",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"VORNE_CLEAN_FEED_PROVIDER", "mutter"}},
       {SessionKind::wayland, OutputProviderKind::mutter}},
      {"unknown override ignored",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"SWAYSOCK", "s"}, {"VORNE_CLEAN_FEED_PROVIDER", "kwin"}},
       {SessionKind::wayland, OutputProviderKind::sway}},
  };
  for (const Case& c : cases) {
    // Unset and empty stay distinct: a missing key gives nullopt, while the row with
    // WAYLAND_DISPLAY="" hands over an empty string and must still not count as a session.
    const auto choice = chooseSession([&](const std::string& name) -> std::optional<std::string> {
      const auto it = c.environment.find(name);
      if (it == c.environment.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(choice, c.expected) << c.what;
  }
}

TEST(WaylandSession, NamesRoundTrip) {
  for (auto kind : {OutputProviderKind::randr, OutputProviderKind::sway, OutputProviderKind::mutter,
                    OutputProviderKind::none})
    EXPECT_EQ(providerFromName(providerName(kind)), kind);
  // An unknown name gives no value at all, which is not the same as OutputProviderKind::none, a
  // kind with a name of its own.
  EXPECT_EQ(providerFromName("kwin"), std::nullopt);
}

}  // namespace
}  // namespace vorne::wayland
