/*
 * Opens one X connection, learns what the server supports, and then serves atoms, properties and
 * window events over it. Questions are sent in batches: send the requests, call awaitReplies()
 * once, then collect the replies, which by then need no further wait. A wait that runs out marks
 * the connection broken, and later calls then come back empty. Events are sorted by drainEvents()
 * into a set of damaged ids and a list of destroyed windows per listener, both under eventMutex_,
 * while the atom cache has its own mutex_.
 */
#include "platform/x11/XcbConnection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <utility>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xcbext.h>

namespace vorne::x11 {
namespace {

// The first usable Xft.dpi line wins: "Xft.dpi: 144" gives 144 / 96 = 1.5. A line whose number
// does not parse or lies outside 48 to 960 is passed over and the search goes on; with none left
// the scale is 1.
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
  // xcb_connect returns an object even when it fails, so the error has to be asked for and the
  // failed object still has to be released.
  if (!c || xcb_connection_has_error(c)) {
    if (error) {
      *error =
          "cannot open X display " + (displayName.empty() ? std::string("$DISPLAY") : displayName);
    }
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  // From here the shared pointer owns the connection, so the early returns below close it through
  // the destructor.
  std::shared_ptr<XcbConnection> connection(new XcbConnection());
  connection->connection_ = c;
  connection->displayName_ = displayName;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // A display such as ":0.1" sets screenNumber to 1, which takes one step along the list; rem
  // reaches 0 when the server has fewer screens.
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    if (error) *error = "X display has no screen " + std::to_string(screenNumber);
    return nullptr;
  }
  connection->screen_ = it.data;

  // xcb_get_extension_data waits for QueryExtension replies: prefetch and bound them.
  xcb_prefetch_extension_data(c, &xcb_shm_id);
  xcb_prefetch_extension_data(c, &xcb_composite_id);
  xcb_prefetch_extension_data(c, &xcb_randr_id);
  xcb_prefetch_extension_data(c, &xcb_damage_id);
  xcb_prefetch_extension_data(c, &xcb_render_id);
  if (!connection->awaitReplies()) {
    if (error) *error = "X display " + displayName + " does not answer";
    return nullptr;
  }
  // xcb keeps ownership of extension data, so these pointers stay raw and must not be freed,
  // unlike replies.
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
  connection->hasShm_ = shm && shm->present;
  const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
  const xcb_query_extension_reply_t* render = xcb_get_extension_data(c, &xcb_render_id);
  // Every question in one round trip.
  std::optional<xcb_composite_query_version_cookie_t> compositeCookie;
  std::optional<xcb_randr_query_version_cookie_t> randrCookie;
  std::optional<xcb_damage_query_version_cookie_t> damageCookie;
  // Asked only of extensions that are present: xcb shuts the whole connection down when a request
  // uses one the server lacks.
  if (composite && composite->present) compositeCookie = xcb_composite_query_version(c, 0, 4);
  if (randr && randr->present) randrCookie = xcb_randr_query_version(c, 1, 5);
  if (damage && damage->present) damageCookie = xcb_damage_query_version(c, 1, 1);
  std::optional<xcb_render_query_version_cookie_t> renderCookie;
  std::optional<xcb_render_query_pict_formats_cookie_t> formatsCookie;
  if (render && render->present) {
    renderCookie = xcb_render_query_version(c, 0, 11);
    formatsCookie = xcb_render_query_pict_formats(c);
  }
  const xcb_get_property_cookie_t resourcesCookie =
      requestProperty(*connection, connection->root(), XCB_ATOM_RESOURCE_MANAGER);
  if (!connection->awaitReplies()) {
    if (error) *error = "X display " + displayName + " does not answer";
    return nullptr;
  }
  if (compositeCookie) {
    auto version =
        takeReply(xcb_composite_query_version_reply(c, *compositeCookie, nullptr), nullptr);
    connection->hasComposite_ =
        version && (version->major_version > 0 || version->minor_version >= 2);
  }
  if (randrCookie) {
    auto version = takeReply(xcb_randr_query_version_reply(c, *randrCookie, nullptr), nullptr);
    // 1.4 fails this test, while 1.5 and 2.0 pass.
    connection->hasRandrMonitors_ =
        version && (version->major_version > 1 || version->minor_version >= 5);
  }
  if (damageCookie) {
    auto version = takeReply(xcb_damage_query_version_reply(c, *damageCookie, nullptr), nullptr);
    connection->hasDamage_ = version != nullptr;
    // Extension events are numbered from a base the server assigns, so drainEvents() needs it to
    // recognise Damage notifications.
    connection->damageEventBase_ = damage->first_event;
  }
  if (renderCookie) {
    auto version = takeReply(xcb_render_query_version_reply(c, *renderCookie, nullptr), nullptr);
    auto formats =
        takeReply(xcb_render_query_pict_formats_reply(c, *formatsCookie, nullptr), nullptr);
    if (version && formats && (version->major_version > 0 || version->minor_version >= 6)) {
      for (auto it = xcb_render_query_pict_formats_formats_iterator(formats.get()); it.rem;
           xcb_render_pictforminfo_next(&it)) {
        const xcb_render_pictforminfo_t& f = *it.data;
        const xcb_render_directformat_t& d = f.direct;
        // Eight bits each with red at 16, green at 8 and blue at 0, which is a 0xRRGGBB pixel
        // value; the tests below tell the variants with and without alpha apart.
        const bool bgr = f.type == XCB_RENDER_PICT_TYPE_DIRECT && d.red_shift == 16 &&
                         d.red_mask == 0xFF && d.green_shift == 8 && d.green_mask == 0xFF &&
                         d.blue_shift == 0 && d.blue_mask == 0xFF;
        if (!bgr) continue;
        if (f.depth == 24 && d.alpha_mask == 0) connection->rgbFormat_ = f.id;
        if (f.depth == kAlphaDepth && d.alpha_shift == 24 && d.alpha_mask == 0xFF)
          connection->argbFormat_ = f.id;
      }
    }
  }
  if (auto resources = readProperty(*connection, resourcesCookie)) {
    connection->pixelsPerPoint_ = desktopScaleFrom(resources->text());
  }
  return connection;
}

XcbConnection::~XcbConnection() {
  if (connection_) xcb_disconnect(connection_);
}

// The loop polls before it looks at the clock, so even a zero or negative timeout accepts a reply
// that is already there. It must not be called with eventMutex_ held, because a timeout leads to
// markBroken(), which locks it.
bool XcbConnection::awaitReplies(double timeout) {
  if (hasError()) return false;
  // A request with a reply after everything sent so far: once its reply is in, so are
  // all earlier ones (the server answers in order).
  const unsigned int sequence = xcb_get_input_focus(connection_).sequence;
  // Polling only reads, so a request left in xcb's output buffer would never be answered.
  if (xcb_flush(connection_) <= 0) return false;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, timeout));
  const int fd = xcb_get_file_descriptor(connection_);
  while (true) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    // Reads whatever the socket holds without blocking.
    if (xcb_poll_for_reply(connection_, sequence, &reply, &error)) {
      const Reply<void> ownedReply(reply);
      const Error ownedError(error);
      // The poll also reports completion when the connection has failed, with no reply, hence this
      // last check.
      return !hasError();
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Short slices: another thread may read the reply off the socket for us.
    pollfd readable{fd, POLLIN, 0};
    ::poll(&readable, 1, int(std::min<long long>(left.count() + 1, 10)));
  }
  markBroken();
  return false;
}

void XcbConnection::markBroken() {
  // Only the first caller does the shutdown; later ones leave at once.
  if (broken_.exchange(true)) return;
  // Reads now end at once, so xcb marks the connection failed and wakes every thread
  // waiting in it. Writing stays possible (no SIGPIPE) until xcb stops by itself.
  ::shutdown(xcb_get_file_descriptor(connection_), SHUT_RD);
  std::lock_guard lock(eventMutex_);
  // Each poll reads once; what was buffered comes first, then the end.
  for (int i = 0; i < 4096 && !xcb_connection_has_error(connection_); ++i) {
    // These events are thrown away, so damage or destruction among them is not recorded.
    while (Event event{xcb_poll_for_event(connection_)}) {
    }
  }
}

// The lock is not held during the round trip, so two threads may both ask for a new name; the
// server gives both the same atom. A failed lookup is not cached, and the next call asks again.
xcb_atom_t XcbConnection::atom(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    auto it = atoms_.find(name);
    if (it != atoms_.end()) return it->second;
  }
  const xcb_intern_atom_cookie_t cookie = requestAtom(connection_, name);
  awaitReplies();
  const xcb_atom_t value = takeAtom(connection_, cookie);
  if (value != XCB_ATOM_NONE) {
    std::lock_guard lock(mutex_);
    atoms_[name] = value;
  }
  return value;
}

std::string XcbConnection::atomName(xcb_atom_t atom) {
  const xcb_get_atom_name_cookie_t cookie = xcb_get_atom_name(connection_, atom);
  awaitReplies();
  auto reply = takeReply(xcb_get_atom_name_reply(connection_, cookie, nullptr), nullptr);
  if (!reply) return {};
  // The name in the reply has no terminating zero, so its length must be passed.
  return std::string(xcb_get_atom_name_name(reply.get()),
                     xcb_get_atom_name_name_length(reply.get()));
}

void XcbConnection::drainEvents() {
  std::lock_guard lock(eventMutex_);
  while (Event event{xcb_poll_for_event(connection_)}) {
    // The top bit only marks events sent by another client with SendEvent. Errors have type 0 and
    // should match neither branch.
    const uint8_t type = event->response_type & 0x7f;
    // Without Damage the base stays 0 and XCB_DAMAGE_NOTIFY is 0 too, so dropping the hasDamage_
    // test would take errors for damage.
    if (hasDamage_ && type == damageEventBase_ + XCB_DAMAGE_NOTIFY) {
      damaged_.insert(reinterpret_cast<xcb_damage_notify_event_t*>(event.get())->damage);
    } else if (type == XCB_DESTROY_NOTIFY) {
      const xcb_window_t window =
          reinterpret_cast<xcb_destroy_notify_event_t*>(event.get())->window;
      for (auto& [listener, watch] : destroyWatches_) {
        // Erasing first means a destruction is reported once per watch, and a new window with the
        // same id is not reported unless watched again.
        if (watch.watched.erase(window)) watch.destroyed.push_back(window);
      }
    }
  }
}

// drainEvents() takes eventMutex_ itself, so it has to finish before the lock here. Several
// notifications for one object collapse into a single true.
bool XcbConnection::takeDamage(uint32_t damage) {
  drainEvents();
  std::lock_guard lock(eventMutex_);
  return damaged_.erase(damage) > 0;
}

void XcbConnection::forgetDamage(uint32_t damage) {
  std::lock_guard lock(eventMutex_);
  damaged_.erase(damage);
}

uint64_t XcbConnection::addDestroyListener() {
  std::lock_guard lock(eventMutex_);
  const uint64_t listener = nextListener_++;
  // The lookup creates the empty entry; the other methods ignore ids that have none.
  destroyWatches_[listener];
  return listener;
}

void XcbConnection::removeDestroyListener(uint64_t listener) {
  std::lock_guard lock(eventMutex_);
  destroyWatches_.erase(listener);
}

void XcbConnection::watchDestroy(uint64_t listener, xcb_window_t window) {
  {
    std::lock_guard lock(eventMutex_);
    auto it = destroyWatches_.find(listener);
    if (it == destroyWatches_.end()) return;
    // Recorded before the request goes out, so that the event cannot be drained before the window
    // is known.
    it->second.watched.insert(window);
  }
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &mask);
}

std::vector<xcb_window_t> XcbConnection::takeDestroyed(uint64_t listener) {
  drainEvents();
  std::lock_guard lock(eventMutex_);
  auto it = destroyWatches_.find(listener);
  if (it == destroyWatches_.end()) return {};
  return std::exchange(it->second.destroyed, {});
}

void XcbConnection::unwatchAll(uint64_t listener) {
  std::lock_guard lock(eventMutex_);
  auto it = destroyWatches_.find(listener);
  // The entry itself stays, so the listener can watch again, but destructions not yet taken are
  // dropped too.
  if (it != destroyWatches_.end()) it->second = {};
}

// Leftover bytes are ignored: 10 bytes give two values.
std::vector<uint32_t> Property::cardinals() const {
  std::vector<uint32_t> values;
  if (format != kFormat32) return values;
  values.resize(bytes.size() / 4);
  // An empty property (a window manager with no windows yet) has no data to copy from.
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

xcb_get_property_cookie_t requestProperty(XcbConnection& connection, xcb_window_t window,
                                          xcb_atom_t property) {
  // 64 KiB of property data is far more than any name, class or list we read.
  return xcb_get_property(connection.raw(), 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                          16384);
}

std::optional<Property> readProperty(XcbConnection& connection, xcb_get_property_cookie_t cookie) {
  if (connection.hasError()) {
    // The reply will not be collected, so xcb is told to free it rather than keep it.
    xcb_discard_reply(connection.raw(), cookie.sequence);
    return std::nullopt;
  }
  auto reply = takeReply(xcb_get_property_reply(connection.raw(), cookie, nullptr), nullptr);
  // The server answers for an absent property with type None. A property that exists but is empty
  // passes and yields a Property without bytes.
  if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
  Property property;
  property.type = reply->type;
  property.format = reply->format;
  const int length = xcb_get_property_value_length(reply.get());
  const auto* value = static_cast<const uint8_t*>(xcb_get_property_value(reply.get()));
  if (length > 0 && value) property.bytes.assign(value, value + length);
  return property;
}

std::vector<uint32_t> cardinals(const std::optional<Property>& property) {
  return property ? property->cardinals() : std::vector<uint32_t>{};
}

// Nothing covers three cases alike: absent, empty, or not made of 32-bit items.
std::optional<uint32_t> firstCardinal(const std::optional<Property>& property) {
  const auto values = cardinals(property);
  if (values.empty()) return std::nullopt;
  return values.front();
}

}  // namespace vorne::x11
