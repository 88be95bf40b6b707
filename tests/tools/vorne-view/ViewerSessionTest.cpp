// vorne-view's session against the real server over loopback.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "FrameSink.h"
#include "ViewerSession.h"
#include "encoding/H264Bitstream.h"
#include "tests/support/Eventually.h"
#include "transport/StreamServer.h"

using namespace vorne;
using vorne::testing::eventually;
using namespace vorne::view;

namespace {

using Bytes = std::vector<uint8_t>;

// Kept in length-prefixed form, the form the feeder hands to the server. The recording test
// converts these same bytes with lengthPrefixedToAnnexB to know how its file must begin, so they
// have to stay convertible.
const Bytes kKeyframe = {0, 0,    0,    4, 0x67, 0x4D, 0x40, 0x1F, 0,    0,   0,
                         2, 0x68, 0xEE, 0, 0,    0,    3,    0x65, 0x88, 0x84};
const Bytes kDelta = {0, 0, 0, 3, 0x41, 0x9A, 0x02};

// A server fed at about 200 frames a second while it lets the capture encode.
struct FedServer {
  // The options are built by a lambda called on the spot, because a member initializer has to be
  // one expression. With no advertiser, tests reach the server by its port alone.
  StreamServer server{[](StreamQuality) {}, [](StreamServer::Status) {},
                      [] {
                        StreamServerOptions options;
                        options.makeAdvertiser = nullptr;
                        return options;
                      }()};
  std::atomic<bool> running{true};
  std::thread feeder;

  // Port 0 lets the system pick a free port, and listeningPort() reads 0 until that is done. The
  // wait makes the port usable by the time options() is called. The thread starts in the body,
  // after every member it touches is initialized.
  FedServer() {
    server.start("test", 0);
    EXPECT_TRUE(eventually([&] { return server.listeningPort() != 0; }));
    feeder = std::thread([this] {
      int index = 0;
      while (running) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A skipped turn leaves index alone, so the keyframe rhythm counts frames sent, not time
        // passed.
        if (!server.canEncodeFrame()) continue;
        EncodedFrame frame;
        frame.width = 64;
        frame.height = 32;
        // Frames 0, 10, 20 and so on are keyframes, so any 25 frames in a row hold at least two.
        // The recording test relies on that.
        frame.key = index % 10 == 0;
        frame.data = frame.key ? kKeyframe : kDelta;
        frame.presentationTime = 5.0;
        server.send(std::move(frame), std::nullopt);
        ++index;
      }
    });
  }
  // The feeder uses server, so it must be joined before the members are destroyed.
  ~FedServer() {
    running = false;
    feeder.join();
  }
  ViewerOptions options() {
    ViewerOptions o;
    o.port = server.listeningPort();
    o.duration = 10;
    return o;
  }
};

}  // namespace

TEST(ViewerSession, ReceivesAcknowledgesAndRecordsAnnexB) {
  FedServer fed;
  const std::string path = ::testing::TempDir() + "vorne-view-test.h264";
  std::string error;
  std::vector<std::unique_ptr<FrameSink>> sinks;
  sinks.push_back(makeAnnexBRecorder(path, &error));
  ASSERT_TRUE(sinks.back()) << error;
  auto options = fed.options();
  options.frames = 25;
  options.timedVideo = true;
  std::ostringstream out;
  const auto result = runViewerSession(options, sinks, out);
  EXPECT_EQ(result.end, SessionEnd::finished) << result.message;
  // The session ends on the frame limit set above, so the count is exact.
  EXPECT_EQ(result.mediaPackets, 25);
  EXPECT_GE(result.keyframes, 2);
  // The size is the feeder's 64 by 32. Quality 2 is reported although no one has asked for a
  // quality.
  EXPECT_NE(out.str().find("accepted\nstatus {\"height\":32,\"quality\":2,\"width\":64}\n"),
            std::string::npos)
      << out.str();

  std::ifstream file(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const Bytes recorded((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto expectedStart = h264::lengthPrefixedToAnnexB(kKeyframe);
  ASSERT_TRUE(expectedStart);
  // The three-iterator std::equal below does not check the length of the recording, so a short
  // file has to stop the test here.
  ASSERT_GE(recorded.size(), expectedStart->size());
  EXPECT_TRUE(std::equal(expectedStart->begin(), expectedStart->end(), recorded.begin()));
  // Every access unit arrived whole: the file splits back into as many pictures.
  EXPECT_EQ(h264::accessUnitsFromAnnexB(recorded).size(), 25u);
  std::remove(path.c_str());
}

TEST(ViewerSession, EndsWithBusyWhileAnotherClientWatchesAndWhenTheHostStops) {
  FedServer fed;
  std::vector<std::unique_ptr<FrameSink>> none;
  std::ostringstream firstOut;
  SessionResult first;
  std::thread watcher([&] {
    // The watcher has its own sinks and output stream, so the two sessions running at once share
    // neither. The main thread reads first only after the join.
    std::vector<std::unique_ptr<FrameSink>> sinks;
    first = runViewerSession(fed.options(), sinks, firstOut);
  });
  // Failures here only report: the watcher must still be ended and joined below.
  EXPECT_TRUE(eventually([&] { return fed.server.figures().admitted; }));

  std::ostringstream secondOut;
  const auto second = runViewerSession(fed.options(), none, secondOut);
  EXPECT_EQ(second.end, SessionEnd::busy);
  EXPECT_EQ(second.message, "the host is busy with another client");

  // Frames acknowledged: the first client received them.
  EXPECT_TRUE(eventually([&] {
    const auto figures = fed.server.figures();
    return figures.sentFrames >= 3 && figures.framesInFlight == 0;
  }));
  // Stopping the server is what ends the watcher's session, so it comes before the join. The
  // feeder runs on until fed is destroyed.
  fed.server.stop();
  watcher.join();
  EXPECT_EQ(first.end, SessionEnd::hostClosed) << first.message;
  EXPECT_GT(first.mediaPackets, 0);
}

TEST(ViewerSession, ConnectionRefusedIsAFailureWithAMessage) {
  uint16_t freePort;
  {
    // The server lives only for this block. Its port was just in use and has no listener once the
    // block ends, so the connection is refused.
    FedServer fed;
    freePort = fed.server.listeningPort();
  }
  ViewerOptions options;
  options.port = freePort;
  std::vector<std::unique_ptr<FrameSink>> none;
  std::ostringstream out;
  const auto result = runViewerSession(options, none, out);
  EXPECT_EQ(result.end, SessionEnd::failed);
  EXPECT_NE(result.message.find("cannot connect"), std::string::npos) << result.message;
}

TEST(ViewerSession, ControlAsksForQualityAndStopsFromAnotherThread) {
  // Atomic because the server's callback may write it on another thread while this one polls.
  std::atomic<int> asked{0};
  StreamServerOptions serverOptions;
  serverOptions.makeAdvertiser = nullptr;
  StreamServer server([&](StreamQuality q) { asked = rawValue(q); }, [](StreamServer::Status) {},
                      serverOptions);
  server.start("test", 0);
  ASSERT_TRUE(eventually([&] { return server.listeningPort() != 0; }));
  ViewerOptions options;
  options.port = server.listeningPort();
  SessionControl control;
  control.requestQuality(StreamQuality::detail);  // before the session: sent once admitted
  std::vector<std::unique_ptr<FrameSink>> none;
  std::ostringstream out;
  SessionResult result;
  std::thread session([&] { result = runOneSession(options, none, out, &control); });
  // Only EXPECT is used while the session thread runs: a failed ASSERT would return and destroy a
  // joinable thread, which terminates the program.
  EXPECT_TRUE(eventually([&] { return asked == 3; }));
  control.requestQuality(StreamQuality::ultra);  // while admitted: at once
  EXPECT_TRUE(eventually([&] { return asked == 4; }));
  control.stop();
  session.join();
  EXPECT_EQ(result.end, SessionEnd::finished);
  EXPECT_TRUE(result.admitted);
  // A stopped control ends later sessions before they connect.
  const auto again = runOneSession(options, none, out, &control);
  EXPECT_FALSE(again.admitted);
  EXPECT_EQ(again.message, "stopped");
  server.stop();
}

TEST(ViewerSession, AHostThatFallsSilentEndsTheSession) {
  // Accepts and then says nothing at all, as a host behind a pulled cable.
  asio::io_context context;
  // The acceptor listens from here on, so a client can connect even before accept() runs on its
  // thread.
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
  // Declared outside the thread so that the connection stays open until the test ends. Otherwise
  // the client would see a close instead of silence.
  asio::ip::tcp::socket silent(context);
  std::thread accepter([&] { acceptor.accept(silent); });
  ViewerOptions options;
  options.port = acceptor.local_endpoint().port();
  // Six ping intervals fit into the silence limit (0.3 / 0.05), so pings go unanswered well before
  // the session gives up.
  options.pingInterval = 0.05;
  options.silenceLimit = 0.3;
  std::vector<std::unique_ptr<FrameSink>> none;
  std::ostringstream out;
  const auto result = runViewerSession(options, none, out);
  accepter.join();
  EXPECT_EQ(result.end, SessionEnd::silent);
  EXPECT_EQ(result.message, "the host stopped answering");
  // The TCP connection was made, but no acceptance ever came, so the two flags differ.
  EXPECT_TRUE(result.connected);
  EXPECT_FALSE(result.admitted);
}
