/*
 * Translates a monitor source into the settings a capture starts from, or into an error when there
 * is nothing to capture. The kind of input selects one builder, which fills a fresh setup with a
 * content filter, a size and the details that kind needs. Single windows get a window filter, and
 * a clean feed gets a display filter. Nothing is kept between calls.
 */
#include "capture/SourceSetup.h"

#include <algorithm>
#include <cctype>

#include "analysis/ViewerWindow.h"

namespace vorne {
namespace {

const PlatformError kNothingToCapture{"找不到要采集的内容",
                                      "the source names no window or display"};

std::string lowercased(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// The whole identifier must match, ignoring case; a missing application or identifier counts as no
// match.
bool isFinalCutApplication(const ShareableApplicationRef& application) {
  if (!application || !application->bundleIdentifier) return false;
  const std::string id = lowercased(*application->bundleIdentifier);
  return id == "com.apple.finalcut" || id == "com.apple.finalcutapp";
}

// A window is captured at its own pixels: its size in points times the desktop scale.
Size windowPixels(Size points, double pixelsPerPoint) {
  // At a scale of 2, a window of 1280 × 720 points gives 2560 × 1440.
  return Size{points.width * pixelsPerPoint, points.height * pixelsPerPoint};
}

SourceSetup windowSetup(const ShareableWindowRef& window, const SourceFacts& facts) {
  SourceSetup setup;
  setup.filter = ContentFilter::desktopIndependentWindow(window);
  setup.configurationSize = windowPixels(window->frame.standardized().size, facts.pixelsPerPoint);
  return setup;
}

SourceSetup jianyingSetup(const ShareableWindowRef& window, const SourceFacts& facts) {
  SourceSetup setup;
  // Bounds supplied in the facts win over the window's own frame. The same rectangle gives the
  // player size in points and the capture size in pixels, so the two stay in proportion.
  const Rect bounds = (facts.playerBounds ? *facts.playerBounds : window->frame).standardized();
  setup.jianyingWindowSize = bounds.size;
  setup.playerWindowID = window->windowID;
  if (window->owningApplication) setup.playerPID = window->owningApplication->processID;
  setup.playerTitle = window->title.value_or("");
  setup.filter = ContentFilter::desktopIndependentWindow(window);
  setup.configurationSize = windowPixels(bounds.size, facts.pixelsPerPoint);
  return setup;
}

std::variant<SourceSetup, PlatformError> finalCutViewerSetup(
    const MonitorSource::Input::FinalCutViewer& viewer) {
  const ShareableWindowRef& window = viewer.window;
  // The null test must come first, as the later ones read the window. The application test also
  // rejects a missing owner, which the process ID read below relies on.
  if (!window || !isFinalCutApplication(window->owningApplication) || !window->isOnScreen ||
      !isFinalCutViewerWindow(window->title, viewer.display.isVORNE, window->frame,
                              viewer.display.bounds)) {
    return kFinalCutViewerNotFound;
  }
  SourceSetup setup;
  setup.cleanFeed = true;
  setup.externalViewerEditor = MonitorEditor::finalCut;
  setup.cleanFeedDisplayFrame = viewer.display.bounds;
  setup.cleanFeedOwnerPIDs = {window->owningApplication->processID};
  setup.finalCutWindowHeight = window->frame.height();
  setup.finalCutAllowsUntitled = viewer.display.isVORNE;
  setup.filter = ContentFilter::desktopIndependentWindow(window);
  // The viewer fills its display; it is captured at its size in points, like a display.
  setup.configurationSize = window->frame.standardized().size;
  return setup;
}

// The caller has already checked that the display is set. Null applications are skipped when
// collecting process IDs, but the filter receives the list unchanged.
SourceSetup cleanFeedSetup(const MonitorSource::Input::CleanFeed& feed, MonitorEditor editor) {
  SourceSetup setup;
  setup.cleanFeed = true;
  setup.premiereCleanFeed = editor == MonitorEditor::premiere;
  if (editor.usesExternalViewer()) setup.externalViewerEditor = editor;
  setup.cleanFeedDisplayFrame = feed.display->frame;
  for (const auto& application : feed.applications) {
    if (application) setup.cleanFeedOwnerPIDs.insert(application->processID);
  }
  setup.displayFilter = ContentFilter::display(feed.display, feed.applications);
  setup.filter = setup.displayFilter;
  setup.configurationSize = Size{feed.display->width, feed.display->height};
  return setup;
}

}  // namespace

const PlatformError kFinalCutViewerNotFound{"没有找到可安全采集的 FCP 副屏检视器",
                                            "VORNE.FinalCut code=1"};

// Window, player and display pointers are checked here before their builders dereference them; the
// viewer builder checks its own. The source's editor affects only clean feeds.
std::variant<SourceSetup, PlatformError> setUpSource(const MonitorSource& source,
                                                     const SourceFacts& facts) {
  using Input = MonitorSource::Input;
  const Input& input = source.input;
  if (const auto* w = input.as<Input::Window>()) {
    if (!w->window) return kNothingToCapture;
    return windowSetup(w->window, facts);
  }
  if (const auto* player = input.as<Input::JianyingPlayer>()) {
    if (!player->window) return kNothingToCapture;
    return jianyingSetup(player->window, facts);
  }
  if (const auto* viewer = input.as<Input::FinalCutViewer>()) {
    return finalCutViewerSetup(*viewer);
  }
  if (const auto* feed = input.as<Input::CleanFeed>()) {
    if (!feed->display) return kNothingToCapture;
    return cleanFeedSetup(*feed, source.editor);
  }
  return PlatformError{"不支持的监看来源", "unsupported input"};
}

}  // namespace vorne
