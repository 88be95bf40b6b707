// Window tests for external viewers: Final Cut Pro's viewer on a display, and a clean-feed
// window that covers a display. Pure functions over plain window records.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "platform/Geometry.h"
#include "platform/ShareableContent.h"

namespace vorne {

// True when a has a positive size and each of its four edges lies within 2 points of b's.
bool framesMatch(const Rect& a, const Rect& b);

// The title with leading and trailing Unicode white space and newlines removed, then
// lower-cased (ASCII letters; no other letter lower-cases into a viewer prefix).
std::string normalisedTitle(const std::optional<std::string>& title);

// True when the window is Final Cut Pro's viewer on the display: its normalised title
// starts with "video:" or a Chinese equivalent (ASCII or full-width colon) and it spans
// the display's width and nearly all of its height. With `allowsUntitled`, an untitled
// window that covers the display within 2 points also counts.
bool isFinalCutViewerWindow(const std::optional<std::string>& title, bool allowsUntitled,
                            const Rect& windowFrame, const Rect& displayFrame);

// Which test qualifies a window: Final Cut Pro's viewer, or a clean-feed window (Resolve,
// Premiere Pro) whose frame matches the display.
enum class ViewerKind { finalCutViewer, cleanFeed };

// The single on-screen window owned by one of the given processes that qualifies; null
// when none or several do. Windows without an owning application never qualify.
ShareableWindowRef chooseViewerWindow(std::span<const ShareableWindowRef> windows,
                                      const std::set<int32_t>& ownerPIDs, ViewerKind kind,
                                      bool allowsUntitled, const Rect& displayFrame);

}  // namespace vorne
