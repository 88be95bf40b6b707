// One connection to sway's IPC socket. Requests block, but never longer than their
// time-out: a stalled compositor fails the request instead of hanging the helper.
//
// Thread: one owner; not shared between threads.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/wayland/sway/SwayIpc.h"

namespace vorne::wayland::sway {

inline constexpr double kIpcTimeout = 2.0;  // seconds

class SwayIpcClient {
 public:
  // Nothing when the socket cannot be reached within `timeout`; `error` says why.
  static std::unique_ptr<SwayIpcClient> connect(const std::string& socketPath, double timeout,
                                                std::string* error);
  ~SwayIpcClient();
  SwayIpcClient(const SwayIpcClient&) = delete;
  SwayIpcClient& operator=(const SwayIpcClient&) = delete;

  // Sends one message and waits for its reply, skipping events. Nothing on a time-out,
  // a closed socket or a broken stream; the connection is then unusable (closed()).
  std::optional<std::string> request(IpcType type, const std::string& payload,
                                     double timeout = kIpcTimeout);

  // For a connection that subscribed: the complete messages already sent, without
  // waiting. Sets closed() when the compositor went away.
  std::vector<IpcMessage> takeAvailable();

  bool closed() const { return fd_ < 0; }
  int fileDescriptor() const { return fd_; }
  // The compositor's process (SO_PEERCRED), 0 when unknown.
  pid_t peerPid() const { return peerPid_; }

 private:
  explicit SwayIpcClient(int fd);
  // Reads what is there (waiting at most `timeout`; 0 does not wait). False when closed.
  bool readSome(double timeout);
  bool writeAll(const std::string& bytes, double timeout);
  std::optional<IpcMessage> nextBuffered();
  void close();

  int fd_ = -1;
  pid_t peerPid_ = 0;
  std::string buffer_;
  std::vector<IpcMessage> pendingEvents_;
};

}  // namespace vorne::wayland::sway
