// The clean-feed output on GNOME: a virtual monitor from mutter's own screen-cast service
// (org.gnome.Mutter.ScreenCast, RecordVirtual), which asks the user nothing. mutter makes
// the monitor at the size and rate the stream's consumer negotiates and keeps it while the
// consumer stays connected, so the output holds the D-Bus session and the PipeWire stream;
// giving it back, or the process dying (its bus connection drops, mutter ends the session),
// removes the monitor.
//
// When mutter places the monitor anywhere but right of the others, or makes it primary,
// the provider moves it there for the session (DisplayConfig, temporary method).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/wayland/VirtualOutput.h"

namespace vorne::wayland {

struct MutterProviderOptions {
  // The session bus where mutter runs; empty means the user's session bus.
  std::string busAddress;
  // PipeWire's socket (name or absolute path); empty means PipeWire's default.
  std::string pipeWireRemote;
  // The longest create() may take in all, every wait for mutter or PipeWire included;
  // under the host's 6 s limit for the helper's report.
  std::chrono::milliseconds timeout{4000};
  // Pause the stream once the monitor is there. While it runs, mutter copies every frame
  // of the monitor into the stream's buffers, which nobody reads; paused, mutter 43 keeps
  // the monitor and copies nothing.
  bool pauseStream = true;
};

std::unique_ptr<VirtualOutputProvider> makeMutterOutputProvider(MutterProviderOptions options = {});

}  // namespace vorne::wayland
