// What the tray application reads from and asks of the host model. HostModel satisfies it
// through HostModelTrayModel.h; tests drive the tray through a scripted one.
//
// Thread: every call, and every callback, on the main queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "editors/MonitorEditor.h"
#include "platform/Geometry.h"

namespace vorne {

// Where a tablet's browser opens the viewer, and the certificate it is asked to accept.
struct BrowserViewerAccess {
  std::string url;          // https://ADDRESS:PORT/?t=TOKEN
  std::string fingerprint;  // SHA256:AB:CD:...
  bool operator==(const BrowserViewerAccess&) const = default;
};

// The model's published fields and derived values that the status item and panel show.
struct PanelState {
  std::vector<MonitorEditor> runningEditors;
  std::optional<MonitorEditor> selectedEditor;
  std::string status = "正在准备自动监看";
  std::optional<std::string> sourceMessage;
  std::optional<Size> sourceResolution;
  bool permissionGranted = false;
  bool needsAttention = false;
  bool sharing = false;
  bool isMonitoring = false;
  bool discoveryAvailable = true;  // clients can find the host by mDNS
  std::optional<std::string> editorHint;
  std::optional<BrowserViewerAccess> browserViewer;  // absent while the viewer is off

  bool operator==(const PanelState&) const = default;
};

// Ends an observation when destroyed.
class Observation {
 public:
  explicit Observation(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ~Observation() {
    if (cancel_) cancel_();
  }
  Observation(const Observation&) = delete;
  Observation& operator=(const Observation&) = delete;

 private:
  std::function<void()> cancel_;
};

class TrayModel {
 public:
  virtual ~TrayModel() = default;

  virtual PanelState state() const = 0;

  // `willChange` runs before any published field changes, so it must not read the new
  // value at once; `needsAttentionWillBe` gets the value needsAttention changes to.
  virtual std::unique_ptr<Observation> observe(std::function<void()> willChange,
                                               std::function<void(bool)> needsAttentionWillBe) = 0;

  virtual void start() = 0;
  // `done` runs on main once the teardown has finished.
  virtual void shutdown(std::function<void()> done) = 0;
  virtual void selectEditor(MonitorEditor editor) = 0;
};

}  // namespace vorne
