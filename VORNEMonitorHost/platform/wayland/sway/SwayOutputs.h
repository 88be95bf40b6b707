// Sway's outputs as its IPC reports them, and the commands that place the clean-feed
// output. Pure: JSON text in, values and command text out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/wayland/VirtualOutput.h"

namespace vorne::wayland::sway {

inline constexpr int kCleanFeedOutputWidth = 1920;
inline constexpr int kCleanFeedOutputHeight = 1080;

struct SwayOutput {
  std::string name;
  bool active = false;
  OutputArea rect;  // logical pixels; meaningless while inactive
  bool operator==(const SwayOutput&) const = default;
};

// Nothing when the text is not get_outputs' array.
std::optional<std::vector<SwayOutput>> parseOutputs(const std::string& json);

// run_command's reply: every command succeeded. `error` gets the first failure's text.
bool commandsSucceeded(const std::string& json, std::string* error = nullptr);

// Names this code writes into a command: connector-like names only ("HEADLESS-2", "DP-1"),
// so that nothing read from the compositor or from disk can add a command of its own.
bool isPlainOutputName(const std::string& name);

// The one output in `after` that `before` lacks; nothing when there is none or several.
std::optional<std::string> addedOutput(const std::vector<SwayOutput>& before,
                                       const std::vector<SwayOutput>& after);

// Where the clean-feed output goes: at the top, right of every other active output.
int rightOfOthers(const std::vector<SwayOutput>& outputs, const std::string& ours);

// Commands that switch `ours` on at 1920 × 1080, 60 Hz, scale 1, right of the others. Sway
// re-places outputs it placed itself whenever one gets an explicit position, so each other
// active output is first pinned where it is: the user's layout keeps its place. Nothing when
// `ours` is not a plain name.
std::optional<std::string> placeCommands(const std::vector<SwayOutput>& outputs,
                                         const std::string& ours);

// Whether `ours` shows as placeCommands() left it.
bool isPlaced(const std::vector<SwayOutput>& outputs, const std::string& ours);

// Giving the output back. Sway keeps a made output for good, so it is switched off; where
// the compositor cannot switch it off (wlroots 0.15's headless outputs refuse), it is
// parked instead: a few pixels in the top right corner, where neither the pointer nor
// windows find room on it. Not smaller: Xwayland shows an output under 8 pixels wide as a
// RandR output 0 pixels wide, which X clients may divide by.
inline constexpr int kParkedOutputSize = 8;
std::optional<std::string> disableCommand(const std::string& ours);
std::optional<std::string> parkCommands(const std::vector<SwayOutput>& outputs,
                                        const std::string& ours);

}  // namespace vorne::wayland::sway
