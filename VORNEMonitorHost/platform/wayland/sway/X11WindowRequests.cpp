/*
 * Turns a list of X11 window ids into what each window asked for. It sends two property requests
 * per window in one batch, waits once, then decodes the replies. The atom ids are looked up when
 * the reader is constructed, so one reader serves many read() calls until broken() turns true and
 * the caller has to open another.
 */
#include "platform/wayland/sway/X11WindowRequests.h"

#include <algorithm>

#include "platform/x11/XcbConnection.h"

namespace vorne::wayland::sway {
namespace {

class XcbWindowRequests : public X11WindowRequests {
 public:
  explicit XcbWindowRequests(std::shared_ptr<x11::XcbConnection> connection)
      : connection_(std::move(connection)) {
    state_ = connection_->atom("_NET_WM_STATE");
    fullScreen_ = connection_->atom("_NET_WM_STATE_FULLSCREEN");
  }

  std::map<uint32_t, WindowRequest> read(const std::vector<uint32_t>& windows) override {
    struct Pending {
      uint32_t window;
      xcb_get_property_cookie_t state;
      xcb_get_property_cookie_t hints;
    };
    std::vector<Pending> pending;
    // Everything is sent before the first reply is read, so the batch does not pay a round trip
    // per property: three windows mean six requests, one wait and six replies.
    for (uint32_t window : windows)
      pending.push_back({window, x11::requestProperty(*connection_, window, state_),
                         x11::requestProperty(*connection_, window, XCB_ATOM_WM_NORMAL_HINTS)});
    connection_->awaitReplies();
    std::map<uint32_t, WindowRequest> requests;
    for (const Pending& p : pending) {
      const auto state = x11::readProperty(*connection_, p.state);
      const auto hints = x11::readProperty(*connection_, p.hints);
      WindowRequest request;
      const auto atoms = x11::cardinals(state);
      // An atom that could not be looked up is XCB_ATOM_NONE, which is 0. Without the first test,
      // a 0 among the property's items would count as full screen.
      request.fullScreen =
          fullScreen_ != XCB_ATOM_NONE &&
          std::find(atoms.begin(), atoms.end(), uint32_t(fullScreen_)) != atoms.end();
      request.requested = requestedArea(x11::cardinals(hints));
      requests[p.window] = request;
    }
    // Windows that went in the meantime answer with errors; they arrive as events.
    connection_->drainEvents();
    return requests;
  }

  bool broken() const override { return connection_->hasError(); }

 private:
  std::shared_ptr<x11::XcbConnection> connection_;
  xcb_atom_t state_ = XCB_ATOM_NONE;
  xcb_atom_t fullScreen_ = XCB_ATOM_NONE;
};

}  // namespace

std::unique_ptr<X11WindowRequests> X11WindowRequests::open(const std::string& display,
                                                           std::string* error) {
  auto connection = x11::XcbConnection::open(display, error);
  if (!connection) return nullptr;
  return std::make_unique<XcbWindowRequests>(std::move(connection));
}

}  // namespace vorne::wayland::sway
