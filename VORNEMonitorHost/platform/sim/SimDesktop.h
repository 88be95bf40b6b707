// An in-memory desktop for tests: applications, windows and displays that the test adds
// and changes, pictures it paints, failures it arms, and counters of what was asked.
//
// Threads, as on X11: one serial service thread per desktop. Stream control calls and
// content fetches count and take their armed failure when called, then do their work and
// run their completion there, in call order, never on the caller's thread before the call
// returns; waitUntilIdle() waits until everything posted so far has run. Samples are posted
// to the output queue the caller gives, or delivered at a rate by a timer on that queue.
// Stop handlers (stopBySystem, removeWindow) run on the thread that calls those. Times come
// from the injected clock. Safe to call from any thread.
//
// Geometry: points; a window or display of w × h points is painted at w × h × pixelsPerPoint
// pixels (default 1). New windows go on top; windows are listed front to back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Platform.h"

namespace vorne::sim {

// Fills a buffer with what a window or display shows; the buffer is zeroed (transparent).
using Painter = std::function<void(PixelBuffer&)>;

// A painter that fills the whole buffer with one BGRA colour.
Painter solidPainter(uint8_t blue, uint8_t green, uint8_t red, uint8_t alpha = 255);

struct Counters {
  int contentFetches = 0;
  int streamsMade = 0;
  int outputsAdded = 0;
  int captureStarts = 0;
  int captureStops = 0;
  int configurationUpdates = 0;
  int filterUpdates = 0;
  int samplesDelivered = 0;
  int windowInfoQueries = 0;
  int runningApplicationQueries = 0;
  int screenQueries = 0;
  int permissionPreflights = 0;
  int permissionRequests = 0;
  int activitiesBegun = 0;
  int activitiesEnded = 0;
  int settingsOpened = 0;
  int cleanFeedStarts = 0;
  int cleanFeedCloses = 0;
};

struct State;

// One stream made through the simulated capture service.
class SimStream final : public CaptureStream {
 public:
  SimStream(std::shared_ptr<State> state, ContentFilter filter, StreamConfiguration configuration,
            StopHandler stopped);
  ~SimStream() override;

  std::optional<PlatformError> addOutput(DispatchQueue& queue, SampleHandler handler) override;
  void startCapture(Completion completion) override;
  void stopCapture(Completion completion) override;
  void updateConfiguration(const StreamConfiguration& configuration,
                           Completion completion) override;
  void updateContentFilter(const ContentFilter& filter, Completion completion) override;
  void alignReads(const ReadSchedule& schedule) override;

  // What the stream was last given.
  ContentFilter filter() const;
  StreamConfiguration configuration() const;
  std::optional<ReadSchedule> readSchedule() const;
  bool isRunning() const;
  bool hasOutput() const;

  // Posts a sample as scripted. False when no output is installed.
  bool deliver(CaptureSample sample);
  // Renders what the filter shows now and posts it. Without a status the desktop decides:
  // complete for a window on screen, blank for one off screen, suspended for one
  // minimised; a removed window sends nothing (its stream was stopped).
  bool deliverFrame(std::optional<FrameStatus> status = std::nullopt);
  // Renders a frame every `interval` seconds on the output queue while running.
  void deliverEvery(double interval);
  void stopDelivering();
  // The system stops the stream: it stops running and its stop handler runs now, on the
  // calling thread.
  void stopBySystem(PlatformError error);

  // Renders without posting (for checking what the stream would show).
  CaptureSample render(std::optional<FrameStatus> status = std::nullopt) const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

class SimDesktop {
 public:
  explicit SimDesktop(Clock clock = systemUptimeClock());
  ~SimDesktop();
  SimDesktop(const SimDesktop&) = delete;
  SimDesktop& operator=(const SimDesktop&) = delete;

  // Services on this desktop; they share its state and stay valid after it is gone.
  Platform platform() const;

  void setPixelsPerPoint(double scale);

  // Applications. Process ids count up from 1000. Removing an application removes its
  // windows (their streams stop with an error).
  int32_t addApplication(std::optional<std::string> bundleIdentifier, std::string name = {});
  void removeApplication(int32_t processID);
  // Listed by runningApplications() but not in the shareable content (as a process
  // without windows that the capture service does not offer).
  void setListedInContent(int32_t processID, bool listed);

  // Windows; ownerPID 0 means no owning application. Ids count up from 1.
  uint32_t addWindow(int32_t ownerPID, std::optional<std::string> title, Rect frame,
                     bool onScreen = true);
  void setWindowTitle(uint32_t window, std::optional<std::string> title);
  void setWindowFrame(uint32_t window, Rect frame);
  void setWindowOnScreen(uint32_t window, bool onScreen);
  void setWindowMinimised(uint32_t window, bool minimised);  // also off screen
  void raiseWindow(uint32_t window);
  // Streams on the window are stopped by the system with an error.
  void removeWindow(uint32_t window);
  void setWindowPainter(uint32_t window, Painter painter);
  // Overrides what windowInfo() answers for this window (malformed entries for tests).
  void setWindowInfoOverride(uint32_t window, std::optional<WindowListEntry> entry);

  // Displays; ids count up from 1 unless given. A display named "VORNE Clean Feed" is the
  // host's own. Without any primary display the first one counts as primary.
  uint32_t addDisplay(Rect bounds, bool isPrimary = false, std::string name = {},
                      uint32_t displayID = 0);
  void removeDisplay(uint32_t display);
  // Replaces what a display filter shows (otherwise: the included applications' windows
  // on a transparent background).
  void setDisplayPainter(uint32_t display, Painter painter);

  // Each arms one failure for the next such call.
  void failNextContentFetch(PlatformError error);
  void failNextAddOutput(PlatformError error);
  void failNextStreamStart(PlatformError error);
  void failNextConfigurationUpdate(PlatformError error);
  void failNextFilterUpdate(PlatformError error);
  // The next clean-feed display start fails with this user-facing text.
  void failNextCleanFeedStart(std::string errorDescription);

  void setScreenCaptureAccess(bool granted, bool grantedOnRequest = false);
  void setHostName(std::string name);

  // Streams made so far and still alive, oldest first.
  std::vector<std::shared_ptr<SimStream>> streams() const;
  std::shared_ptr<SimStream> lastStream() const;
  Counters counters() const;
  // Returns once the service thread has run every job posted so far, and the jobs those
  // posted. Aborts when called from the service thread itself.
  void waitUntilIdle() const;
  bool isServiceThread() const;
  int activeActivities() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorne::sim
