// One tray application per user: a later start hands a "reopen" request to the running one
// (which shows its panel) and ends, as starting a running application again does on other
// desktops. The channel is a Unix socket in $XDG_RUNTIME_DIR, which only the user can enter;
// without that directory every start runs on its own.
//
// Thread: the listener lives on the main queue and calls onReopen there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vorne {

class DispatchQueue;

// $XDG_RUNTIME_DIR/vorne-monitor-tray.sock, or nothing without that directory.
std::optional<std::string> instanceChannelPath();

// True when a running instance took the request.
bool askRunningInstanceToReopen(const std::string& path);

class InstanceChannel {
 public:
  // Listens at `path`, replacing a socket that nobody answers on; inert when it cannot.
  InstanceChannel(DispatchQueue& main, std::string path, std::function<void()> onReopen);
  ~InstanceChannel();
  InstanceChannel(const InstanceChannel&) = delete;
  InstanceChannel& operator=(const InstanceChannel&) = delete;

  bool listening() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorne
