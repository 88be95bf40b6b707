/*
 * Turns what the X server reports about windows and monitors, together with facts from /proc, into
 * lists of windows, monitors and running applications. clientWindows chooses the window ids and
 * their stacking order, and readWindows fills in the details; window sends a single id down the
 * same path. Queries go out in batches over the shared connection_ and are awaited before their
 * replies are read. No result is kept between calls, so a window can vanish between being listed
 * and being read, and is then dropped. toPoints and runningApplications ask the server for no
 * lists: the caller hands in monitors or windows it read earlier.
 */
#include "platform/x11/X11Desktop.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include <xcb/randr.h>

#include "platform/BundleIdentifier.h"
#include "platform/ProcFiles.h"
#include "platform/x11/X11WindowStatus.h"

namespace vorne::x11 {

// Latin-1 byte values equal their Unicode code points, so a byte from 0x80 up becomes exactly two
// UTF-8 bytes: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. The loop variable must be
// unsigned, or such bytes could be negative and pass the ASCII test.
std::string latin1ToUtf8(const std::string& latin1) {
  std::string out;
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

namespace {

// Removes NULs at the end only; one in the middle of the text stays.
std::string trimmedNul(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// A NUL ends a part, so "a\0b\0" and "a\0b" both give {"a", "b"}. Empty parts before a NUL are
// kept, which holds later parts at their position: "\0Foo\0" gives {"", "Foo"}.
std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == '\0') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

ProcessFacts readProcessFacts(int32_t pid) {
  ProcessFacts facts;
  const std::string dir = "/proc/" + std::to_string(pid);
  facts.flatpakID = flatpakIDFromCgroup(readSmallFile(dir + "/cgroup"));
  char exe[4096];
  const ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
  // readlink returns a length and writes no terminator, so the path is built from n. On failure n
  // is -1 and the executable name stays unset.
  if (n > 0) {
    std::string path(exe, std::size_t(n));
    // Linux appends this suffix to the link once the running file has been removed or replaced, as
    // an update does. Left in place, it would end up in the executable's name.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() &&
        path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      path.resize(path.size() - kDeleted.size());
    }
    facts.executableName = pathBaseName(path);
  }
  const std::string cmdline = readSmallFile(dir + "/cmdline");
  // cmdline holds the arguments separated by NULs; going through c_str() stops at the first one
  // and leaves argv[0] alone.
  facts.commandName = pathBaseName(std::string(cmdline.c_str()));
  return facts;
}

// Prefers the name from the command line, since the kernel cuts comm to 15 characters; comm serves
// when the command line gave no name.
std::string processName(int32_t pid, const ProcessFacts& facts) {
  std::string comm = readSmallFile("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
  if (!facts.commandName.empty()) return facts.commandName;
  return comm;
}

}  // namespace

// Returns the windows in the order of ids, leaving out those that no longer exist, so the result
// can be shorter than ids and must not be matched to it by index.
std::vector<X11Window> X11Desktop::readWindows(const std::vector<xcb_window_t>& ids) {
  XcbConnection& x = *connection_;
  xcb_connection_t* c = x.raw();
  const xcb_atom_t netName = x.atom("_NET_WM_NAME");
  const xcb_atom_t netPid = x.atom("_NET_WM_PID");
  const xcb_atom_t wmState = x.atom("WM_STATE");
  const xcb_atom_t netState = x.atom("_NET_WM_STATE");
  const xcb_atom_t netHidden = x.atom("_NET_WM_STATE_HIDDEN");
  const xcb_atom_t netType = x.atom("_NET_WM_WINDOW_TYPE");
  const xcb_atom_t netDesktop = x.atom("_NET_WM_WINDOW_TYPE_DESKTOP");
  const xcb_atom_t utf8 = x.atom("UTF8_STRING");

  struct Cookies {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t position;
    xcb_get_property_cookie_t netName, name, pid, wmClass, wmState, netState, type;
  };
  // Every request first, then every reply: one round trip for the whole list.
  std::vector<Cookies> cookies;
  cookies.reserve(ids.size());
  for (xcb_window_t id : ids) {
    cookies.push_back({xcb_get_window_attributes(c, id), xcb_get_geometry(c, id),
                       xcb_translate_coordinates(c, id, x.root(), 0, 0),
                       requestProperty(x, id, netName), requestProperty(x, id, XCB_ATOM_WM_NAME),
                       requestProperty(x, id, netPid), requestProperty(x, id, XCB_ATOM_WM_CLASS),
                       requestProperty(x, id, wmState), requestProperty(x, id, netState),
                       requestProperty(x, id, netType)});
  }
  x.awaitReplies();
  std::vector<X11Window> windows;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Cookies& k = cookies[i];
    // All ten replies are taken before the check for a vanished window. Skipping ahead sooner
    // would leave the remaining replies of that window unclaimed in the connection.
    auto attributes = takeReply(xcb_get_window_attributes_reply(c, k.attributes, nullptr), nullptr);
    auto geometry = takeReply(xcb_get_geometry_reply(c, k.geometry, nullptr), nullptr);
    auto position = takeReply(xcb_translate_coordinates_reply(c, k.position, nullptr), nullptr);
    auto pNetName = readProperty(x, k.netName);
    auto pName = readProperty(x, k.name);
    auto pPid = readProperty(x, k.pid);
    auto pClass = readProperty(x, k.wmClass);
    auto pState = readProperty(x, k.wmState);
    auto pNetState = readProperty(x, k.netState);
    auto pType = readProperty(x, k.type);
    if (!attributes || !geometry || !position) continue;  // gone meanwhile

    X11Window w;
    w.id = ids[i];
    // The position comes from translating the window's own corner to the root, because the x and y
    // in its geometry are relative to its parent, which may be a window manager's frame.
    w.rootRect = Rect(position->dst_x, position->dst_y, geometry->width, geometry->height);
    w.depth = geometry->depth;
    // Viewable is stricter than mapped: a mapped window inside an unmapped parent does not count.
    w.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    w.iconic = isMinimised(firstCardinal(pState), cardinals(pNetState), netHidden);
    if (pType) {
      for (uint32_t atom : pType->cardinals()) {
        if (atom == netDesktop) w.isDesktop = true;
      }
    }
    // The UTF-8 title wins where it has the right type and format. The older WM_NAME is Latin-1
    // when its type is STRING; with another type its bytes are passed on unconverted.
    if (pNetName && pNetName->type == utf8 && pNetName->format == 8) {
      w.title = trimmedNul(pNetName->text());
    } else if (pName && pName->format == 8) {
      w.title = pName->type == XCB_ATOM_STRING ? latin1ToUtf8(trimmedNul(pName->text()))
                                               : trimmedNul(pName->text());
    }
    if (pPid) {
      const auto values = pPid->cardinals();
      // Zero and values above 0x7fffffff would not make a positive int32_t, so they leave pid
      // unset.
      if (!values.empty() && values[0] > 0 && values[0] <= 0x7fffffff) w.pid = int32_t(values[0]);
    }
    if (pClass && pClass->format == 8) {
      auto parts = splitNul(pClass->text());
      // WM_CLASS stores the instance name first and the class second; here the class goes first.
      // "code\0Code\0" becomes {"Code", "code"}.
      if (parts.size() >= 2)
        w.classes = {parts[1], parts[0]};
      else if (parts.size() == 1)
        w.classes = {parts[0]};
    }
    windows.push_back(std::move(w));
  }
  return windows;
}

// Lists windows from bottom to top, from the window manager's stacking list if there is one and
// from the root's children otherwise. Desktop windows are removed at the end, once their type has
// been read.
std::vector<X11Window> X11Desktop::clientWindows() {
  XcbConnection& x = *connection_;
  xcb_connection_t* c = x.raw();
  std::vector<xcb_window_t> clients;

  const auto stackingCookie = requestProperty(x, x.root(), x.atom("_NET_CLIENT_LIST_STACKING"));
  const auto treeCookie = xcb_query_tree(c, x.root());
  // Both requests are already on their way, so this one wait covers the list and the tree.
  if (!x.awaitReplies()) return {};
  auto stacking = readProperty(x, stackingCookie);
  auto tree = takeReply(xcb_query_tree_reply(c, treeCookie, nullptr), nullptr);
  const std::vector<uint32_t> listed = stacking && stacking->type == XCB_ATOM_WINDOW
                                           ? stacking->cardinals()
                                           : std::vector<uint32_t>{};
  if (!listed.empty()) {
    // A window manager lists only the windows it manages: an application whose windows
    // are all unmapped (an editor before its output shows) would not be seen running.
    // Such windows stay children of the root; they go below the list, off screen.
    const std::set<xcb_window_t> managed(listed.begin(), listed.end());
    if (tree) {
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      const int count = xcb_query_tree_children_length(tree.get());
      const xcb_atom_t pidAtom = x.atom("_NET_WM_PID");
      struct Probe {
        xcb_window_t id;
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_property_cookie_t pid;
      };
      std::vector<Probe> probes;
      for (int i = 0; i < count; ++i) {
        // Listed windows are added further down in stacking order; taking them here as well would
        // give duplicates.
        if (managed.count(children[i])) continue;
        probes.push_back({children[i], xcb_get_window_attributes(c, children[i]),
                          requestProperty(x, children[i], pidAtom)});
      }
      x.awaitReplies();
      for (const Probe& probe : probes) {
        auto attributes =
            takeReply(xcb_get_window_attributes_reply(c, probe.attributes, nullptr), nullptr);
        auto pid = readProperty(x, probe.pid);
        // Each test drops a kind of root child that is no hidden application window:
        // override-redirect ones such as menus and tooltips, input-only ones, visible ones such as
        // the frames of shown windows, and those that name no process.
        if (attributes && !attributes->override_redirect &&
            attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT &&
            attributes->map_state != XCB_MAP_STATE_VIEWABLE && pid && !pid->cardinals().empty())
          clients.push_back(probe.id);
      }
    }
    for (uint32_t id : listed) clients.push_back(id);
  } else {
    // No window manager list: the root's children, bottom to top; a frame that holds a
    // client (a child with WM_STATE) stands for that client.
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    const xcb_atom_t wmState = x.atom("WM_STATE");
    struct Probe {
      xcb_window_t id;
      xcb_get_window_attributes_cookie_t attributes;
      xcb_get_property_cookie_t state;
      xcb_query_tree_cookie_t tree;
    };
    std::vector<Probe> probes;
    probes.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
      probes.push_back({children[i], xcb_get_window_attributes(c, children[i]),
                        requestProperty(x, children[i], wmState), xcb_query_tree(c, children[i])});
    }
    x.awaitReplies();
    for (const Probe& probe : probes) {
      auto attributes =
          takeReply(xcb_get_window_attributes_reply(c, probe.attributes, nullptr), nullptr);
      auto state = readProperty(x, probe.state);
      auto subtree = takeReply(xcb_query_tree_reply(c, probe.tree, nullptr), nullptr);
      if (!attributes || attributes->override_redirect ||
          attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) {
        continue;
      }
      // The child itself is the answer unless a window inside it carries WM_STATE. Only direct
      // children are searched, so a client nested deeper is represented by its outer window.
      xcb_window_t client = probe.id;
      if (!state && subtree) {
        const xcb_window_t* inner = xcb_query_tree_children(subtree.get());
        const int innerCount = xcb_query_tree_children_length(subtree.get());
        std::vector<xcb_get_property_cookie_t> states;
        for (int j = 0; j < innerCount; ++j)
          states.push_back(requestProperty(x, inner[j], wmState));
        x.awaitReplies();
        for (int j = 0; j < innerCount; ++j) {
          // The property is read before client is compared so that each reply is collected even
          // after a match. The comparison keeps the first match: once client has changed, later
          // children cannot replace it.
          if (readProperty(x, states[std::size_t(j)]) && client == probe.id) client = inner[j];
        }
      }
      clients.push_back(client);
    }
  }
  auto windows = readWindows(clients);
  windows.erase(std::remove_if(windows.begin(), windows.end(),
                               [](const X11Window& w) { return w.isDesktop; }),
                windows.end());
  return windows;
}

// Unlike clientWindows this does not filter out desktop windows; the result is empty only when the
// window could not be read.
std::optional<X11Window> X11Desktop::window(xcb_window_t id) {
  auto windows = readWindows({id});
  if (windows.empty()) return std::nullopt;
  return windows.front();
}

namespace {
constexpr int kSmallestMonitor = 64;  // pixels, either way
}  // namespace

// The result holds at least one monitor and exactly one marked primary, which toPoints relies on
// for its origin.
std::vector<X11Monitor> X11Desktop::monitors() {
  XcbConnection& x = *connection_;
  xcb_connection_t* c = x.raw();
  std::vector<X11Monitor> monitors;
  if (x.hasRandrMonitors()) {
    // The final 1 asks for active monitors only.
    const auto cookie = xcb_randr_get_monitors(c, x.root(), 1);
    x.awaitReplies();
    auto reply = takeReply(xcb_randr_get_monitors_reply(c, cookie, nullptr), nullptr);
    if (reply) {
      std::vector<std::pair<X11Monitor, xcb_get_atom_name_cookie_t>> pending;
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
           xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        // A monitor this small shows nobody a picture: sway's parked clean-feed output.
        if (m->name == XCB_ATOM_NONE || m->width < kSmallestMonitor || m->height < kSmallestMonitor)
          continue;
        X11Monitor monitor;
        monitor.id = m->name;
        monitor.rootRect = Rect(m->x, m->y, m->width, m->height);
        monitor.primary = m->primary != 0;
        // RandR names a monitor by atom. The name requests are collected first and answered in one
        // wait, instead of a round trip for each monitor.
        pending.push_back({monitor, xcb_get_atom_name(c, m->name)});
      }
      x.awaitReplies();
      for (auto& [monitor, cookie] : pending) {
        auto name = takeReply(xcb_get_atom_name_reply(c, cookie, nullptr), nullptr);
        // Without a reply the monitor is still listed, with its name left as it was.
        if (name)
          monitor.name.assign(xcb_get_atom_name_name(name.get()),
                              xcb_get_atom_name_name_length(name.get()));
        monitors.push_back(monitor);
      }
    }
  }
  // Reached when RandR monitors are unsupported, the request failed, or every monitor was skipped
  // above. The whole X screen then stands in as one monitor.
  if (monitors.empty()) {
    X11Monitor whole;
    whole.id = 1;
    whole.name = "screen";
    whole.rootRect = Rect(0, 0, x.screen()->width_in_pixels, x.screen()->height_in_pixels);
    monitors.push_back(whole);
  }
  // One main display, as the host expects: the flagged one, else the one at the root's
  // origin, else the first.
  auto primary =
      std::find_if(monitors.begin(), monitors.end(), [](const X11Monitor& m) { return m.primary; });
  if (primary == monitors.end()) {
    primary = std::find_if(monitors.begin(), monitors.end(), [](const X11Monitor& m) {
      return m.rootRect.origin == Point{0, 0};
    });
    if (primary == monitors.end()) primary = monitors.begin();
  }
  // Rewrites every flag, so if several monitors came flagged only the first remains primary.
  for (auto it = monitors.begin(); it != monitors.end(); ++it) it->primary = it == primary;
  return monitors;
}

// Moves the origin to the primary monitor's corner, then divides by the scale. With the primary at
// (1920, 0) and 2 pixels per point, an 800 x 600 window at (2120, 100) becomes 400 x 300 at (100,
// 50). Anything left of or above the primary gets negative coordinates.
Rect X11Desktop::toPoints(const Rect& rootPixels, const std::vector<X11Monitor>& monitors) const {
  Point origin;
  for (const auto& m : monitors) {
    if (m.primary) origin = m.rootRect.origin;
  }
  const double scale = connection_->pixelsPerPoint();
  return Rect((rootPixels.origin.x - origin.x) / scale, (rootPixels.origin.y - origin.y) / scale,
              rootPixels.size.width / scale, rootPixels.size.height / scale);
}

std::vector<RunningApplication> X11Desktop::runningApplications(
    const std::vector<X11Window>& windows) {
  // Window owners first (in window order), then windowless processes of the host's own
  // user that still say which editor they are (a Flatpak id or a known executable), one per
  // identity.
  std::map<int32_t, std::vector<std::string>> classesByPid;
  std::vector<int32_t> ownerOrder;
  for (const auto& w : windows) {
    if (!w.pid) continue;
    // A process with several windows is entered once, at its first window, and gathers the classes
    // of all of them. The separate ownerOrder is needed because the map sorts by pid.
    auto [it, inserted] = classesByPid.try_emplace(*w.pid);
    if (inserted) ownerOrder.push_back(*w.pid);
    for (const auto& cls : w.classes) it->second.push_back(cls);
  }
  std::vector<RunningApplication> apps;
  std::set<std::string> identities;
  for (int32_t pid : ownerOrder) {
    // A window can still name a process that has no entry in /proc, such as one that has just
    // ended.
    if (access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0) continue;
    ProcessFacts facts = readProcessFacts(pid);
    facts.windowClasses = classesByPid[pid];
    RunningApplication app{pid, bundleIdentifierFor(facts), processName(pid, facts)};
    // Window owners are listed even without an identity or with one already seen; the set only
    // keeps windowless processes from repeating them.
    if (app.bundleIdentifier) identities.insert(*app.bundleIdentifier);
    apps.push_back(std::move(app));
  }
  DIR* proc = opendir("/proc");
  // Without /proc the window owners found so far are still returned.
  if (!proc) return apps;
  std::vector<int32_t> pids;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Accepts only names that are numbers throughout: "self" stops at its first letter and fails
    // the *end test. Window owners are left out, having been dealt with above.
    if (end && *end == '\0' && pid > 0 && !classesByPid.count(int32_t(pid)))
      pids.push_back(int32_t(pid));
  }
  closedir(proc);
  // readdir promises no order. Sorting makes the lowest pid win when several processes share an
  // identity: of 200 and 300, 200 is listed on every call.
  std::sort(pids.begin(), pids.end());
  for (int32_t pid : pids) {
    ProcessFacts facts = readProcessFacts(pid);
    facts.ownsWindows = false;
    struct stat owner {};
    // The owner of the /proc directory tells whose process it is. If the process ended meanwhile,
    // stat fails and ownUser becomes false.
    facts.ownUser =
        ::stat(("/proc/" + std::to_string(pid)).c_str(), &owner) == 0 && owner.st_uid == ::getuid();
    auto identity = bundleIdentifierFor(facts);
    // insert both checks and records: it fails for an identity held by a window owner or by a
    // lower pid already added.
    if (!identity || !identities.insert(*identity).second) continue;
    apps.push_back({pid, identity, processName(pid, facts)});
  }
  return apps;
}

}  // namespace vorne::x11
