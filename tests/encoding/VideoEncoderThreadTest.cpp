/*
 * Feeds pictures to a VideoEncoder from the test thread and checks how its completions behave on
 * the thread that runs them. They must come in submission order on one other thread, stop once the
 * encoder is released, and be allowed to release it themselves. Encode returns nullopt when it
 * takes a picture, and the outcome reaches the callback later. The callbacks capture test locals
 * by reference, so a test has to wait for them or release the encoder before those locals go away.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "encoding/VideoEncoder.h"
#include "tests/encoding/TestPictures.h"

using namespace vorne;
using namespace vorne::pictures;
using Outcome = VideoEncoder::Outcome;

namespace {

struct Signal {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  void post() {
    std::lock_guard lock(mutex);
    ++count;
    // Notifying with the mutex still held keeps a waiter from returning, and destroying the
    // Signal, while notify_all is still using the condition variable.
    changed.notify_all();
  }
  // The count is never reset, so n is a total since construction. Posts made before the call count
  // too, and false means that 60 seconds passed without reaching n.
  bool waitFor(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return count >= n; });
  }
};

}  // namespace

TEST(VideoEncoderThreads, CompletionsRunOnTheOutputThreadInSubmissionOrder) {
  auto encoder = VideoEncoder::create(320, 180, StreamQuality::light);
  ASSERT_TRUE(encoder);
  auto image = movingGradient(320, 180, 0);
  std::mutex mutex;
  std::vector<double> times;
  std::vector<std::thread::id> threads;
  Signal done;
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(encoder->encode(image, i / 30.0, false, Rect(0, 0, 320, 180),
                              [&](Outcome outcome) {
                                {
                                  std::lock_guard lock(mutex);
                                  times.push_back(
                                      std::get<EncodedFrame>(outcome).presentationTime.value());
                                  threads.push_back(std::this_thread::get_id());
                                }
                                // Posted after the entry is stored, so a count of nine means that
                                // both vectors hold nine elements.
                                done.post();
                              }),
              std::nullopt);
  }
  ASSERT_TRUE(done.waitFor(9));
  std::lock_guard lock(mutex);
  for (int i = 0; i < 9; ++i) {
    // Exact comparison of doubles works because both sides come from the same expression, i /
    // 30.0, and the encoder has to hand the time back unchanged.
    EXPECT_EQ(times[i], i / 30.0);
    EXPECT_NE(threads[i], std::this_thread::get_id());
    EXPECT_EQ(threads[i], threads[0]);
  }
}

TEST(VideoEncoderThreads, ReleaseDropsPicturesInFlightWithoutCompletions) {
  for (int round = 0; round < 20; ++round) {
    auto encoder = VideoEncoder::create(640, 360, StreamQuality::balanced);
    ASSERT_TRUE(encoder);
    auto image = noise(640, 360, round);
    // Set only after reset has returned, so a completion that runs during the release itself is
    // not counted as late.
    std::atomic<bool> released = false;
    std::atomic<int> late = 0;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(encoder->encode(image, i / 30.0, false, Rect(0, 0, 640, 360),
                                [&](Outcome) {
                                  if (released) ++late;
                                }),
                std::nullopt);
    }
    encoder.reset();
    released = true;
    // The output thread may still be finishing the picture it had; give it time to
    // misbehave.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(late.load(), 0) << "round " << round;
  }
}

TEST(VideoEncoderThreads, ACompletionMayReleaseTheEncoder) {
  auto image = movingGradient(320, 180, 0);
  for (int round = 0; round < 10; ++round) {
    // The callback copies the outer pointer, so it can empty the slot that the test and all
    // callbacks share and thereby drop the last reference to the encoder.
    auto holder = std::make_shared<std::shared_ptr<VideoEncoder>>(
        VideoEncoder::create(320, 180, StreamQuality::light));
    ASSERT_TRUE(*holder);
    Signal released;
    std::atomic<int> calls = 0;
    std::mutex holderMutex;
    auto releaseOnFirst = [&, holder](Outcome) {
      if (++calls > 1) return;
      std::shared_ptr<VideoEncoder> last;
      {
        std::lock_guard lock(holderMutex);
        // Moved out under the lock but destroyed after it, so the encoder's teardown does not run
        // with holderMutex held.
        last = std::move(*holder);
      }
      last.reset();  // the last reference goes on the output thread
      released.post();
    };
    {
      // Held across all three submissions: a completion of the first picture blocks on this mutex
      // and cannot empty the holder while the loop still calls through it.
      std::lock_guard lock(holderMutex);
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ((*holder)->encode(image, i / 30.0, false, Rect(0, 0, 320, 180), releaseOnFirst),
                  std::nullopt);
      }
    }
    ASSERT_TRUE(released.waitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(calls.load(), 1) << "no completion after release";
  }
}

TEST(VideoEncoderThreads, KeptConversionsWhilePicturesComeBackAndOnRelease) {
  // Two redrawn buffers in turn, pictures in flight while their conversions come back on
  // the output thread; one buffer dies half-way, and the encoder is released with
  // pictures inside.
  auto encoder = VideoEncoder::create(320, 180, StreamQuality::light);
  ASSERT_TRUE(encoder);
  PixelBufferRef buffers[] = {movingGradient(320, 180, 0), movingGradient(320, 180, 5)};
  Signal done;
  const VideoEncoder::RowRange rows{40, 60};
  for (int i = 0; i < 24; ++i) {
    // Drops the test's reference to the old second buffer after pictures 1 to 11 have used it;
    // picture 13 is the first to use the new one.
    if (i == 12) buffers[1] = movingGradient(320, 180, 9);
    auto& image = buffers[i % 2];
    auto* row = image->mutableBytes() + 50 * image->bytesPerRow();
    // Four bytes per pixel: picture 5 changes byte 20 of row 50, the start of pixel 5. Row 50 lies
    // inside the row range passed to encode.
    row[i % 320 * 4] = uint8_t(i);  // the conversion read it before encode returned
    ASSERT_EQ(
        encoder->encode(
            image, i / 30.0, false, Rect(0, 0, 320, 180), [&](Outcome) { done.post(); }, rows),
        std::nullopt);
    // Waiting on every third picture leaves up to three pending: after picture 0 is done, pictures
    // 1, 2 and 3 go in before the next wait, for a total of 4.
    if (i % 3 == 0) {
      ASSERT_TRUE(done.waitFor(i + 1));
    }
  }
  ASSERT_TRUE(done.waitFor(24));
  for (int i = 24; i < 30; ++i) {
    ASSERT_EQ(
        encoder->encode(
            buffers[0], i / 30.0, false, Rect(0, 0, 320, 180), [&](Outcome) { done.post(); }, rows),
        std::nullopt);
  }
  // Released explicitly because done is declared after encoder and would otherwise be destroyed
  // first, while callbacks could still post to it.
  encoder.reset();
}
