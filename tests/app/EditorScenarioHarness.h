// End-to-end scenarios of the headless host with one demo editor driven through its
// standard input, and a client that decodes what arrives and keeps every status it was
// sent. Used by the host tests and the benchmarks of the sources that follow an editor.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ChildProcess.h"
#include "tests/app/ModelHostHarness.h"
#include "tests/app/WireTestClient.h"
#include "tests/support/Eventually.h"
#include "tools/common/H264Decoder.h"
#include "transport/Wire.h"

namespace vorne::test {

// A demo editor whose standard input the test writes; ended when the object goes.
class DrivenEditor {
 public:
  DrivenEditor(const std::string& executable, const std::string& display,
               std::vector<std::string> arguments)
      : process_({executable, std::move(arguments), {"DISPLAY=" + display}, true, SIGKILL}) {}

  bool started() const { return process_.started(); }
  void quit() { process_.quit(); }
  bool send(const std::string& command) { return process_.started() && process_.send(command); }
  // The next "picture" line (the window placed, resized or shown again) within `seconds`.
  std::optional<DemoPicture> nextPicture(double seconds = 15) {
    const auto line = process_.nextLine(
        [](const std::string& l) { return parseDemoPicture(l).has_value(); }, seconds);
    return line ? parseDemoPicture(*line) : std::nullopt;
  }

 private:
  testing::DemoEditorProcess process_;
};

// One decoded picture with what the host said about the stream when it came.
struct Seen {
  PixelBufferRef picture;
  bool keyframe = false;
  std::optional<int64_t> pictureWidth, pictureHeight;  // from the latest status
  std::chrono::steady_clock::time_point at;
  std::size_t notesBefore = 0;  // how many statuses had come before this picture
};

// The client's side of one session. A thread of its own reads every packet, acknowledges
// media, decodes it and keeps the newest pictures and every status, so that the session
// stays alive while the test waits for something else.
class WatchingClient {
 public:
  ~WatchingClient() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool join(uint16_t port, const std::string& name, double seconds = 15) {
    decoder_ = H264Decoder::create();
    if (!decoder_ || !client_.connectTo(port, seconds)) return false;
    client_.hello(name);
    const auto until = SteadyClock::now() + std::chrono::duration<double>(seconds);
    while (SteadyClock::now() < until) {
      auto packet = client_.next(0.5);
      if (packet && packet->kind == Wire::Kind::accepted) {
        accepted_ = 1;
        thread_ = std::thread([this] { run(); });
        return true;
      }
      if (!packet && client_.closed()) return false;
    }
    return false;
  }

  // The next picture not yet taken, within `seconds`. Pictures the test is too slow for
  // are skipped (only the newest few are kept).
  std::optional<Seen> next(double seconds) {
    std::unique_lock lock(mutex_);
    const auto until = SteadyClock::now() + std::chrono::duration<double>(seconds);
    if (!changed_.wait_until(lock, until, [&] { return !pictures_.empty() || ended_; }))
      return std::nullopt;
    if (pictures_.empty()) return std::nullopt;
    Seen seen = std::move(pictures_.front());
    pictures_.pop_front();
    return seen;
  }
  // Forgets the pictures not yet taken: what comes next arrived after this call.
  void skipWaiting() {
    std::lock_guard lock(mutex_);
    pictures_.clear();
  }

  // Takes pictures until one satisfies `wanted`, within `seconds`.
  std::optional<Seen> until(const std::function<bool(const Seen&)>& wanted, double seconds) {
    const auto deadline = SteadyClock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const double left = std::chrono::duration<double>(deadline - SteadyClock::now()).count();
      if (left <= 0) return std::nullopt;
      auto seen = next(left);
      if (!seen) return std::nullopt;
      if (wanted(*seen)) return seen;
    }
  }

  // Waits until a status carries the note `text` (from the note index `from` on).
  bool waitForNote(const std::string& text, double seconds, std::size_t from = 0) {
    return waitForNoteWhere([&](const std::string& note) { return note == text; }, seconds, from);
  }
  // Waits until a status without a note comes after the note index `from`.
  bool waitForClearedNote(double seconds, std::size_t from) {
    return waitForNoteWhere([](const std::string& note) { return note.empty(); }, seconds, from);
  }
  // The index of the first note at or after `from` that is `text`, if any came.
  std::optional<std::size_t> noteIndex(const std::string& text, std::size_t from) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = from; i < notes_.size(); ++i)
      if (notes_[i] == text) return i;
    return std::nullopt;
  }

  // The notes of every status so far, in order ("" for a status without one).
  std::vector<std::string> notes() const {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  std::size_t noteCount() const {
    std::lock_guard lock(mutex_);
    return notes_.size();
  }
  int accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  int decodeErrors() const {
    std::lock_guard lock(mutex_);
    return decodeErrors_;
  }

 private:
  static constexpr std::size_t kKeptPictures = 16;

  bool waitForNoteWhere(const std::function<bool(const std::string&)>& matches, double seconds,
                        std::size_t from) {
    std::unique_lock lock(mutex_);
    const auto until = SteadyClock::now() + std::chrono::duration<double>(seconds);
    return changed_.wait_until(lock, until, [&] {
      for (std::size_t i = from; i < notes_.size(); ++i)
        if (matches(notes_[i])) return true;
      return false;
    });
  }

  void run() {
    auto lastSent = SteadyClock::now();
    while (!stopping_) {
      auto packet = client_.next(0.2);
      // A ping now and then keeps the session alive while no media comes.
      if (SteadyClock::now() - lastSent > std::chrono::seconds(1)) {
        if (!client_.trySend(Wire::Kind::ping)) break;
        lastSent = SteadyClock::now();
      }
      if (!packet) {
        if (client_.closed()) break;
        continue;
      }
      if (packet->kind == Wire::Kind::ping) {
        if (!client_.trySend(Wire::Kind::pong, packet->data)) break;
        continue;
      }
      if (packet->kind == Wire::Kind::accepted) {
        std::lock_guard lock(mutex_);
        ++accepted_;
        continue;
      }
      if (packet->kind == Wire::Kind::status) {
        if (auto status = Wire::decodeVideoStatus(packet->data)) {
          std::lock_guard lock(mutex_);
          notes_.push_back(status->sourceMessage.value_or(""));
          status_ = status;
          changed_.notify_all();
        }
        continue;
      }
      if (!Wire::isMedia(packet->kind)) continue;
      // The host may quit while its last packets are still read: the session ends here.
      if (!client_.trySend(Wire::Kind::ack)) break;
      lastSent = SteadyClock::now();
      PixelBufferRef last;
      for (auto& picture : decoder_->decode(packet->data)) last = picture.toBGRA();
      std::lock_guard lock(mutex_);
      decodeErrors_ = decoder_->decodeErrors();
      if (!last) continue;
      Seen seen{last,         packet->kind == Wire::Kind::keyframe, {}, {}, SteadyClock::now(),
                notes_.size()};
      if (status_) {
        seen.pictureWidth = status_->pictureWidth;
        seen.pictureHeight = status_->pictureHeight;
      }
      pictures_.push_back(std::move(seen));
      if (pictures_.size() > kKeptPictures) pictures_.pop_front();
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  WireClient client_;
  std::unique_ptr<H264Decoder> decoder_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Seen> pictures_;
  std::vector<std::string> notes_;
  std::optional<Wire::VideoStatus> status_;
  int accepted_ = 0;
  int decodeErrors_ = 0;
  bool ended_ = false;
};

// The demo picture's seven bars, left to right (tools/vorne-demo-editor/DemoPicture.h).
struct Bgr {
  int r, g, b;
};
constexpr Bgr kDemoBars[7] = {{192, 192, 192}, {192, 192, 0}, {0, 192, 192}, {0, 192, 0},
                              {192, 0, 192},   {192, 0, 0},   {0, 0, 192}};

// True when the decoded picture is the demo's picture alone: the middle of each bar, a
// third of the way down, has that bar's colour.
inline bool showsDemoBars(const PixelBuffer& decoded, std::string* why = nullptr) {
  auto lock = decoded.lockReadOnly();
  const int y = decoded.height() / 3;
  for (int i = 0; i < 7; ++i) {
    const int x = decoded.width() * (2 * i + 1) / 14;
    const uint8_t* p = lock.row(y) + x * 4;
    const int d = std::abs(p[2] - kDemoBars[i].r) + std::abs(p[1] - kDemoBars[i].g) +
                  std::abs(p[0] - kDemoBars[i].b);
    if (d > 60) {
      if (why)
        *why = "bar " + std::to_string(i) + " at " + std::to_string(x) + "," + std::to_string(y) +
               " is " + std::to_string(p[2]) + "," + std::to_string(p[1]) + "," +
               std::to_string(p[0]);
      return false;
    }
  }
  return true;
}

inline bool eventuallyTrue(const std::function<bool()>& condition, double seconds) {
  return vorne::testing::eventually(condition, seconds, std::chrono::milliseconds(50));
}

inline std::string joinedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += "\n  " + l;
  return text;
}

}  // namespace vorne::test
