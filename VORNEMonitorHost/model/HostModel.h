// HostModel decides what the host does: it notices the running editors, keeps or makes the
// editor choice, checks the screen-recording permission, starts the clean-feed display when
// an editor needs it, resolves the editor's picture source, captures it, binds it to the
// stream server and publishes the state that the tray panel and the headless host show.
//
// Thread: every member, every published field and every observer call live on the main
// executor given at creation. Capture and server callbacks hop there and are ignored when
// their generation or server id is no longer current. No locks.
//
// Lifecycle: create → start() → running (a pass at start, every second and at once on a
// user's choice; passes never overlap) → shutdown() → inert.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "capture/Capture.h"
#include "editors/MonitorEditor.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Geometry.h"
#include "platform/Platform.h"
#include "transport/ServiceAdvertiser.h"
#include "transport/StreamServer.h"

namespace vorne {

struct HostModelDependencies {
  Platform platform;
  // The running editors; empty: the running applications of platform.windowServer under
  // the editors' bundle-identifier rules.
  std::function<std::set<MonitorEditor>()> runningSnapshot;
  Clock uptime = systemUptimeClock();  // seconds of system uptime
  Clock wallClock;                     // seconds since the epoch; empty: the system's
  // How captures are made (tests pass a manual clock or a fake encoder).
  Capture::Options captureOptions;
  StreamServerOptions serverOptions;
  uint16_t port = Wire::port;
  std::optional<std::string> advertisedName;  // empty: the computer's name
  // What a user types in when clients cannot find the host by mDNS; empty: none.
  std::function<std::vector<std::string>()> localAddresses = localNetworkAddresses;
  // Seconds between the poll's wakes; 0 or less: no poll (tests wake the loop by hand).
  double pollInterval = 1.0;
};

class HostModel : public std::enable_shared_from_this<HostModel> {
 public:
  // The published fields, in declaration order.
  enum class Field {
    runningEditors,
    selectedEditor,
    status,
    sourceMessage,
    sourceResolution,
    connectedDevice,
    permissionGranted,
    needsAttention,
    sharing,
    discoveryAvailable
  };
  // Told before a published field changes (and only when its value really changes), with
  // the field and the model still holding the old value; `upcoming` renders the new value
  // as text for status and sourceMessage (nothing for a cleared message), empty otherwise.
  struct Change {
    Field field;
    std::optional<std::string> upcoming;
  };
  using Observer = std::function<void(const Change&)>;

  static std::shared_ptr<HostModel> create(DispatchQueue& main, HostModelDependencies dependencies);
  // On main (or once main no longer runs), best after shutdown() has finished: tasks still
  // in flight end at their next check and no observer hears of them.
  ~HostModel();
  HostModel(const HostModel&) = delete;
  HostModel& operator=(const HostModel&) = delete;

  // Published state.
  const std::vector<MonitorEditor>& runningEditors() const;
  std::optional<MonitorEditor> selectedEditor() const;
  const std::string& status() const;
  const std::optional<std::string>& sourceMessage() const;
  std::optional<Size> sourceResolution() const;
  const std::optional<std::string>& connectedDevice() const;
  bool permissionGranted() const;
  bool needsAttention() const;
  bool sharing() const;
  // Whether clients can find the host by mDNS: false while the server's advertiser hears
  // no daemon (true while there is no server).
  bool discoveryAvailable() const;

  // Derived.
  bool isMonitoring() const;
  bool needsEditorChoice() const;
  std::optional<std::string_view> editorHint() const;

  // Returns a token for removeObserver.
  int addObserver(Observer observer);
  void removeObserver(int token);

  // Idempotent.
  void start();
  // Stops the loop and the poll and tears everything down (server, capture, clean-feed
  // display); `done` runs on main once all of it has finished. Later calls only wait for
  // the same end.
  void shutdown(std::function<void()> done);
  // The user's pick; an editor that is not running changes nothing.
  void selectEditor(MonitorEditor editor);
  // The same for a raw value ("resolve", "jianying", "premiere", "finalCut"); false for
  // any other text.
  bool selectEditor(std::string_view rawValue);

  // A client that connected another way (the browser viewer): it joins the server's
  // admission like a TCP client; dropped while there is no server.
  void adoptClient(std::unique_ptr<PeerTransport> transport);

  // The port the server listens on, 0 while there is none. For tests.
  uint16_t listeningPort() const;

  // For tests and tools: wakes the loop as the poll does (one more pass, collapsed with
  // any other pending wake), and counts the passes that have run to their end.
  void requestPass();
  int passesCompleted() const;
  bool isPassRunning() const;

 private:
  HostModel(DispatchQueue& main, HostModelDependencies dependencies);
  struct Impl;
  // Shared with the model's own tasks, which keep it alive to their next check.
  std::shared_ptr<Impl> impl_;
};

// The editors among the window server's running applications, by the bundle-identifier
// rules.
std::set<MonitorEditor> runningEditorSnapshot(WindowServer& windowServer);

}  // namespace vorne
