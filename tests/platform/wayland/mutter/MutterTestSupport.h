// The headless mutter of scripts/env/mutter.sh as tests see it: its bus, its PipeWire
// socket, its layout over D-Bus and the outputs its Xwayland lists.
#pragma once

#include <stdlib.h>
#include <systemd/sd-bus.h>

#include <optional>
#include <string>
#include <vector>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "platform/wayland/VirtualOutput.h"
#include "platform/wayland/dbus/Bus.h"
#include "platform/wayland/mutter/DisplayConfigMessages.h"
#include "platform/wayland/mutter/MutterOutputProvider.h"

namespace vorne::testing {

// Holds only addresses. Each query opens its own connection and closes it again, so the struct can
// be copied freely and a reading does not depend on an earlier one.
struct MutterSession {
  std::string bus;
  std::string runtimeDirectory;
  std::string xDisplay;
  std::string xAuthority;

  // Nothing when the environment has no mutter.
  static std::optional<MutterSession> fromEnvironment() {
    const char* bus = ::getenv("VORNE_TEST_MUTTER_DBUS");
    const char* runtime = ::getenv("VORNE_TEST_MUTTER_RUNTIME_DIR");
    const char* display = ::getenv("VORNE_TEST_MUTTER_XDISPLAY");
    const char* authority = ::getenv("VORNE_TEST_MUTTER_XAUTHORITY");
    // All four variables are required: with only some of them set, the environment counts as
    // having no mutter and the tests skip.
    if (!bus || !runtime || !display || !authority) return std::nullopt;
    return MutterSession{bus, runtime, display, authority};
  }

  wayland::MutterProviderOptions providerOptions() const {
    wayland::MutterProviderOptions options;
    options.busAddress = bus;
    options.pipeWireRemote = runtimeDirectory + "/pipewire-0";
    return options;
  }

  // Empty when the connection, the call or the reading of the reply fails. The three-second limit
  // keeps a hung mutter from blocking the tests.
  std::optional<wayland::mutter::DisplayState> displayState() const {
    auto connection = wayland::dbus::Bus::connect(bus, nullptr);
    if (!connection) return std::nullopt;
    auto request =
        connection->methodCall("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                               "org.gnome.Mutter.DisplayConfig", "GetCurrentState");
    auto reply = connection->call(request, std::chrono::seconds(3), nullptr);
    wayland::mutter::DisplayState state;
    if (!reply || !wayland::mutter::readDisplayState(reply.get(), &state)) return std::nullopt;
    return state;
  }

  // ApplyMonitorsConfig (temporary) on the current serial; false when mutter refuses.
  bool apply(const std::vector<wayland::mutter::LogicalMonitorConfig>& layout) const {
    // The serial is fetched right before it is used, because mutter refuses a layout based on a
    // state that has since changed.
    const auto state = displayState();
    auto connection = wayland::dbus::Bus::connect(bus, nullptr);
    if (!state || !connection) return false;
    auto request =
        connection->methodCall("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                               "org.gnome.Mutter.DisplayConfig", "ApplyMonitorsConfig");
    if (!wayland::mutter::appendMonitorsConfig(request.get(), state->serial,
                                               wayland::mutter::kApplyTemporarily, layout))
      return false;
    // The reply has no content of interest; that one came at all is the success.
    return bool(connection->call(request, std::chrono::seconds(3), nullptr));
  }

  // The rectangles of Xwayland's RandR outputs that have a CRTC, by output name.
  std::vector<std::pair<std::string, wayland::OutputArea>> xOutputs() const {
    std::vector<std::pair<std::string, wayland::OutputArea>> outputs;
    ::setenv("XAUTHORITY", xAuthority.c_str(), 1);
    // xcb_connect() looks up XAUTHORITY in the environment, so it has to be set before this call,
    // and it stays set for the process. The call does not return null: failure shows only in the
    // error check, and even a failed connection must be disconnected.
    xcb_connection_t* c = xcb_connect(xDisplay.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return outputs;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // The "current" request returns what the server already knows and does not make it probe its
    // outputs again, which suits repeated polling.
    auto* resources = xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root), nullptr);
    if (resources) {
      const xcb_randr_output_t* ids = xcb_randr_get_screen_resources_current_outputs(resources);
      for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(resources); ++i) {
        auto* output = xcb_randr_get_output_info_reply(
            c, xcb_randr_get_output_info(c, ids[i], resources->config_timestamp), nullptr);
        if (!output) continue;
        // An output that is off has CRTC 0 and so no rectangle to report.
        if (output->crtc) {
          auto* crtc = xcb_randr_get_crtc_info_reply(
              c, xcb_randr_get_crtc_info(c, output->crtc, resources->config_timestamp), nullptr);
          if (crtc && crtc->width > 0) {
            const auto* name =
                reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output));
            // The name in the reply is not null-terminated, so its length must be passed along.
            outputs.emplace_back(
                std::string(name, std::size_t(xcb_randr_get_output_info_name_length(output))),
                wayland::OutputArea{crtc->x, crtc->y, crtc->width, crtc->height});
          }
          // xcb allocates replies with malloc and leaves them to the caller. free() accepts null,
          // so a failed CRTC request needs no branch of its own.
          free(crtc);
        }
        free(output);
      }
      free(resources);
    }
    xcb_disconnect(c);
    return outputs;
  }

  // Compares position and size exactly and ignores the name, so a test need not know what Xwayland
  // calls the output. A failed connection gives an empty list and so false.
  bool xHasOutputAt(const wayland::OutputArea& area) const {
    for (const auto& [name, rect] : xOutputs())
      if (rect == area) return true;
    return false;
  }
};

}  // namespace vorne::testing
