#include "platform/x11/XcbConnection.h"

#include <cstring>
#include <sstream>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

namespace vorne::x11 {
namespace {

double desktopScaleFrom(const std::string& resources) {
  std::istringstream in(resources);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Xft.dpi:", 0) != 0) continue;
    try {
      const double dpi = std::stod(line.substr(8));
      if (dpi >= 48 && dpi <= 960) return dpi / 96.0;
    } catch (...) {
    }
  }
  return 1.0;
}

}  // namespace

std::shared_ptr<XcbConnection> XcbConnection::open(const std::string& displayName,
                                                   std::string* error) {
  int screenNumber = 0;
  xcb_connection_t* c =
      xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
  if (!c || xcb_connection_has_error(c)) {
    if (error) {
      *error =
          "cannot open X display " + (displayName.empty() ? std::string("$DISPLAY") : displayName);
    }
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  std::shared_ptr<XcbConnection> connection(new XcbConnection());
  connection->connection_ = c;
  connection->displayName_ = displayName;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    if (error) *error = "X display has no screen " + std::to_string(screenNumber);
    return nullptr;
  }
  connection->screen_ = it.data;

  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
  connection->hasShm_ = shm && shm->present;
  const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
  if (composite && composite->present) {
    auto version = takeReply(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr),
        nullptr);
    connection->hasComposite_ =
        version && (version->major_version > 0 || version->minor_version >= 2);
  }
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (randr && randr->present) {
    auto version = takeReply(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr), nullptr);
    connection->hasRandrMonitors_ =
        version && (version->major_version > 1 || version->minor_version >= 5);
  }
  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
  if (damage && damage->present) {
    auto version = takeReply(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr), nullptr);
    connection->hasDamage_ = version != nullptr;
    connection->damageEventBase_ = damage->first_event;
  }
  if (auto resources = readProperty(*connection, requestProperty(*connection, connection->root(),
                                                                 XCB_ATOM_RESOURCE_MANAGER))) {
    connection->pixelsPerPoint_ = desktopScaleFrom(resources->text());
  }
  return connection;
}

XcbConnection::~XcbConnection() {
  if (connection_) xcb_disconnect(connection_);
}

xcb_atom_t XcbConnection::atom(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    auto it = atoms_.find(name);
    if (it != atoms_.end()) return it->second;
  }
  auto reply =
      takeReply(xcb_intern_atom_reply(
                    connection_,
                    xcb_intern_atom(connection_, 0, uint16_t(name.size()), name.c_str()), nullptr),
                nullptr);
  const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  if (value != XCB_ATOM_NONE) {
    std::lock_guard lock(mutex_);
    atoms_[name] = value;
  }
  return value;
}

std::string XcbConnection::atomName(xcb_atom_t atom) {
  auto reply = takeReply(
      xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, atom), nullptr), nullptr);
  if (!reply) return {};
  return std::string(xcb_get_atom_name_name(reply.get()),
                     xcb_get_atom_name_name_length(reply.get()));
}

void XcbConnection::drainEvents() {
  std::lock_guard lock(eventMutex_);
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
    if (hasDamage_ && (event->response_type & 0x7f) == damageEventBase_ + XCB_DAMAGE_NOTIFY) {
      damaged_.insert(reinterpret_cast<xcb_damage_notify_event_t*>(event)->damage);
    }
    std::free(event);
  }
}

bool XcbConnection::takeDamage(uint32_t damage) {
  drainEvents();
  std::lock_guard lock(eventMutex_);
  return damaged_.erase(damage) > 0;
}

void XcbConnection::forgetDamage(uint32_t damage) {
  std::lock_guard lock(eventMutex_);
  damaged_.erase(damage);
}

std::vector<uint32_t> Property::cardinals() const {
  std::vector<uint32_t> values;
  if (format != 32) return values;
  values.resize(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

xcb_get_property_cookie_t requestProperty(XcbConnection& connection, xcb_window_t window,
                                          xcb_atom_t property) {
  // 64 KiB of property data is far more than any name, class or list we read.
  return xcb_get_property(connection.raw(), 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                          16384);
}

std::optional<Property> readProperty(XcbConnection& connection, xcb_get_property_cookie_t cookie) {
  auto reply = takeReply(xcb_get_property_reply(connection.raw(), cookie, nullptr), nullptr);
  if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
  Property property;
  property.type = reply->type;
  property.format = reply->format;
  const int length = xcb_get_property_value_length(reply.get());
  const auto* value = static_cast<const uint8_t*>(xcb_get_property_value(reply.get()));
  if (length > 0 && value) property.bytes.assign(value, value + length);
  return property;
}

}  // namespace vorne::x11
