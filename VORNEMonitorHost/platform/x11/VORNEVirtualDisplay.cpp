/*
 * Adds a named RandR monitor to an X screen and takes it away again when the owning object is
 * destroyed. Both factories open a Session, delete any monitor that already has the name, add the
 * new one and read the monitor list back before the object takes the Session over. create() may
 * also enlarge the screen, and first notes the old size in a root property; createOverOutput()
 * ties the monitor to an output that already shows the area. The Session's flags record what has
 * been changed, so a factory can return at any step and leave the undoing to the Session's
 * destructor.
 */
#include "platform/x11/VORNEVirtualDisplay.h"

#include <sys/uio.h>

#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "platform/x11/CleanFeedLayout.h"
#include "platform/x11/X11Protocol.h"

namespace vorne {
namespace {

using x11::Error;
using x11::Event;
using x11::Reply;

// Root property where the helper records the size to restore, so that the next helper can
// undo the enlargement of one that was killed: restore w, h, mm w, mm h, enlarged w, h.
constexpr const char* kScreenRecordName = "_VORNE_CLEAN_FEED_SCREEN";

// Blocks for a round trip, because a request without a reply reveals its failure only that way.
// The cookie must come from a checked request: errors of unchecked ones go to the event queue
// instead.
bool succeeded(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  const Error error(xcb_request_check(c, cookie));
  return !error;
}

xcb_atom_t internAtom(xcb_connection_t* c, std::string_view name) {
  return x11::takeAtom(c, x11::requestAtom(c, name));
}

struct MonitorEntry {
  xcb_atom_t name = XCB_ATOM_NONE;
  MonitorArea area;
};

// Nothing means the request failed; an empty list means there are no monitors. The 0 asks for
// inactive monitors too, so a leftover under our name is found even when it is not active.
std::optional<std::vector<MonitorEntry>> listMonitors(xcb_connection_t* c, xcb_window_t root) {
  Reply<xcb_randr_get_monitors_reply_t> reply(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 0), nullptr));
  if (!reply) return std::nullopt;
  std::vector<MonitorEntry> monitors;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
       xcb_randr_monitor_info_next(&it)) {
    monitors.push_back({it.data->name, {it.data->x, it.data->y, it.data->width, it.data->height}});
  }
  return monitors;
}

// Asks for the root window's geometry because the size in the connection setup is fixed at
// connection time and misses later resizes. Geometry carries no millimetres, so they stay 0 and
// the result suits samePixels(), not a full comparison.
std::optional<ScreenSize> currentPixels(xcb_connection_t* c, xcb_window_t root) {
  Reply<xcb_get_geometry_reply_t> reply(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr));
  if (!reply) return std::nullopt;
  return ScreenSize{reply->width, reply->height, 0, 0};
}

bool setScreenSize(xcb_connection_t* c, xcb_window_t root, const ScreenSize& size) {
  return succeeded(c, xcb_randr_set_screen_size_checked(c, root, static_cast<uint16_t>(size.width),
                                                        static_cast<uint16_t>(size.height),
                                                        static_cast<uint32_t>(size.widthMm),
                                                        static_cast<uint32_t>(size.heightMm)));
}

// libxcb 1.15's xcb_randr_set_monitor sends an uninitialised part of the request (the
// connection then closes with "request length exceeded"), so the request is built here.
xcb_void_cookie_t setMonitor(xcb_connection_t* c, xcb_window_t root,
                             const xcb_randr_monitor_info_t& info,
                             const std::vector<xcb_randr_output_t>& outputs = {}) {
  xcb_randr_set_monitor_request_t header{};  // opcodes and length are filled in by xcb
  header.window = root;
  xcb_randr_monitor_info_t body = info;
  // The count has to agree with the ids sent after the body, so it is taken from `outputs` and
  // whatever the caller put in nOutput is overwritten.
  body.nOutput = static_cast<uint16_t>(outputs.size());
  iovec parts[5] = {};
  parts[2] = {&header, sizeof header};
  parts[3] = {&body, sizeof body};
  parts[4] = {const_cast<xcb_randr_output_t*>(outputs.data()),
              outputs.size() * sizeof(xcb_randr_output_t)};
  xcb_protocol_request_t request{};
  // Only the parts from index 2 on are counted: header and body, plus the id list when there is
  // one. With one output that is 8 + 24 + 4 = 36 bytes; every part is a multiple of four, so no
  // padding part is needed.
  request.count = outputs.empty() ? 2 : 3;
  request.ext = &xcb_randr_id;
  request.opcode = XCB_RANDR_SET_MONITOR;
  request.isvoid = 1;
  // The two leading parts are scratch space for xcb.
  return {xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &request)};
}

// The RandR output whose CRTC shows exactly `area` (Xwayland gives every compositor
// output one), if there is one now.
std::optional<xcb_randr_output_t> outputShowing(xcb_connection_t* c, xcb_window_t root,
                                                const MonitorArea& area) {
  Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(
          c, xcb_randr_get_screen_resources_current(c, root), nullptr));
  if (!resources) return std::nullopt;
  // Points into the reply held by `resources`, which therefore has to outlive the loop.
  const xcb_randr_output_t* outputs =
      xcb_randr_get_screen_resources_current_outputs(resources.get());
  const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
  for (int i = 0; i < count; ++i) {
    Reply<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(
        c, xcb_randr_get_output_info(c, outputs[i], resources->config_timestamp), nullptr));
    // An output without a CRTC shows nothing and has no area to compare. One that fails to answer
    // is skipped too, so a single failure does not end the search.
    if (!output || output->crtc == XCB_NONE || output->connection != XCB_RANDR_CONNECTION_CONNECTED)
      continue;
    Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
        c, xcb_randr_get_crtc_info(c, output->crtc, resources->config_timestamp), nullptr));
    if (crtc && MonitorArea{crtc->x, crtc->y, crtc->width, crtc->height} == area) return outputs[i];
  }
  return std::nullopt;
}

}  // namespace

// Owns the connection together with the knowledge of what to undo on it. Whoever holds the Session
// holds the monitor's lifetime.
struct VORNEVirtualDisplay::Session {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = XCB_WINDOW_NONE;
  xcb_atom_t name = XCB_ATOM_NONE;
  // Stays XCB_ATOM_NONE in sessions that never size the screen, and tearDown() then leaves the
  // root property alone.
  xcb_atom_t screenRecord = XCB_ATOM_NONE;
  bool monitorCreated = false;
  // The screen goes back to `restoreTo` only while it is still `leftAt`: a size someone
  // chose since is theirs.
  bool restoresScreen = false;
  ScreenSize restoreTo;
  ScreenSize leftAt;

  // The connection to `xDisplay` with RandR 1.5 and the monitor's name atom; nothing, with
  // the reason in `error`, when the server cannot hold monitors.
  static std::unique_ptr<Session> open(const std::string& name, const std::string& xDisplay,
                                       const xcb_screen_t** screenOut, DisplayError* error) {
    auto fail = [error](const char* text) {
      if (error) *error = DisplayError{text};
      return nullptr;
    };
    // Made before connecting so that each failure below disconnects through the destructor.
    // xcb_connect returns an object even when it fails, and that one has to be disconnected as
    // well.
    auto session = std::make_unique<Session>();
    int screenNumber = 0;
    session->connection = xcb_connect(xDisplay.empty() ? nullptr : xDisplay.c_str(), &screenNumber);
    xcb_connection_t* c = session->connection;
    if (xcb_connection_has_error(c)) return fail(DisplayErrorText::unsupported);

    const xcb_screen_t* screen = nullptr;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it)) {
      // Counts down to the screen the display name selected: for ":0.1" the number is 1, so the
      // first root is passed over and the second one is taken.
      if (screenNumber-- == 0) {
        screen = it.data;
        break;
      }
    }
    if (!screen) return fail(DisplayErrorText::unsupported);
    session->root = screen->root;
    // The screen belongs to the connection's setup data, so the caller may use it only while the
    // session lives.
    if (screenOut) *screenOut = screen;

    // xcb caches this reply and keeps ownership, hence the plain pointer: freeing it here would
    // corrupt the cache.
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (!randr || !randr->present) return fail(DisplayErrorText::unsupported);
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    if (!version) return fail(DisplayErrorText::incompatible);
    // Monitors came with RandR 1.5.
    if (version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5))
      return fail(DisplayErrorText::unsupported);

    session->name = internAtom(c, name);
    if (session->name == XCB_ATOM_NONE) return fail(DisplayErrorText::refused);
    return session;
  }

  // On a broken connection no undo request could arrive, so only the local side is released. The
  // monitor and the screen record then stay on the server for the next create() to deal with.
  ~Session() {
    if (!connection) return;
    if (!xcb_connection_has_error(connection)) tearDown();
    xcb_disconnect(connection);
  }

  // Works from any stage of a half-finished creation, since each step checks its own flag. The
  // monitor goes before the screen shrinks, so it is not left reaching past the edge. The record
  // goes last: if the process dies before the size is restored, the next helper can still read it.
  void tearDown() {
    if (monitorCreated) {
      succeeded(connection, xcb_randr_delete_monitor_checked(connection, root, name));
      monitorCreated = false;
    }
    if (restoresScreen) {
      const auto now = currentPixels(connection, root);
      // With leftAt 3840 × 1080 and restoreTo 1920 × 1080, a screen still at 3840 × 1080 shrinks
      // back, while one that is now 2560 × 1440 is left alone.
      if (now && now->samePixels(leftAt)) setScreenSize(connection, root, restoreTo);
      restoresScreen = false;
    }
    if (screenRecord != XCB_ATOM_NONE)
      succeeded(connection, xcb_delete_property_checked(connection, root, screenRecord));
  }

  // The order of the six values is a contract with recordedRestoreSize(), possibly in another
  // process. The request is unchecked, but the server handles one client's requests in order, so a
  // resize sent afterwards finds the record already in place.
  void writeScreenRecord() {
    const uint32_t values[6] = {
        static_cast<uint32_t>(restoreTo.width),   static_cast<uint32_t>(restoreTo.height),
        static_cast<uint32_t>(restoreTo.widthMm), static_cast<uint32_t>(restoreTo.heightMm),
        static_cast<uint32_t>(leftAt.width),      static_cast<uint32_t>(leftAt.height)};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, root, screenRecord, XCB_ATOM_CARDINAL,
                        x11::kFormat32, 6, values);
  }

  // The restore size recorded by an earlier helper, when the screen still has the size that
  // helper left.
  std::optional<ScreenSize> recordedRestoreSize(const ScreenSize& current) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, screenRecord, XCB_ATOM_CARDINAL, 0, 6),
        nullptr));
    // A missing property answers with format 0 and ends here, as does one that is too short. The
    // request's length of 6 counts 32-bit units, hence 24 bytes.
    if (!reply || reply->format != x11::kFormat32 ||
        xcb_get_property_value_length(reply.get()) != 24)
      return std::nullopt;
    uint32_t v[6];
    std::memcpy(v, xcb_get_property_value(reply.get()), sizeof v);
    const ScreenSize left{static_cast<int>(v[4]), static_cast<int>(v[5]), 0, 0};
    // A record of 1920, 1080, 508, 286, 3840, 1080 yields 1920 × 1080 only while the screen is
    // 3840 × 1080. At another size it is out of date and is ignored.
    if (!current.samePixels(left)) return std::nullopt;
    return ScreenSize{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                      static_cast<int>(v[3])};
  }
};

VORNEVirtualDisplay::VORNEVirtualDisplay(std::unique_ptr<Session> session)
    : session_(std::move(session)) {}

VORNEVirtualDisplay::~VORNEVirtualDisplay() = default;

uint32_t VORNEVirtualDisplay::displayID() const { return session_->name; }

int VORNEVirtualDisplay::connectionFileDescriptor() const {
  return xcb_get_file_descriptor(session_->connection);
}

// Polling never blocks, and it is also what reads the socket, so the error test has to follow the
// loop to see a connection that closed just now. Without the draining, the descriptor would stay
// readable and wake its watcher again and again.
bool VORNEVirtualDisplay::connectionLost() {
  while (Event event{xcb_poll_for_event(session_->connection)}) {
  }
  return xcb_connection_has_error(session_->connection) != 0;
}

std::unique_ptr<VORNEVirtualDisplay> VORNEVirtualDisplay::create(const std::string& name,
                                                                 DisplayError* error,
                                                                 const std::string& xDisplay) {
  auto fail = [error](const char* text) {
    if (error) *error = DisplayError{text};
    return nullptr;
  };

  const xcb_screen_t* screen = nullptr;
  auto session = Session::open(name, xDisplay, &screen, error);
  if (!session) return nullptr;
  xcb_connection_t* c = session->connection;
  session->screenRecord = internAtom(c, kScreenRecordName);
  if (session->screenRecord == XCB_ATOM_NONE) return fail(DisplayErrorText::incompatible);

  // The connection setup reports the millimetres of the size current at connection time.
  auto current = currentPixels(c, session->root);
  if (!current) return fail(DisplayErrorText::incompatible);
  current->widthMm = screen->width_in_millimeters;
  current->heightMm = screen->height_in_millimeters;

  auto monitors = listMonitors(c, session->root);
  if (!monitors) return fail(DisplayErrorText::incompatible);
  std::vector<MonitorArea> others;
  for (const MonitorEntry& m : *monitors) {
    // Our own leftover is deleted and kept out of the layout. Counted in, a leftover at x 1920
    // beside a 1920 wide monitor would push the new one to x 3840.
    if (m.name != session->name) {
      others.push_back(m.area);
    } else if (!succeeded(c, xcb_randr_delete_monitor_checked(c, session->root, m.name))) {
      return fail(DisplayErrorText::incompatible);
    }
  }
  // Preferring the recorded size lets the original size survive several killed helpers in a row;
  // otherwise the enlarged size would be taken for the original.
  session->restoreTo = session->recordedRestoreSize(*current).value_or(*current);
  session->leftAt = *current;
  // Set already here so that a failure before the plan is applied still undoes an earlier helper's
  // enlargement. Without a record both sizes are equal and nothing is restored.
  session->restoresScreen = !session->restoreTo.samePixels(session->leftAt);

  Reply<xcb_randr_get_screen_size_range_reply_t> range(xcb_randr_get_screen_size_range_reply(
      c, xcb_randr_get_screen_size_range(c, session->root), nullptr));
  if (!range) return fail(DisplayErrorText::incompatible);
  // Planned from the size the screen has now, not from restoreTo. If a killed helper left it 3840
  // wide and 3840 is needed, it does not grow again, yet restoresScreen stays true and it shrinks
  // at the end.
  const auto plan = planCleanFeed(others, *current, range->max_width, range->max_height);
  if (!plan) return fail(DisplayErrorText::cannotConfigure);

  session->leftAt = plan->screen;
  session->restoresScreen = !session->restoreTo.samePixels(session->leftAt);
  // Written before the resize so that there is no moment with an enlarged screen and no record. If
  // the process dies in between, the recorded enlarged size does not match the screen and the
  // record is ignored.
  if (session->restoresScreen) session->writeScreenRecord();
  if (plan->enlargesScreen && !setScreenSize(c, session->root, plan->screen)) {
    // The screen kept its size, so leftAt goes back to it; otherwise the destructor would compare
    // against a size that was never set and skip restoring an earlier enlargement.
    session->leftAt = *current;
    session->restoresScreen = !session->restoreTo.samePixels(session->leftAt);
    return fail(DisplayErrorText::refused);
  }

  xcb_randr_monitor_info_t info{};
  info.name = session->name;
  info.nOutput = 0;  // no outputs: a monitor of its own, not a part of a real screen
  info.x = static_cast<int16_t>(plan->monitor.x);
  info.y = static_cast<int16_t>(plan->monitor.y);
  info.width = static_cast<uint16_t>(plan->monitor.width);
  info.height = static_cast<uint16_t>(plan->monitor.height);
  info.width_in_millimeters = kCleanFeedWidthMm;
  info.height_in_millimeters = kCleanFeedHeightMm;
  if (!succeeded(c, setMonitor(c, session->root, info))) return fail(DisplayErrorText::refused);
  // Set before the check below, so that a monitor that was accepted but not listed as planned is
  // still deleted on the way out.
  session->monitorCreated = true;

  // The server may accept the request and still not list the monitor (one outside the
  // screen, for example).
  monitors = listMonitors(c, session->root);
  if (!monitors) return fail(DisplayErrorText::incompatible);
  // Name and area both have to match: a monitor under our name with a different geometry counts as
  // a refusal.
  bool listed = false;
  for (const MonitorEntry& m : *monitors)
    listed |= m.name == session->name && m.area == plan->monitor;
  if (!listed) return fail(DisplayErrorText::refused);

  // The constructor is private, so make_unique cannot reach it. From here on the object's
  // destructor does the undoing.
  return std::unique_ptr<VORNEVirtualDisplay>(new VORNEVirtualDisplay(std::move(session)));
}

std::unique_ptr<VORNEVirtualDisplay> VORNEVirtualDisplay::createOverOutput(
    const std::string& name, const MonitorArea& area, DisplayError* error,
    const std::string& xDisplay, double waitSeconds) {
  auto fail = [error](const char* text) {
    if (error) *error = DisplayError{text};
    return nullptr;
  };

  auto session = Session::open(name, xDisplay, nullptr, error);
  if (!session) return nullptr;
  xcb_connection_t* c = session->connection;

  // Xwayland learns of the compositor's new output a moment after the compositor made it.
  std::optional<xcb_randr_output_t> output;
  // The steady clock keeps the wait independent of changes to the system time. The cast is needed
  // because fractional seconds do not convert implicitly to the clock's whole ticks.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(waitSeconds));
  for (;;) {
    output = outputShowing(c, session->root, area);
    // The deadline is tested after the look, so even a wait of 0 looks once. The default 5 seconds
    // allow about 100 looks, 50 ms apart.
    if (output || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!output) return fail(DisplayErrorText::refused);

  // One left by a helper that was killed.
  auto monitors = listMonitors(c, session->root);
  if (!monitors) return fail(DisplayErrorText::incompatible);
  for (const MonitorEntry& m : *monitors) {
    if (m.name == session->name &&
        !succeeded(c, xcb_randr_delete_monitor_checked(c, session->root, m.name)))
      return fail(DisplayErrorText::incompatible);
  }

  // nOutput stays 0 here because setMonitor() fills it in from the list it is given.
  xcb_randr_monitor_info_t info{};
  info.name = session->name;
  info.x = static_cast<int16_t>(area.x);
  info.y = static_cast<int16_t>(area.y);
  info.width = static_cast<uint16_t>(area.width);
  info.height = static_cast<uint16_t>(area.height);
  info.width_in_millimeters = kCleanFeedWidthMm;
  info.height_in_millimeters = kCleanFeedHeightMm;
  // Naming the output makes this monitor stand in for the output's own automatic one.
  if (!succeeded(c, setMonitor(c, session->root, info, {*output})))
    return fail(DisplayErrorText::refused);
  // From here the destructor deletes the monitor. The screen size was not touched, so that is all
  // there is to undo.
  session->monitorCreated = true;

  monitors = listMonitors(c, session->root);
  if (!monitors) return fail(DisplayErrorText::incompatible);
  bool listed = false;
  for (const MonitorEntry& m : *monitors) listed |= m.name == session->name && m.area == area;
  if (!listed) return fail(DisplayErrorText::refused);

  return std::unique_ptr<VORNEVirtualDisplay>(new VORNEVirtualDisplay(std::move(session)));
}

}  // namespace vorne
