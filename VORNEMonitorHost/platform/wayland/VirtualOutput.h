// A compositor output made for the clean feed on a Wayland desktop. Inside Xwayland it
// shows as one more RandR output, over whose rectangle the helper lays the "VORNE Clean
// Feed" monitor.
//
// Thread: the helper process's main thread creates and owns these objects; nothing calls
// back. create() blocks for a few seconds at most.
#pragma once

#include <memory>
#include <string>

#include "platform/DisplayError.h"

namespace vorne::wayland {

// The output's place in the compositor's layout, in logical pixels: the same numbers
// Xwayland gives its RandR output on the root window.
struct OutputArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const OutputArea&) const = default;
};

class VirtualOutput {
 public:
  // Gives the output back: it disappears (mutter), or is switched off and kept for the
  // next helper to reuse (sway, which cannot remove an output it made).
  virtual ~VirtualOutput() = default;

  // The compositor's name for the output ("HEADLESS-2", "Meta-1").
  virtual std::string name() const = 0;
  virtual OutputArea area() const = 0;

  // Readable when the provider has something to handle; -1 when it never has.
  virtual int eventFileDescriptor() const = 0;
  // Handles what made the descriptor readable (and any periodic work). False when the
  // output is gone for good (the compositor went away); the helper then exits.
  virtual bool serviceEvents() = 0;
};

class VirtualOutputProvider {
 public:
  virtual ~VirtualOutputProvider() = default;

  // "sway", "mutter": what the host names in its VORNE_PLATFORM line.
  virtual std::string name() const = 0;

  // A 1920 × 1080 output at 60 Hz, right of the existing outputs. Null on failure with
  // `error` holding one of DisplayErrorText's texts.
  virtual std::unique_ptr<VirtualOutput> create(DisplayError& error) = 0;
};

}  // namespace vorne::wayland
