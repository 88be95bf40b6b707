// Values of the X protocol and its conventions (ICCCM, EWMH) that the backend reads, and
// the small xcb helpers every file here shares: one holder for replies, errors and events
// (xcb hands them out malloc'd), and one way to intern an atom. Internal to platform/x11.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <xcb/xcb.h>

namespace vorne::x11 {

// WM_STATE's first field (ICCCM 4.1.3.1).
inline constexpr uint32_t kWMStateWithdrawn = 0;
inline constexpr uint32_t kWMStateNormal = 1;
inline constexpr uint32_t kWMStateIconic = 3;

// The depth of windows whose pixels carry alpha; others are opaque.
inline constexpr int kAlphaDepth = 32;
// The format of properties made of 32-bit items (CARDINAL, ATOM, WINDOW).
inline constexpr int kFormat32 = 32;
// xcb_shm_get_image's plane mask for every plane.
inline constexpr uint32_t kAllPlanes = ~0u;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// A reply, error or event from xcb, freed with it.
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;
using Error = Reply<xcb_generic_error_t>;
using Event = Reply<xcb_generic_event_t>;

// takeReply(xcb_get_geometry_reply(c, cookie, &e), e) style: the reply or nothing; the
// error, if any, is freed or handed to `error`.
template <class T>
Reply<T> takeReply(T* reply, xcb_generic_error_t* raw, Error* error = nullptr) {
  Error owned(raw);
  if (error) *error = std::move(owned);
  return Reply<T>(reply);
}

// Interning in two steps, so that callers can bound the wait in between (see
// XcbConnection::atom, which also caches); XCB_ATOM_NONE when the server gave none.
inline xcb_intern_atom_cookie_t requestAtom(xcb_connection_t* c, std::string_view name) {
  return xcb_intern_atom(c, 0, uint16_t(name.size()), name.data());
}
inline xcb_atom_t takeAtom(xcb_connection_t* c, xcb_intern_atom_cookie_t cookie) {
  auto reply = takeReply(xcb_intern_atom_reply(c, cookie, nullptr), nullptr);
  return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

}  // namespace vorne::x11
