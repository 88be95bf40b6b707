// The clean-feed display: a 1920 × 1080 display named "VORNE Clean Feed" that the host
// provides for editors that send their finished picture to a display (their clean feed,
// or a second-display viewer). On X11 a helper process holds it as a RandR monitor; the
// simulated desktop adds it to its display list.
//
// Thread: start() blocks (a process start and its report, a few seconds at most) and
// belongs on a background thread, never on the model's executor. A handle has one owner;
// close() never blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vorne {

// The display's name, as editors and the window server show it.
inline constexpr const char* kCleanFeedName = "VORNE Clean Feed";

class CleanFeedDisplayHandle {
 public:
  // Without close(): the display goes all the same, in the background.
  virtual ~CleanFeedDisplayHandle() = default;

  // The display's id as the window server and the shareable content name it.
  virtual uint32_t displayID() const = 0;
  // Removes the display. `completion` runs once it is gone, on a thread of the service's
  // choosing (possibly before close returns); hop to your own queue from there. Only the
  // first call does anything; later calls complete at once.
  virtual void close(std::function<void()> completion) = 0;
};

class CleanFeedDisplayService {
 public:
  struct StartResult {
    std::unique_ptr<CleanFeedDisplayHandle> display;  // set on success
    std::string errorDescription;                     // user-facing reason when `display` is null
  };

  virtual ~CleanFeedDisplayService() = default;
  virtual StartResult start() = 0;
};

}  // namespace vorne
