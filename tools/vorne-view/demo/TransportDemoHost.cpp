// vorne-transport-demo: a demo peer, not the product. Serves a looping H.264 clip (an
// Annex B file, e.g. from ffmpeg's testsrc2) through the real StreamServer, paced at 30
// frames a second and held by canEncodeFrame exactly as the capture is, so a client sees
// the real admission, status, flow control and mDNS advertisement.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "encoding/H264Bitstream.h"
#include "platform/Clock.h"
#include "platform/CommandLine.h"
#include "platform/SystemServices.h"
#include "transport/StreamServer.h"

using namespace vorne;

#ifndef VORNE_VERSION
#define VORNE_VERSION "dev"
#endif

namespace {

// Set by the signal handler and by the server's failure status, read by the send loop.
std::atomic<bool> stopRequested{false};

// Only stores the flag. The loop notices it at its next check and leaves normally, so
// server.stop() still runs.
void requestStop(int) { stopRequested = true; }

// Names here must match the comparisons in main(): an entry without a branch there would be
// accepted and ignored.
const CommandLineOption kOptions[] = {
    {"clip", 0, "FILE.h264", "the Annex B H.264 clip to serve (required)"},
    {"size", 0, "WxH", "the clip's picture size (required)"},
    {"port", 0, "N", "TCP port, 0 for any free port (default 54580)"},
    {"name", 0, "TEXT", "the advertised name (default: the computer's name)"},
    {"duration", 0, "S", "end after S seconds (default: run until SIGINT)"},
    {"help", 'h', "", "print this help and exit"},
    {"version", 0, "", "print the version and exit"},
};

std::string usageText() {
  return "Usage: vorne-transport-demo --clip FILE.h264 --size WxH [OPTION]...\n"
         "Serves an Annex B H.264 clip in a loop at 30 frames a second through the stream\n"
         "server, advertised by mDNS, to one vorne-view or tablet client. A demo peer, not\n"
         "the host.\n\nOptions:\n" +
         formatOptionHelp(kOptions);
}

[[noreturn]] void usage(const std::string& message) {
  std::cerr << usageErrorText("vorne-transport-demo", message);
  std::exit(kUsageExitCode);
}

}  // namespace

int main(int argc, char** argv) {
  std::string clipPath, name = readLocalizedHostName();
  int width = 0, height = 0;
  uint16_t port = Wire::port;
  double duration = 0;
  std::string error;
  const auto parsed =
      parseCommandLine(kOptions, std::vector<std::string>(argv, argv + argc), &error);
  if (!parsed) usage(error);
  for (const GivenOption& given : parsed->options) {
    // Options are handled in the order given: "--port x --help" reports the bad port, while
    // "--help --port x" prints the help.
    const std::string value = given.value.value_or("");
    if (given.name == "help") {
      std::cout << usageText();
      return 0;
    } else if (given.name == "version") {
      std::cout << "vorne-transport-demo " << VORNE_VERSION << std::endl;
      return 0;
    } else if (given.name == "clip") {
      clipPath = value;
    } else if (given.name == "size") {
      const auto size = parseIntegerPair(value, 'x', 16, 16384);
      if (!size) usage("--size takes WIDTHxHEIGHT, each 16 to 16384");
      width = static_cast<int>(size->first);
      height = static_cast<int>(size->second);
    } else if (given.name == "port") {
      // 0 is allowed, unlike in the viewer: a server can let the system choose a port, a client
      // cannot connect to one.
      const auto number = parseDecimalInteger(value, 0, 65535);
      if (!number) usage("--port needs a decimal number from 0 to 65535");
      port = static_cast<uint16_t>(*number);
    } else if (given.name == "name") {
      name = value;
    } else if (given.name == "duration") {
      const auto seconds = parseDecimalNumber(value, 0, 1e9);
      if (!seconds) usage("--duration needs seconds, a decimal number such as 2 or 0.5");
      duration = *seconds;
    }
  }
  // A given width is at least 16, so 0 can only mean that --size was missing.
  if (clipPath.empty() || !width) usage("--clip and --size are required");

  std::ifstream file(clipPath, std::ios::binary);
  if (!file) usage("cannot read " + clipPath);
  const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
  const auto clip = h264::accessUnitsFromAnnexB(stream);
  // The first unit must be a keyframe for a decoder to start. It also guarantees that the search
  // for a keyframe in the loop below finds one and ends.
  if (clip.empty() || !clip.front().key) usage(clipPath + " has no H.264 keyframe at its start");
  std::cout << "demo host: " << clip.size() << " access units from " << clipPath << std::endl;

  std::signal(SIGINT, requestStop);
  std::signal(SIGTERM, requestStop);
  // Writing to a connection the client has closed then returns an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  // Guards quality and qualityChanged together, so the loop cannot see a new level without its
  // flag.
  std::mutex mutex;
  StreamQuality quality = StreamQuality::balanced;
  bool qualityChanged = false;
  // Read and cleared in one step by exchange() in the loop, so an arrival leads to one note and
  // one that comes in just afterwards is kept for the next round.
  std::atomic<bool> clientArrived{false};
  // The callbacks capture these locals by reference; they are declared before the server and so
  // outlive it.
  StreamServer server(
      [&](StreamQuality q) {
        std::lock_guard lock(mutex);
        quality = q;
        qualityChanged = true;
        std::cout << "demo host: client asked for quality " << int(rawValue(q)) << std::endl;
      },
      [&](StreamServer::Status status) {
        switch (status.kind) {
          case StreamServer::Status::Kind::waiting:
            std::cout << "demo host: waiting for a client" << std::endl;
            break;
          case StreamServer::Status::Kind::connected:
            std::cout << "demo host: connected to " << status.text << std::endl;
            clientArrived = true;
            break;
          case StreamServer::Status::Kind::failed:
            std::cout << "demo host: failed: " << status.text << std::endl;
            // A failed server ends the loop just as a signal does.
            stopRequested = true;
            break;
        }
      });
  server.start(name, port);
  // The same id goes to beginSource() and with the frames in send(), which ties them to this
  // source.
  const Uuid generation = Uuid::random();
  server.beginSource(generation, std::nullopt);

  // The capture's 30 Hz tick: ask, then hand over the next access unit of the clip.
  const auto period = std::chrono::nanoseconds(33'333'333);
  // Ticks are counted from fixed points, not from the end of the last send: if the work takes 10
  // ms, the sleep is about 23 ms and the rate holds. After a delay the sleeps return at once until
  // the schedule is caught up.
  auto next = std::chrono::steady_clock::now();
  // 0 stands for no end, which is also what --duration 0 gives.
  const double endAt = duration > 0 ? systemUptime() + duration : 0;
  std::size_t position = 0;
  while (!stopRequested && (endAt == 0 || systemUptime() < endAt)) {
    next += period;
    std::this_thread::sleep_until(next);
    if (!server.canEncodeFrame()) continue;  // the clip waits, as an encoder would not run
    StreamQuality level;
    {
      std::lock_guard lock(mutex);
      // Copied out so that the lock is not held while the frame is built and sent.
      level = quality;
      // A new level means a new encoder, which starts with a keyframe.
      if (qualityChanged) {
        while (!clip[position].key) position = (position + 1) % clip.size();
        // Cleared only on a tick that sends, so a request made while the clip is held stays
        // pending. With keyframes at 0 and 60 of 120 units, a request at position 75 has wrapped
        // to 0 by now; one at 60 has not moved.
        qualityChanged = false;
      }
    }
    EncodedFrame frame;
    frame.quality = level;
    frame.width = width;
    frame.height = height;
    frame.key = clip[position].key;
    frame.data = clip[position].data;
    // The time of sending, not a time from the clip, so it keeps rising when the clip starts over.
    // A viewer on the same machine can subtract it from its own uptime to get the frame's age.
    frame.presentationTime = systemUptime();
    server.send(std::move(frame), generation);
    // Wraps to the first unit, a keyframe, so the jump back needs nothing from the pictures before
    // it.
    position = (position + 1) % clip.size();
    // The note follows the first keyframe of the source, as the host model's notes do.
    if (clientArrived.exchange(false)) server.updateSourceMessage("传输演示 · 测试图案");
  }
  server.stop();
  std::cout << "demo host: stopped" << std::endl;
  return 0;
}
