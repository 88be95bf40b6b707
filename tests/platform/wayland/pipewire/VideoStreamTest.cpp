/*
 * Checks the consumer's half of the PipeWire link: the format it offers, how it reads a settled
 * format and how it fails. The format tests need no daemon, as they run PipeWire's own filter and
 * fixate steps on pods built in local buffers. The connection tests cover two different failures:
 * without a daemon connect() itself returns nothing, while a missing node lets connect() succeed
 * and shows only later in the stream's state. Both set time limits, so a failure that arrives by
 * waiting too long also counts as wrong.
 */
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/pod/filter.h>

#include <chrono>

#include <gtest/gtest.h>

#include "platform/wayland/pipewire/VideoFormatParams.h"
#include "platform/wayland/pipewire/VideoStream.h"

namespace vorne::wayland::pipewire {
namespace {

using namespace std::chrono_literals;

TEST(VideoFormatParams, OffersOneSizeAndAFixedMaximumRate) {
  struct Case {
    int width, height, rate;
  };
  // The second case shows that size and rate follow the options and are not fixed at 1080p60.
  for (const Case c : {Case{1920, 1080, 60}, Case{1280, 720, 30}}) {
    VideoStreamOptions options;
    options.width = c.width;
    options.height = c.height;
    options.maxFramerate = c.rate;
    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* pod = buildVideoFormat(&builder, options);
    ASSERT_TRUE(pod);

    // A producer offering any size and a maximum-rate range (as mutter's virtual stream
    // does) settles on ours.
    uint8_t producerBuffer[1024];
    spa_pod_builder producerBuilder = SPA_POD_BUILDER_INIT(producerBuffer, sizeof producerBuffer);
    const spa_rectangle any = SPA_RECTANGLE(1, 1), most = SPA_RECTANGLE(16384, 16384);
    const spa_fraction zero = SPA_FRACTION(0, 1), one = SPA_FRACTION(1, 1),
                       top = SPA_FRACTION(1000, 1);
    const auto* producer = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &producerBuilder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size,
        SPA_POD_CHOICE_RANGE_Rectangle(&most, &any, &most), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&zero), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&top, &one, &top)));
    uint8_t resultBuffer[2048];
    spa_pod_builder resultBuilder = SPA_POD_BUILDER_INIT(resultBuffer, sizeof resultBuffer);
    spa_pod* settled = nullptr;
    // The filter keeps what both sides accept. For the first case the size range 1x1 to
    // 16384x16384 meets 1920x1080, and the rate range 1 to 1000 meets 60, so only our values
    // remain.
    ASSERT_GE(spa_pod_filter(&resultBuilder, &settled, producer, pod), 0);
    // Fixating turns any choice still left in the pod into a single value, as PipeWire does before
    // it announces a format.
    ASSERT_GE(spa_pod_fixate(settled), 0);
    EXPECT_EQ(parseVideoFormat(settled), (VideoFormat{c.width, c.height, c.rate, 1}));
  }
}

TEST(VideoFormatParams, ParsesOnlyRawVideo) {
  EXPECT_EQ(parseVideoFormat(nullptr), std::nullopt);
  uint8_t buffer[512];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  // Audio shares the raw subtype with video, so this pod is refused only if the media type is
  // looked at as well.
  const auto* audio = static_cast<const spa_pod*>(
      spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_Format,
                                 SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_audio),
                                 SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw)));
  EXPECT_EQ(parseVideoFormat(audio), std::nullopt);
}

TEST(VideoStream, NoDaemonFailsAtOnce) {
  VideoStreamOptions options;
  options.nodeId = 42;
  options.remote = "/nonexistent/pipewire-0";
  std::string error;
  const auto started = std::chrono::steady_clock::now();
  // The socket path does not exist, so the error must come from connect() itself, with a text that
  // names PipeWire.
  EXPECT_FALSE(VideoStream::connect(options, &error));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_NE(error.find("PipeWire"), std::string::npos) << error;
}

TEST(VideoStream, AMissingNodeFailsTheStreamQuickly) {
  const char* runtime = ::getenv("VORNE_TEST_MUTTER_RUNTIME_DIR");
  if (!runtime) GTEST_SKIP() << "no test PipeWire (scripts/with-test-env.sh starts one)";
  VideoStreamOptions options;
  options.nodeId = 999999;
  options.remote = std::string(runtime) + "/pipewire-0";
  std::string error;
  auto stream = VideoStream::connect(options, &error);
  // Connecting succeeds although no such node exists: the daemon is there, and the missing target
  // is noticed only afterwards.
  ASSERT_TRUE(stream) << error;
  const auto started = std::chrono::steady_clock::now();
  // An empty result alone could also mean that the 500 ms ran out. The state checked below tells a
  // failed stream from one that is still waiting.
  EXPECT_EQ(stream->waitForFormat(500ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The session manager finds no such node and the stream fails: the provider's create()
  // then reports a refusal instead of waiting out its step.
  EXPECT_EQ(stream->state(), StreamState::failed);
  EXPECT_FALSE(stream->failure().empty());
}

}  // namespace
}  // namespace vorne::wayland::pipewire
