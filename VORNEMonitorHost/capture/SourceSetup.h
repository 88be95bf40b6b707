// What start() derives from a source before any stream exists: the filter, the size the
// stream is configured for, and the fields that tell the capture which kind of source it
// runs. Pure: the caller passes in what the platform said.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "editors/MonitorEditor.h"
#include "editors/MonitorSource.h"
#include "platform/Geometry.h"
#include "platform/PlatformError.h"
#include "platform/ScreenCapture.h"

namespace vorne {

struct SourceSetup {
  std::optional<ContentFilter> filter;  // always set in a successful setup
  Size configurationSize;               // what the stream configuration is fitted from
  // Clean feeds and the Final Cut Pro viewer: pauses tracked, transparent background.
  bool cleanFeed = false;

  // Jianying's player window; jianyingWindowSize marks the source.
  std::optional<Size> jianyingWindowSize;  // points
  std::optional<uint32_t> playerWindowID;
  std::optional<int32_t> playerPID;
  std::string playerTitle;

  // External viewers.
  std::optional<MonitorEditor> externalViewerEditor;
  bool premiereCleanFeed = false;
  std::optional<double> finalCutWindowHeight;  // points; marks a Final Cut Pro source
  bool finalCutAllowsUntitled = false;
  Rect cleanFeedDisplayFrame;
  std::set<int32_t> cleanFeedOwnerPIDs;
  std::optional<ContentFilter> displayFilter;
  // The editor's single full-screen window on the clean-feed display, when one was found.
  std::optional<ContentFilter> cleanFeedWindow;
};

struct SourceFacts {
  double pixelsPerPoint = 1;  // the desktop's scale
  // The window server's bounds of the player window, when it has them.
  std::optional<Rect> playerBounds;
};

// The Final Cut Pro viewer checks failed: the window is not the viewer on its display.
extern const PlatformError kFinalCutViewerNotFound;

// The setup for every input except the test pattern, or the user-facing reason why the
// source cannot be captured.
std::variant<SourceSetup, PlatformError> setUpSource(const MonitorSource& source,
                                                     const SourceFacts& facts);

}  // namespace vorne
