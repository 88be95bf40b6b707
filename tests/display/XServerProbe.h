// What the X server reports about monitors and the screen size, read the way a desktop
// would (a fresh connection per question, so nothing is cached).
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "platform/x11/X11Protocol.h"

namespace vorne::testing {

// `atom` is the monitor's name as the server stores it, and the key by which deleteMonitor finds
// it.
struct SeenMonitor {
  std::string name;
  uint32_t atom = 0;
  int x = 0, y = 0, width = 0, height = 0, widthMm = 0, heightMm = 0;
};

// Equality covers the millimetres too, so two screens with equal pixels can still differ.
struct SeenScreen {
  int width = 0, height = 0, widthMm = 0, heightMm = 0;
  bool operator==(const SeenScreen&) const = default;
};

class XServerProbe {
 public:
  explicit XServerProbe(std::string display) : display_(std::move(display)) {}

  std::vector<SeenMonitor> monitors() const {
    Connection c(display_);
    std::vector<SeenMonitor> result;
    // The 0 asks for inactive monitors as well as active ones.
    const auto reply =
        x11::takeReply(xcb_randr_get_monitors_reply(
                           c.get(), xcb_randr_get_monitors(c.get(), c.root(), 0), nullptr),
                       nullptr);
    // A failed request looks the same as a server without monitors.
    if (!reply) return result;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
      SeenMonitor m;
      m.atom = it.data->name;
      m.name = atomName(c.get(), it.data->name);
      m.x = it.data->x;
      m.y = it.data->y;
      m.width = it.data->width;
      m.height = it.data->height;
      m.widthMm = static_cast<int>(it.data->width_in_millimeters);
      m.heightMm = static_cast<int>(it.data->height_in_millimeters);
      result.push_back(m);
    }
    return result;
  }

  std::vector<SeenMonitor> monitorsNamed(const std::string& name) const {
    std::vector<SeenMonitor> result;
    for (const auto& m : monitors())
      if (m.name == name) result.push_back(m);
    return result;
  }

  SeenScreen screen() const {
    Connection c(display_);
    // These numbers come from the data the server sends on connecting and do not follow later
    // changes, so a kept connection would go on reporting the old size.
    const xcb_screen_t* s = c.screen();
    return {s->width_in_pixels, s->height_in_pixels, s->width_in_millimeters,
            s->height_in_millimeters};
  }

  bool setScreen(const SeenScreen& size) const {
    Connection c(display_);
    // The checked request waits for the server's answer, so the new size is in force when this
    // returns true. Sizes must fit in 16 bits.
    const x11::Error error(xcb_request_check(
        c.get(), xcb_randr_set_screen_size_checked(
                     c.get(), c.root(), static_cast<uint16_t>(size.width),
                     static_cast<uint16_t>(size.height), static_cast<uint32_t>(size.widthMm),
                     static_cast<uint32_t>(size.heightMm))));
    return error == nullptr;
  }

  void deleteMonitor(uint32_t atom) const {
    Connection c(display_);
    // Waiting for the answer makes sure the deletion was handled before the connection closes. The
    // result is dropped, so an atom that names no monitor goes unnoticed.
    const x11::Error ignored(
        xcb_request_check(c.get(), xcb_randr_delete_monitor_checked(c.get(), c.root(), atom)));
  }

  std::optional<uint32_t> existingAtom(const std::string& name) const {
    Connection c(display_);
    // Only if it exists: asking must not make the atom.
    const auto reply = x11::takeReply(
        xcb_intern_atom_reply(
            c.get(), xcb_intern_atom(c.get(), 1, static_cast<uint16_t>(name.size()), name.data()),
            nullptr),
        nullptr);
    std::optional<uint32_t> atom;
    // The server answers with no atom for an unknown name; that and a failed request both give
    // nullopt.
    if (reply && reply->atom != XCB_ATOM_NONE) atom = reply->atom;
    return atom;
  }

 private:
  class Connection {
   public:
    explicit Connection(const std::string& display)
        : c_(xcb_connect(display.c_str(), &screenNumber_)) {}
    ~Connection() { xcb_disconnect(c_); }
    xcb_connection_t* get() const { return c_; }
    const xcb_screen_t* screen() const {
      // Counts down to the screen the display name asked for: for screen 1 the first pass lowers n
      // to 0 and the second returns. Null if there is no such screen.
      int n = screenNumber_;
      for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c_)); it.rem; xcb_screen_next(&it))
        if (n-- == 0) return it.data;
      return nullptr;
    }
    // Requires that the display was reached and has the screen asked for.
    xcb_window_t root() const { return screen()->root; }

   private:
    // Must stay declared before c_: xcb_connect writes to it while c_ is initialised, and in the
    // other order the 0 would overwrite the result.
    int screenNumber_ = 0;
    xcb_connection_t* c_;
  };

  static std::string atomName(xcb_connection_t* c, xcb_atom_t atom) {
    const auto reply =
        x11::takeReply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr), nullptr);
    if (!reply) return {};
    // The name in the reply has no terminating zero, so its length is passed along.
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
  }

  std::string display_;
};

}  // namespace vorne::testing
