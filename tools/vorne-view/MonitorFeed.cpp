/*
 * Carries state from the network thread to the window through one mutex-guarded snapshot, and
 * choices and quitting back the other way through a condition variable. WindowSink is the writer
 * during a session: it decodes access units, tracks the host's note and publishes the newest
 * picture, which waits in the snapshot until take collects it. Wake-ups are sent after the mutex
 * is released.
 */
#include "MonitorFeed.h"

#include <chrono>

#include "LatencyMeter.h"
#include "common/ClockBarcode.h"
#include "platform/Clock.h"

namespace vorne::view {

MonitorFeed::Snapshot MonitorFeed::take() {
  std::lock_guard lock(mutex_);
  Snapshot snapshot = state_;
  // The picture is handed out once, so a later snapshot holds one only if something was published
  // in between. The other fields stay for the next call.
  state_.picture.reset();
  shownSerial_ = publishedSerial_;
  return snapshot;
}

// Must be called without mutex_ held: a wake that calls take directly would otherwise lock the
// same mutex twice.
void MonitorFeed::changed() {
  if (wake) wake();
}

void MonitorFeed::setPhase(Phase phase, const std::string& hostName, const std::string& hostLine) {
  {
    std::lock_guard lock(mutex_);
    state_.phase = phase;
    // Empty names mean no change, so a caller can switch the phase without losing the host on
    // display.
    if (!hostName.empty()) state_.hostName = hostName;
    if (!hostLine.empty()) state_.hostLine = hostLine;
    if (phase != Phase::choosing) state_.choices.clear();
  }
  changed();
}

void MonitorFeed::offerChoices(std::vector<FoundHost> hosts) {
  {
    std::lock_guard lock(mutex_);
    state_.phase = Phase::choosing;
    state_.choices = std::move(hosts);
    // Drops an earlier pick, which would otherwise answer the new list at once.
    choice_.reset();
  }
  changed();
}

std::optional<std::size_t> MonitorFeed::waitForChoice() {
  std::unique_lock lock(mutex_);
  // The predicate covers a choose or quit that came before the wait began. Quitting wins when both
  // are set.
  wakeUp_.wait(lock, [&] { return quitting_ || choice_; });
  if (quitting_) return std::nullopt;
  return choice_;
}

// Clears what belonged to the previous session so that old figures are not shown for the new one.
// The picture counts, bytes and latency run on across sessions.
void MonitorFeed::sessionAccepted() {
  {
    std::lock_guard lock(mutex_);
    state_.phase = Phase::waiting;
    state_.everConnected = true;
    state_.note.reset();
    state_.status.reset();
    state_.roundTripSeconds.reset();
    state_.frameAgeSeconds.reset();
  }
  changed();
}

void MonitorFeed::setStatus(const Wire::VideoStatus& status,
                            const std::optional<std::string>& note) {
  {
    std::lock_guard lock(mutex_);
    state_.status = status;
    state_.note = note;
  }
  changed();
}

void MonitorFeed::setNote(const std::optional<std::string>& note) {
  {
    std::lock_guard lock(mutex_);
    state_.note = note;
  }
  changed();
}

void MonitorFeed::publish(DecodedPicture picture, const std::optional<std::string>& note) {
  {
    std::lock_guard lock(mutex_);
    // A published serial ahead of the shown one means the previous picture was never taken. With 5
    // published and 4 shown, the next publish adds one skip and makes it 6; take then sets shown
    // to 6.
    if (publishedSerial_ > shownSerial_) ++state_.skipped;
    ++publishedSerial_;
    ++state_.decoded;
    state_.picture = std::move(picture);
    state_.note = note;
    state_.phase = Phase::showing;
  }
  changed();
}

// Bytes are added up, but decodeErrors is the decoder's running total and replaces the old value.
// There is no wake here, nor in setRoundTrip and setLatency; the window sees these figures at its
// next take.
void MonitorFeed::countMedia(int64_t bytes, std::optional<double> frameAgeSeconds,
                             int decodeErrors) {
  std::lock_guard lock(mutex_);
  state_.mediaBytes += bytes;
  if (frameAgeSeconds) state_.frameAgeSeconds = frameAgeSeconds;
  state_.decodeErrors = decodeErrors;
}

void MonitorFeed::setRoundTrip(double seconds) {
  std::lock_guard lock(mutex_);
  state_.roundTripSeconds = seconds;
}

void MonitorFeed::setLatency(double milliseconds) {
  std::lock_guard lock(mutex_);
  state_.latencyMs = milliseconds;
}

void MonitorFeed::markEnded() {
  {
    std::lock_guard lock(mutex_);
    state_.ended = true;
  }
  changed();
}

bool MonitorFeed::pause(double seconds) {
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate, so a full wait gives true, and a quit before or during it
  // gives false.
  return !wakeUp_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return quitting_; });
}

void MonitorFeed::choose(std::size_t index) {
  {
    std::lock_guard lock(mutex_);
    choice_ = index;
  }
  wakeUp_.notify_all();
}

void MonitorFeed::quit() {
  {
    std::lock_guard lock(mutex_);
    // Set before the session is stopped, so the loop already sees quitting when runOneSession
    // returns.
    quitting_ = true;
  }
  control_.stop();
  wakeUp_.notify_all();
}

bool MonitorFeed::quitting() const {
  std::lock_guard lock(mutex_);
  return quitting_;
}

namespace {

class WindowSink final : public FrameSink {
 public:
  WindowSink(MonitorFeed& feed, std::unique_ptr<H264Decoder> decoder, LatencyMeter* latency)
      : feed_(feed), decoder_(std::move(decoder)), latency_(latency) {}

  void onAccepted() override {
    notes_.reset();
    feed_.sessionAccepted();
  }

  void onStatus(const Wire::VideoStatus& status) override {
    notes_.onStatus(status);
    feed_.setStatus(status, notes_.note());
  }

  void onAccessUnit(bool key, std::span<const uint8_t> accessUnit,
                    std::optional<double> presentationTime) override {
    // Comes before the note is read below, so a note that was due to go disappears together with
    // this keyframe's picture.
    if (key) notes_.onKeyframe();
    std::optional<double> age;
    if (presentationTime) age = systemUptime() - *presentationTime;
    auto pictures = decoder_->decode(accessUnit);
    feed_.countMedia(static_cast<int64_t>(accessUnit.size()), age, decoder_->decodeErrors());
    // Must precede publish, which moves the last picture out of the vector.
    if (latency_) measure(pictures);
    if (pictures.empty()) {
      // The keyframe may have cleared the note even though no picture came out, so the window
      // still has to hear of it.
      if (key) feed_.setNote(notes_.note());
      return;
    }
    // Low-delay decoding gives one picture per access unit; only the newest is worth drawing.
    feed_.publish(std::move(pictures.back()), notes_.note());
  }

  void onRoundTrip(double seconds) override { feed_.setRoundTrip(seconds); }

 private:
  // Every picture is measured, but the feed gets a median at most once a second. If no stamp was
  // read in that time, the previous figure stays.
  void measure(const std::vector<DecodedPicture>& pictures) {
    for (const auto& picture : pictures) latency_->measure(picture, clockstamp::nowMs());
    const double now = systemUptime();
    if (now - lastLatency_ < 1) return;
    lastLatency_ = now;
    if (auto median = latency_->recentMedian()) feed_.setLatency(*median);
  }

  MonitorFeed& feed_;
  std::unique_ptr<H264Decoder> decoder_;
  NoteTracker notes_;
  LatencyMeter* latency_;
  double lastLatency_ = 0;
};

}  // namespace

std::unique_ptr<FrameSink> makeWindowSink(MonitorFeed& feed, std::string* error,
                                          LatencyMeter* latency) {
  auto decoder = H264Decoder::create(error);
  if (!decoder) return nullptr;
  return std::make_unique<WindowSink>(feed, std::move(decoder), latency);
}

}  // namespace vorne::view
