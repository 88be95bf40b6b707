// The provider's whole course against a scripted mutter: a stand-in ScreenCast and
// DisplayConfig service on a private bus and a PipeWire producer of our own on the test
// PipeWire, playing mutter's virtual stream. It can do what the real mutter here never
// does: put the new monitor first and primary, close the session, leave the bus.
#include <pipewire/pipewire.h>
#include <poll.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/wayland/mutter/MutterOutputProvider.h"
#include "tests/platform/wayland/dbus/PrivateBus.h"
#include "tests/platform/wayland/mutter/FakeMutter.h"
#include "tests/support/Eventually.h"

namespace vorne::wayland {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeMonitor;

// A video source that takes any size, as mutter's virtual stream does.
class FakeVirtualStream {
 public:
  // Connects a producer to the given PipeWire socket and offers a format. If the connection fails,
  // stream_ stays null and nodeId() keeps returning SPA_ID_INVALID, which startMutter() notices.
  explicit FakeVirtualStream(const std::string& remote) {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("fake-virtual-stream", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    pw_thread_loop_start(loop_);
    // The loop's thread is already running, so PipeWire objects may be touched from here only with
    // the loop locked.
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_,
                               pw_properties_new(PW_KEY_REMOTE_NAME, remote.c_str(), nullptr), 0);
    if (core_) {
      stream_ =
          pw_stream_new(core_, "fake-virtual-monitor",
                        pw_properties_new(PW_KEY_MEDIA_CLASS, "Stream/Output/Video", nullptr));
      // PipeWire keeps the pointer to this table and does not copy it, so it must outlive the
      // stream; being static, it does. One table serves all instances, as the instance comes in
      // through self.
      static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = [](void* self, pw_stream_state, pw_stream_state state, const char*) {
          static_cast<FakeVirtualStream*>(self)->state_ = state;
        };
        // Runs on the loop's thread. A null param means the format was cleared; the last width and
        // rate are then kept.
        e.param_changed = [](void* self, uint32_t id, const spa_pod* param) {
          auto* fake = static_cast<FakeVirtualStream*>(self);
          spa_video_info_raw raw{};
          if (id == SPA_PARAM_Format && param && spa_format_video_raw_parse(param, &raw) >= 0) {
            fake->width_ = int(raw.size.width);
            // Only the numerator is stored, so a maximum of 60/1 reads as 60.
            fake->rate_ = int(raw.max_framerate.num);
          }
        };
        return e;
      }();
      pw_stream_add_listener(stream_, &listener_, &events, this);
      uint8_t buffer[1024];
      spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
      // In the ranges below the first value is the default, followed by minimum and maximum. Any
      // size from 1x1 to 16384x16384 fits, so a negotiated width of 1920 can only have come from
      // the consumer.
      const spa_rectangle least = SPA_RECTANGLE(1, 1), most = SPA_RECTANGLE(16384, 16384);
      const spa_fraction zero = SPA_FRACTION(0, 1), one = SPA_FRACTION(1, 1),
                         top = SPA_FRACTION(1000, 1);
      // A framerate of 0/1 stands for a variable rate. The limit is carried by maxFramerate, which
      // may settle anywhere from 1 to 1000.
      const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
          SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
          SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
          SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size,
          SPA_POD_CHOICE_RANGE_Rectangle(&least, &least, &most), SPA_FORMAT_VIDEO_framerate,
          SPA_POD_Fraction(&zero), SPA_FORMAT_VIDEO_maxFramerate,
          SPA_POD_CHOICE_RANGE_Fraction(&top, &one, &top)))};
      // There is no autoconnect flag, so the stream waits for a consumer to link to its node. The
      // driver flag lets it be the one that drives the graph.
      pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER), params, 1);
    }
    pw_thread_loop_unlock(loop_);
  }
  // Stream and core go first, under the lock. The lock must be released before
  // pw_thread_loop_stop(), which joins a thread that may need it, and context and loop are freed
  // once that thread has ended.
  ~FakeVirtualStream() {
    pw_thread_loop_lock(loop_);
    if (stream_) pw_stream_destroy(stream_);
    if (core_) pw_core_disconnect(core_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }

  // The producer goes, as mutter's stream does when it ends the virtual monitor.
  void disconnect() {
    pw_thread_loop_lock(loop_);
    // Clearing the pointer afterwards keeps the destructor from destroying the stream a second
    // time and makes nodeId() answer SPA_ID_INVALID.
    if (stream_) pw_stream_destroy(stream_);
    stream_ = nullptr;
    pw_thread_loop_unlock(loop_);
  }

  // The node id once the daemon knows the stream.
  uint32_t nodeId() {
    pw_thread_loop_lock(loop_);
    // PipeWire itself also returns SPA_ID_INVALID until the daemon has bound the node, so callers
    // have to poll for a real id.
    const uint32_t id = stream_ ? pw_stream_get_node_id(stream_) : SPA_ID_INVALID;
    pw_thread_loop_unlock(loop_);
    return id;
  }
  int negotiatedWidth() const { return width_; }
  int negotiatedRate() const { return rate_; }
  bool streaming() const { return state_ == PW_STREAM_STATE_STREAMING; }

 private:
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  // Written by callbacks on the loop's thread and read from others without the loop's lock, hence
  // atomic.
  std::atomic<int> width_{0};
  std::atomic<int> rate_{0};
  std::atomic<pw_stream_state> state_{PW_STREAM_STATE_UNCONNECTED};
};

// The same paths are returned by the calls and used as senders of the signals, so the signals come
// from the objects the provider was told about.
constexpr const char* kSessionPath = "/org/gnome/Mutter/ScreenCast/Session/u1";
constexpr const char* kStreamPath = "/org/gnome/Mutter/ScreenCast/Stream/u1";

// mutter as scripted here: Meta-1 comes up at 0,0 and primary once the format is settled;
// ApplyMonitorsConfig's layout is taken as it comes.
class ScriptedMutter {
 public:
  ScriptedMutter(const std::string& address, FakeVirtualStream& stream)
      : stream_(stream), fake_(address, [this](sd_bus_message* call) { return answer(call); }) {}

  bool ready() const { return fake_.ready(); }
  void closeSession() {
    fake_.post([](sd_bus* bus) {
      sd_bus_emit_signal(bus, kSessionPath, "org.gnome.Mutter.ScreenCast.Session", "Closed", "");
    });
  }
  // Only the bus names are given up. The producer stream keeps running, so the provider has to
  // learn of this from the bus and not from PipeWire.
  void leaveTheBus() {
    fake_.post([](sd_bus* bus) {
      sd_bus_release_name(bus, "org.gnome.Mutter.ScreenCast");
      sd_bus_release_name(bus, "org.gnome.Mutter.DisplayConfig");
    });
  }
  // Returns a copy made under the lock, so the caller can inspect it while further calls are
  // answered.
  std::vector<FakeMonitor> applied() {
    std::lock_guard<std::mutex> lock(mutex_);
    return applied_;
  }
  bool stopped() const { return stopped_; }

 private:
  // Answers by method name alone, whatever the object path or interface. The lock is held for the
  // whole answer, so the state reported and the layout stored stay consistent.
  int answer(sd_bus_message* call) {
    const std::string member = sd_bus_message_get_member(call);
    std::lock_guard<std::mutex> lock(mutex_);
    if (member == "GetCurrentState") {
      // The serial tells three stages apart: 1 is Meta-0 alone, 2 is Meta-1 put at 0,0 with Meta-0
      // pushed to 1920,0, and 3 is the layout that was applied. Settling on a width of 1920 moves
      // it from 1 to 2, an accepted ApplyMonitorsConfig from 2 to 3.
      if (!applied_.empty()) return testing::replyDisplayState(call, 3, applied_);
      if (stream_.negotiatedWidth() == 1920)
        return testing::replyDisplayState(call, 2,
                                          {{"Meta-0", 1920, 0, false}, {"Meta-1", 0, 0, true}});
      return testing::replyDisplayState(call, 1, {{"Meta-0", 0, 0, true}});
    }
    if (member == "CreateSession") return sd_bus_reply_method_return(call, "o", kSessionPath);
    if (member == "RecordVirtual") return sd_bus_reply_method_return(call, "o", kStreamPath);
    if (member == "Start") {
      // The node id goes out with the signal, which is why startMutter() waits for a valid one
      // before this service exists.
      const uint32_t node = stream_.nodeId();
      sd_bus_reply_method_return(call, "");
      // The signal follows the reply directly, so a match added only after Start returns could
      // come too late. Returning 1 tells sd-bus that the call has been handled, since the reply
      // was sent by hand.
      sd_bus_emit_signal(sd_bus_message_get_bus(call), kStreamPath,
                         "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", "u", node);
      return 1;
    }
    if (member == "Stop") {
      stopped_ = true;
      return sd_bus_reply_method_return(call, "");
    }
    if (member == "ApplyMonitorsConfig") {
      uint32_t serial = 0, method = 0;
      sd_bus_message_read(call, "uu", &serial, &method);
      // The array holds one struct per logical monitor, and each struct ends in a nested array of
      // its connectors. Entering returns 0 at the end of the outer array, which ends the loop.
      sd_bus_message_enter_container(call, 'a', "(iiduba(ssa{sv}))");
      std::vector<FakeMonitor> layout;
      while (sd_bus_message_enter_container(call, 'r', "iiduba(ssa{sv})") > 0) {
        FakeMonitor m;
        double scale = 0;
        uint32_t transform = 0;
        // sd-bus writes a D-Bus boolean as an int, so reading straight into the bool member would
        // write past it.
        int primary = 0;
        sd_bus_message_read(call, "iidub", &m.x, &m.y, &scale, &transform, &primary);
        m.primary = primary;
        sd_bus_message_enter_container(call, 'a', "(ssa{sv})");
        sd_bus_message_enter_container(call, 'r', "ssa{sv}");
        // These pointers lead into the message and are valid only as long as it is, so the
        // connector is copied into a string.
        const char *connector = nullptr, *mode = nullptr;
        sd_bus_message_read(call, "ss", &connector, &mode);
        m.connector = connector;
        sd_bus_message_skip(call, "a{sv}");
        sd_bus_message_exit_container(call);
        sd_bus_message_skip(call, "a(ssa{sv})");
        sd_bus_message_exit_container(call);
        sd_bus_message_exit_container(call);
        layout.push_back(m);
      }
      // Serial 2 is the one handed out with the misplaced monitor, so a layout based on an older
      // state is refused. The check comes before the assignment, so a refused call leaves applied_
      // as it was.
      if (serial != 2 || method != 1)
        return sd_bus_reply_method_errorf(call, "org.freedesktop.DBus.Error.InvalidArgs",
                                          "serial %u method %u", serial, method);
      applied_ = layout;
      return sd_bus_reply_method_return(call, "");
    }
    // Whatever the script does not cover is answered with an error, so the caller fails at that
    // call and is not left waiting.
    return sd_bus_reply_method_errorf(call, "org.freedesktop.DBus.Error.UnknownMethod", "%s",
                                      member.c_str());
  }

  FakeVirtualStream& stream_;
  std::mutex mutex_;
  std::vector<FakeMonitor> applied_;
  std::atomic<bool> stopped_{false};
  // Declared last, so it is built after the members answer() uses and destroyed before them; no
  // call can then reach a mutex or layout that is already gone.
  testing::FakeMutter fake_;
};

class MutterScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* runtime = ::getenv("VORNE_TEST_MUTTER_RUNTIME_DIR");
    if (!runtime) GTEST_SKIP() << "no test PipeWire (scripts/with-test-env.sh starts one)";
    remote_ = std::string(runtime) + "/pipewire-0";
    ASSERT_FALSE(bus_.address().empty());
    startMutter();
  }

  // A fresh stand-in: mutter before any virtual monitor.
  void startMutter() {
    // The old service holds a reference to the old stream, so it has to go before the stream is
    // replaced.
    mutter_.reset();
    stream_ = std::make_unique<FakeVirtualStream>(remote_);
    ASSERT_TRUE(eventually([&] { return stream_->nodeId() != SPA_ID_INVALID; }, 5));
    mutter_ = std::make_unique<ScriptedMutter>(bus_.address(), *stream_);
    ASSERT_TRUE(mutter_->ready());
  }

  // Uses EXPECT because ASSERT cannot return from a function with a result; callers assert on the
  // pointer themselves. The provider is a temporary, so the output must work after its provider is
  // gone.
  std::unique_ptr<VirtualOutput> create(bool pauseStream = true) {
    MutterProviderOptions options;
    options.pauseStream = pauseStream;
    options.busAddress = bus_.address();
    options.pipeWireRemote = remote_;
    DisplayError error;
    auto output = makeMutterOutputProvider(options)->create(error);
    EXPECT_TRUE(output) << error.errorDescription;
    return output;
  }

  // serviceEvents() once the descriptor wakes, as the helper's poll loop calls it.
  static bool serviceWhenWoken(VirtualOutput& output) {
    pollfd fd{output.eventFileDescriptor(), POLLIN, 0};
    // Returns false as soon as serviceEvents() does. If the descriptor stays quiet, a hundred
    // waits of 50 ms make about five seconds, and the call after the loop gives the answer.
    for (int i = 0; i < 100; ++i) {
      if (::poll(&fd, 1, 50) > 0 && !output.serviceEvents()) return false;
    }
    return output.serviceEvents();
  }

  // Members are destroyed in reverse order: first the service, then the stream it refers to, then
  // the bus it is connected to.
  std::string remote_;
  testing::PrivateBus bus_;
  std::unique_ptr<FakeVirtualStream> stream_;
  std::unique_ptr<ScriptedMutter> mutter_;
};

// The provider finds Meta-1 at 0,0 and primary with Meta-0 at 1920,0, and has to send back Meta-0
// at 0,0 as primary and Meta-1 at 1920,0. The area it reports must be the one after the move.
TEST_F(MutterScriptedTest, AMonitorPutFirstAndPrimaryIsMovedRightOfTheOthers) {
  auto output = create();
  ASSERT_TRUE(output);
  EXPECT_EQ(stream_->negotiatedWidth(), 1920);
  EXPECT_EQ(stream_->negotiatedRate(), 60);
  EXPECT_EQ(output->name(), "Meta-1");
  EXPECT_EQ(output->area(), (OutputArea{1920, 0, 1920, 1080}));
  const auto applied = mutter_->applied();
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].connector, "Meta-0");
  EXPECT_EQ((std::pair{applied[0].x, applied[0].y}), (std::pair{0, 0}));
  EXPECT_TRUE(applied[0].primary);
  EXPECT_EQ(applied[1].connector, "Meta-1");
  EXPECT_EQ((std::pair{applied[1].x, applied[1].y}), (std::pair{1920, 0}));
  EXPECT_FALSE(applied[1].primary);

  // The flag is read once without waiting, so destroying the output must not return before Stop
  // has reached the service.
  output.reset();
  EXPECT_TRUE(mutter_->stopped()) << "the session was not stopped";
}

TEST_F(MutterScriptedTest, APausedStreamAsksTheProducerForNothing) {
  // mutter copies each frame of the monitor into a running stream; paused, it is spared.
  for (const bool pause : {true, false}) {
    auto output = create(pause);
    ASSERT_TRUE(output);
    // With pause set this holds from the outset if the stream has not started, so the check after
    // the sleep is the one that would catch a late start.
    EXPECT_TRUE(eventually([&] { return stream_->streaming() != pause; }, 2)) << pause;
    // And stays so.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(stream_->streaming(), !pause) << pause;
    output.reset();
    startMutter();
  }
}

// The end arrives by a different route in each round: a Closed signal, the loss of the bus names,
// or the PipeWire stream going away. All must wake the same descriptor and turn serviceEvents()
// from true to false.
TEST_F(MutterScriptedTest, ServiceEventsEndsWhenTheMonitorGoesForGood) {
  enum class End { sessionClosed, mutterLeft, streamGone };
  for (const End end : {End::sessionClosed, End::mutterLeft, End::streamGone}) {
    auto output = create();
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->serviceEvents());
    switch (end) {
      case End::sessionClosed:
        mutter_->closeSession();
        break;
      case End::mutterLeft:
        mutter_->leaveTheBus();
        break;
      case End::streamGone:
        stream_->disconnect();
        break;
    }
    EXPECT_FALSE(serviceWhenWoken(*output)) << int(end);
    output.reset();
    startMutter();
  }
}

}  // namespace
}  // namespace vorne::wayland
