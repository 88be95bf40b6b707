/*
 * Opens and controls plain coloured windows on a real X server, so that harness tests can run
 * against the X11 platform. The harness sends its requests over its own connection, while the
 * platform is built from the display name. Methods that open, close or hide a window wait for the
 * server before they return, so a test can query the platform straight away. The factory gives
 * null and a reason when no server can be used.
 */
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <xcb/xcb.h>

#include "platform/x11/X11Platform.h"
#include "platform/x11/X11Protocol.h"
#include "tests/platform/DesktopHarness.h"
#include "tests/support/Eventually.h"

namespace vorne::testing {
namespace {

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
  return x11::takeAtom(c, x11::requestAtom(c, name));
}

class X11Harness final : public DesktopHarness {
 public:
  // Takes over `c`, which the destructor disconnects. screen_ points into the connection's setup
  // data, so it is valid only while c_ is open.
  X11Harness(xcb_connection_t* c, std::string display)
      : c_(c),
        screen_(xcb_setup_roots_iterator(xcb_get_setup(c)).data),
        platform_(x11::makeX11Platform(display)) {}
  ~X11Harness() override { xcb_disconnect(c_); }

  Platform platform() override { return platform_; }

  TestWindow openWindow(const std::string& title, Rect frame, uint32_t rgb,
                        const std::string& bundleIdentifier) override {
    const xcb_window_t id = xcb_generate_id(c_);
    const uint32_t values[] = {rgb};  // TrueColor 24-bit: the pixel is the colour
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, screen_->root, int16_t(frame.minX()),
                      int16_t(frame.minY()), uint16_t(frame.width()), uint16_t(frame.height()), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL,
                      values);
    const xcb_atom_t utf8 = internAtom(c_, "UTF8_STRING");
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, internAtom(c_, "_NET_WM_NAME"), utf8, 8,
                        uint32_t(title.size()), title.data());
    // WM_CLASS holds two strings, instance and class, each ended by a zero byte: "abc" becomes 8
    // bytes, and size() counts both zeros.
    const std::string wmClass = bundleIdentifier + '\0' + bundleIdentifier + '\0';
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        uint32_t(wmClass.size()), wmClass.data());
    const uint32_t pid = uint32_t(getpid());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, internAtom(c_, "_NET_WM_PID"),
                        XCB_ATOM_CARDINAL, x11::kFormat32, 1, &pid);
    xcb_map_window(c_, id);
    xcb_flush(c_);
    waitUntilViewable(id, true);
    return {id, int32_t(pid)};
  }

  void closeWindow(TestWindow window) override {
    xcb_destroy_window(c_, window.id);
    sync();
  }
  void hideWindow(TestWindow window) override {
    xcb_unmap_window(c_, window.id);
    sync();
    waitUntilViewable(window.id, false);
  }
  uint32_t missingWindowID() const override { return 0x7ffffff0; }

 private:
  // A round trip: the server has handled every request sent before.
  void sync() {
    x11::takeReply(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr), nullptr);
  }

  void waitUntilViewable(xcb_window_t id, bool viewable) {
    eventually([&] {
      const auto reply = x11::takeReply(
          xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, id), nullptr), nullptr);
      // No reply, as for a destroyed window, counts as not viewable, so a wait for `false` ends
      // there too.
      const bool now = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
      return now == viewable;
    });
  }

  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  Platform platform_;
};

}  // namespace

// Writes `skip` only when it returns null, so the pointer must be valid.
std::unique_ptr<DesktopHarness> makeX11Harness(std::string* skip) {
  const char* display = std::getenv("VORNE_TEST_XVFB_DISPLAY");
  if (!display || !*display) {
    *skip = "VORNE_TEST_XVFB_DISPLAY is not set (run inside scripts/with-test-env.sh)";
    return nullptr;
  }
  xcb_connection_t* c = xcb_connect(display, nullptr);
  if (xcb_connection_has_error(c)) {
    // A failed xcb_connect still returns an object that has to be disconnected.
    xcb_disconnect(c);
    *skip = std::string("cannot connect to ") + display;
    return nullptr;
  }
  return std::make_unique<X11Harness>(c, display);
}

}  // namespace vorne::testing
