// Scenes for the external-viewer tests on the simulated desktop: Final Cut Pro's viewer on
// a second display, and the full-screen output of Premiere Pro or Resolve on the clean-feed
// display, plus a capture made with options of the test's own (the fixture's recording
// encoder included).
#pragma once

#include <cmath>

#include "tests/analysis/FrameDrawing.h"
#include "tests/capture/CaptureFixture.h"

namespace vorne::testing {

// `surround` everywhere, a lit picture at a rectangle given in fractions of the surface.
inline sim::Painter paintedPicture(Bgra surround, Rect picture) {
  return [=](PixelBuffer& buffer) {
    fillRect(buffer, 0, 0, buffer.width(), buffer.height(), surround);
    fillRect(buffer, int64_t(std::llround(picture.origin.x * buffer.width())),
             int64_t(std::llround(picture.origin.y * buffer.height())),
             int64_t(std::llround(picture.size.width * buffer.width())),
             int64_t(std::llround(picture.size.height * buffer.height())), kPicture);
  };
}

inline const Rect kViewerDisplay(1440, 0, 1600, 1000);
inline const Rect kCleanFeedDisplay(1440, 0, 1920, 1080);

struct ViewerScene {
  int32_t pid = 0;
  uint32_t window = 0;
  uint32_t display = 0;
};

// Final Cut Pro's 1600 × 1000 viewer filling a second display, a 16:9 picture on grey 22.
inline ViewerScene addFinalCutViewer(CaptureFixture& f) {
  ViewerScene scene;
  f.desktop.addDisplay(Rect(0, 0, 1440, 900), true);
  scene.display = f.desktop.addDisplay(kViewerDisplay);
  scene.pid = f.desktop.addApplication("com.apple.FinalCut", "Final Cut Pro");
  scene.window = f.desktop.addWindow(scene.pid, "Video: Project", kViewerDisplay);
  f.desktop.setWindowPainter(scene.window, paintedPicture(grey(22), Rect(0, 0.05, 1, 0.9)));
  return scene;
}

inline MonitorSource finalCutViewerSource(CaptureFixture& f, const ViewerScene& scene) {
  const FinalCutRoute::Display route{scene.display, kViewerDisplay, false, false};
  return MonitorSource::finalCutViewer(f.windowRecord(scene.window), route);
}

// The clean-feed display and an editor process; `fullScreenWindows` windows of it cover
// the display, showing the whole picture.
inline ViewerScene addCleanFeed(CaptureFixture& f, const char* bundle, int fullScreenWindows = 1) {
  ViewerScene scene;
  f.desktop.addDisplay(Rect(0, 0, 1440, 900), true);
  scene.display = f.desktop.addDisplay(kCleanFeedDisplay, false, kCleanFeedName);
  scene.pid = f.desktop.addApplication(bundle);
  for (int i = 0; i < fullScreenWindows; ++i) {
    scene.window = f.desktop.addWindow(scene.pid, "", kCleanFeedDisplay);
    f.desktop.setWindowPainter(scene.window, paintedPicture(kBlack, Rect(0, 0, 1, 1)));
  }
  return scene;
}

inline MonitorSource cleanFeedSource(CaptureFixture& f, MonitorEditor editor,
                                     const ViewerScene& scene) {
  return MonitorSource::cleanFeed(editor, f.displayRecord(scene.display),
                                  f.applicationRecords({scene.pid}));
}

// Replaces the fixture's capture by one made with `options`, wired to the same callbacks
// and the same recording codec.
inline void recreateCapture(CaptureFixture& f, Capture::Options options) {
  options.clock = f.clock.clock();
  options.runsTickTimer = false;
  options.makeEncoder = [coded = f.coded](int width, int height, StreamQuality quality,
                                          EncoderError* error) {
    auto factory = [coded](const SessionConfig& config, EncoderError*) {
      return std::make_unique<RecordingSession>(config, [coded](CodedPicture picture) {
        std::lock_guard lock(coded->mutex);
        coded->pictures.push_back(picture);
      });
    };
    SessionConfig config;
    config.conversionBands = 1;
    return VideoEncoder::create(width, height, quality, factory, config, error);
  };
  f.stop();
  f.capture = Capture::create(f.desktop.platform(), options);
  auto* fixture = &f;
  f.capture->onFrameAvailable = [fixture] { ++fixture->frameAvailable; };
  f.capture->onSourcePaused = [fixture](bool p) { fixture->paused.push_back(p); };
  f.capture->onPictureFraming = [fixture](Rect r) { fixture->framings.push_back(r); };
  f.capture->onSourceResolution = [fixture](Size s) { fixture->resolutions.push_back(s); };
  f.capture->onSourceMessage = [fixture](std::optional<std::string> m) {
    fixture->messages.push_back(m);
  };
  f.capture->onError = [fixture](PlatformError e) { fixture->errors.push_back(e.description); };
  f.capture->setOutput(
      [fixture](EncodedFrame frame) { fixture->frames.push_back(std::move(frame)); },
      [fixture] {
        ++fixture->canEncodeAsked;
        return true;
      });
}

}  // namespace vorne::testing
