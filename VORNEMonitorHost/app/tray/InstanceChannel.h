// One tray application per user: a later start hands a "reopen" request to the running one
// (which shows its panel) and ends, as starting a running application again does on other
// desktops. The channel is a Unix socket in $XDG_RUNTIME_DIR, which only the user can enter;
// without that directory every start runs on its own.
//
// A start takes a lock file next to the socket before it asks and keeps it until its own
// socket listens, so two starts at once cannot both find nobody. Every question has a
// time-out: a copy that does not answer (stopped, hung) is reported, and its socket is left
// alone; only a socket nobody listens on is replaced. A copy that is quitting answers so,
// and the new start waits for it to end.
//
// Thread: claimInstance blocks its caller (before the application's loop runs); the
// listener lives on the main queue and calls onReopen there.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/tray/InstanceStart.h"

namespace vorne {

class DispatchQueue;

// $XDG_RUNTIME_DIR/vorne-monitor-tray.sock, or nothing without that directory.
std::optional<std::string> instanceChannelPath();

struct InstanceTimeouts {
  double ask = 5;        // connecting and the answer, each question
  double lock = 10;      // for the start lock, which another start holds while it asks
  double quitWait = 30;  // for a running copy that is quitting
  double retryEvery = 0.2;
};

// What one question at `path` gave; `peer` is the running copy's pid when it is known.
InstanceAnswer askRunningInstance(const std::string& path, double timeout, pid_t* peer = nullptr);

// The channel's socket, bound and listening; owned until an InstanceChannel serves it.
class BoundChannel {
 public:
  BoundChannel(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  BoundChannel(BoundChannel&& other) noexcept;
  BoundChannel& operator=(BoundChannel&& other) noexcept;
  ~BoundChannel();

  // Hands the descriptor over; the socket file is then the taker's to remove.
  int release();
  const std::string& path() const { return path_; }

 private:
  void close();
  int fd_;
  std::string path_;
};

struct InstanceClaim {
  bool runs = false;  // this copy goes on; otherwise exit with exitCode
  int exitCode = 0;
  std::string message;  // for the user (standard error), empty when there is nothing to say
  std::optional<BoundChannel> channel;  // when it runs with a channel
};

// Asks (and waits, for a copy that is quitting) until this copy knows whether it runs.
// `onWaiting` is told once when the wait for a quitting copy begins.
InstanceClaim claimInstance(const std::string& path, const InstanceTimeouts& timeouts,
                            const std::function<void(const std::string&)>& onWaiting = {});

class InstanceChannel {
 public:
  // Serves the claimed socket. `onReopen` shows the panel and answers true, or answers
  // false while the application quits, so the asker waits for it to end.
  InstanceChannel(DispatchQueue& main, BoundChannel channel, std::function<bool()> onReopen);
  ~InstanceChannel();
  InstanceChannel(const InstanceChannel&) = delete;
  InstanceChannel& operator=(const InstanceChannel&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorne
