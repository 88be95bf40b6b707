// The one X connection of the backend and small RAII helpers around xcb. Internal to
// platform/x11: nothing outside this folder includes xcb.
//
// Thread: xcb itself is thread-safe; the atom cache and the event drain lock internally.
//
// Waits on the server are bounded: before reading replies, callers call awaitReplies(),
// which waits for a round trip at most kReplyTimeout. Past it the connection counts as
// broken: it is shut down for reading, so that xcb itself reports the error and no reply
// call, on any thread, waits any longer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <xcb/xcb.h>

#include "platform/x11/X11Protocol.h"

namespace vorne::x11 {

// Seconds the server may take to answer before its connection counts as broken.
inline constexpr double kReplyTimeout = 2.0;

class XcbConnection {
 public:
  // Nothing when the display cannot be opened; `error` says why. Blocks while the server
  // does not answer its setup (call it where that cannot stall the host).
  static std::shared_ptr<XcbConnection> open(const std::string& displayName, std::string* error);
  ~XcbConnection();
  XcbConnection(const XcbConnection&) = delete;
  XcbConnection& operator=(const XcbConnection&) = delete;

  xcb_connection_t* raw() const { return connection_; }
  xcb_window_t root() const { return screen_->root; }
  xcb_screen_t* screen() const { return screen_; }
  const std::string& displayName() const { return displayName_; }
  bool hasError() const { return broken_ || xcb_connection_has_error(connection_) != 0; }

  // Flushes and waits, at most `timeout` seconds, until the server has answered every
  // request sent before: their replies and errors are then read and the xcb reply calls
  // for them return at once. False when the connection is (now) broken.
  bool awaitReplies(double timeout = kReplyTimeout);

  bool hasShm() const { return hasShm_; }
  bool hasComposite() const { return hasComposite_; }          // 0.2 or later (NameWindowPixmap)
  bool hasRandrMonitors() const { return hasRandrMonitors_; }  // RandR 1.5
  bool hasDamage() const { return hasDamage_; }
  // RENDER 0.6 or later (transforms and filters) with the usual 24-bit xRGB and 32-bit
  // ARGB picture formats: their ids, 0 when the server lacks them.
  uint32_t renderFormat(int depth) const {
    return depth == kAlphaDepth ? argbFormat_ : depth == 24 ? rgbFormat_ : 0;
  }
  // Xft.dpi / 96 from the root's resources (1 when unset): X pixels per point.
  double pixelsPerPoint() const { return pixelsPerPoint_; }

  xcb_atom_t atom(const std::string& name);
  std::string atomName(xcb_atom_t atom);

  // Errors of unchecked requests arrive as events, and so do Damage notifications; they are
  // read here (keeping xcb's queue from growing): errors are dropped, damage is remembered.
  void drainEvents();
  // Whether the Damage object reported new damage since the last call (drains first).
  bool takeDamage(uint32_t damage);
  void forgetDamage(uint32_t damage);

  // Destruction of windows selected with watchDestroy(), for each listener: X hands the
  // ids of destroyed windows to new ones, so what was done to an id must be forgotten.
  uint64_t addDestroyListener();
  void removeDestroyListener(uint64_t listener);
  // Selects StructureNotify on the window (this client selects nothing else on others'
  // windows) and reports its destruction to the listener.
  void watchDestroy(uint64_t listener, xcb_window_t window);
  // The windows it watched that were destroyed since its last call (drains first).
  std::vector<xcb_window_t> takeDestroyed(uint64_t listener);
  // Stops reporting to the listener the windows it watched so far.
  void unwatchAll(uint64_t listener);

 private:
  void markBroken();

  XcbConnection() = default;

  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  std::string displayName_;
  bool hasShm_ = false;
  bool hasComposite_ = false;
  bool hasRandrMonitors_ = false;
  bool hasDamage_ = false;
  uint32_t rgbFormat_ = 0;
  uint32_t argbFormat_ = 0;
  uint8_t damageEventBase_ = 0;
  double pixelsPerPoint_ = 1;
  std::mutex mutex_;
  std::unordered_map<std::string, xcb_atom_t> atoms_;
  std::mutex eventMutex_;
  std::unordered_set<uint32_t> damaged_;  // guarded by eventMutex_
  uint64_t nextListener_ = 1;             // guarded by eventMutex_
  struct DestroyWatch {
    std::unordered_set<xcb_window_t> watched;
    std::vector<xcb_window_t> destroyed;
  };
  std::unordered_map<uint64_t, DestroyWatch> destroyWatches_;  // guarded by eventMutex_
  std::atomic<bool> broken_{false};
};

// Reads a property; nothing when absent or of another format.
struct Property {
  xcb_atom_t type = 0;
  int format = 0;
  std::vector<uint8_t> bytes;

  std::vector<uint32_t> cardinals() const;
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};
xcb_get_property_cookie_t requestProperty(XcbConnection& connection, xcb_window_t window,
                                          xcb_atom_t property);
std::optional<Property> readProperty(XcbConnection& connection, xcb_get_property_cookie_t cookie);
// A property's 32-bit items (none when absent), and the first of them.
std::vector<uint32_t> cardinals(const std::optional<Property>& property);
std::optional<uint32_t> firstCardinal(const std::optional<Property>& property);

}  // namespace vorne::x11
