/*
 * Walks mutter's nested D-Bus structures in strict signature order, and writes the layout
 * structure in the same manner. Reading goes through Reader, whose `ok` flag stays false after a
 * failure and ends the loops, so readDisplayState() can run straight through and test the flag
 * once at the end. Writing has no such flag: appendMonitorsConfig() returns at the first failed
 * append.
 */
#include "platform/wayland/mutter/DisplayConfigMessages.h"

#include <systemd/sd-bus.h>

#include <string>

namespace vorne::wayland::mutter {
namespace {

// sd-bus calls return a negative errno on failure; one failure ends the read.
struct Reader {
  sd_bus_message* m;
  bool ok = true;

  // Once `ok` is false the result is -1 even for a successful call, so loops testing for > 0 end.
  int check(int r) {
    if (r < 0) ok = false;
    return ok ? r : -1;
  }
  // sd-bus returns 0 at the end of an array, which ends the caller's while loop without counting
  // as a failure.
  bool enter(char type, const char* contents) {
    return ok && check(sd_bus_message_enter_container(m, type, contents)) > 0;
  }
  void exit() {
    if (ok) check(sd_bus_message_exit_container(m));
  }
  void skip(const char* types) {
    if (ok) check(sd_bus_message_skip(m, types));
  }
};

// a{sv}: calls `onEntry(key)` with the variant next; onEntry reads it or returns false to
// have it skipped.
template <class OnEntry>
void readProperties(Reader& r, OnEntry&& onEntry) {
  if (!r.enter('a', "{sv}")) return;
  while (r.enter('e', "sv")) {
    const char* key = nullptr;
    r.check(sd_bus_message_read(r.m, "s", &key));
    // The value must be consumed either way: sd-bus refuses to leave an entry with unread
    // contents.
    if (r.ok && !onEntry(std::string(key ? key : ""))) r.skip("v");
    r.exit();
  }
  r.exit();
}

// A variant of another type is a failure in sd-bus, so it clears `ok` and fails the whole read,
// not just this property.
bool readBoolVariant(Reader& r, bool* value) {
  if (!r.enter('v', "b")) return false;
  int b = 0;
  r.check(sd_bus_message_read(r.m, "b", &b));
  r.exit();
  *value = b != 0;
  return true;
}

}  // namespace

bool readDisplayState(sd_bus_message* reply, DisplayState* state) {
  Reader r{reply};
  // Filled locally and moved out at the end, so a failed read leaves the caller's state untouched.
  DisplayState read;
  r.check(sd_bus_message_read(reply, "u", &read.serial));

  if (r.enter('a', "((ssss)a(siiddada{sv})a{sv})")) {
    while (r.enter('r', "(ssss)a(siiddada{sv})a{sv}")) {
      Monitor monitor;
      const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serial = nullptr;
      r.check(sd_bus_message_read(reply, "(ssss)", &connector, &vendor, &product, &serial));
      // The strings belong to the message and may still be null after a failed read; good ones are
      // copied here.
      if (r.ok) monitor.connector = connector;
      if (r.enter('a', "(siiddada{sv})")) {
        while (r.enter('r', "siiddada{sv}")) {
          MonitorMode mode;
          const char* id = nullptr;
          double preferredScale = 0;
          r.check(sd_bus_message_read(reply, "siidd", &id, &mode.width, &mode.height,
                                      &mode.refreshRate, &preferredScale));
          if (r.ok) mode.id = id;
          r.skip("ad");
          readProperties(r, [&](const std::string& key) {
            return key == "is-current" && readBoolVariant(r, &mode.current);
          });
          r.exit();
          monitor.modes.push_back(std::move(mode));
        }
        r.exit();
      }
      r.skip("a{sv}");
      r.exit();
      read.monitors.push_back(std::move(monitor));
    }
    r.exit();
  }

  if (r.enter('a', "(iiduba(ssss)a{sv})")) {
    while (r.enter('r', "iiduba(ssss)a{sv}")) {
      LogicalMonitor logical;
      int primary = 0;
      r.check(sd_bus_message_read(reply, "iidub", &logical.x, &logical.y, &logical.scale,
                                  &logical.transform, &primary));
      logical.primary = primary != 0;
      if (r.enter('a', "(ssss)")) {
        const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serial = nullptr;
        // Reads whole structs without entering them: positive per connector, 0 at the end of the
        // array.
        while (r.check(sd_bus_message_read(reply, "(ssss)", &connector, &vendor, &product,
                                           &serial)) > 0)
          logical.connectors.emplace_back(connector);
        r.exit();
      }
      r.skip("a{sv}");
      r.exit();
      read.logicalMonitors.push_back(std::move(logical));
    }
    r.exit();
  }

  readProperties(r, [&](const std::string& key) {
    if (key != "layout-mode" || !r.enter('v', "u")) return false;
    uint32_t mode = 0;
    r.check(sd_bus_message_read(reply, "u", &mode));
    r.exit();
    // Any value but 2 counts as logical, as does a missing property through the default.
    read.layoutMode =
        mode == uint32_t(LayoutMode::physical) ? LayoutMode::physical : LayoutMode::logical;
    return true;
  });
  if (!r.ok) return false;
  *state = std::move(read);
  return true;
}

// Containers open and close like brackets: the list, a logical monitor, its monitors. After a
// false return the message is half written and must not be sent.
bool appendMonitorsConfig(sd_bus_message* call, uint32_t serial, uint32_t method,
                          const std::vector<LogicalMonitorConfig>& layout) {
  auto ok = [](int r) { return r >= 0; };
  if (!ok(sd_bus_message_append(call, "uu", serial, method)) ||
      !ok(sd_bus_message_open_container(call, 'a', "(iiduba(ssa{sv}))")))
    return false;
  for (const LogicalMonitorConfig& logical : layout) {
    if (!ok(sd_bus_message_open_container(call, 'r', "iiduba(ssa{sv})")) ||
        !ok(sd_bus_message_append(call, "iidub", logical.x, logical.y, logical.scale,
                                  logical.transform, int(logical.primary))) ||
        !ok(sd_bus_message_open_container(call, 'a', "(ssa{sv})")))
      return false;
    // The trailing 0 is the entry count of an empty a{sv}, with no entries following.
    for (const auto& [connector, mode] : logical.monitors)
      if (!ok(sd_bus_message_append(call, "(ssa{sv})", connector.c_str(), mode.c_str(), 0)))
        return false;
    if (!ok(sd_bus_message_close_container(call)) || !ok(sd_bus_message_close_container(call)))
      return false;
  }
  return ok(sd_bus_message_close_container(call)) && ok(sd_bus_message_append(call, "a{sv}", 0));
}

}  // namespace vorne::wayland::mutter
