// vorne-view: a client for a VORNE Monitor host. Finds the host by mDNS (or takes
// --host/--port), speaks the stream protocol as the tablet does and shows the stream in a
// window; or, without a window, prints what the host says and a line of figures every
// second, and records, remuxes or snapshots the H.264 stream.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "DecodingSinks.h"
#include "FrameSink.h"
#include "HostBrowser.h"
#include "LatencyMeter.h"
#include "LineOutput.h"
#include "MonitorFeed.h"
#include "MonitorLoop.h"
#include "MonitorWindow.h"
#include "ViewerSession.h"
#include "transport/Wire.h"

using namespace vorne;
using namespace vorne::view;

namespace {

#ifndef VORNE_VERSION
#define VORNE_VERSION "dev"
#endif

constexpr const char* kUsage = R"(usage: vorne-view [options]
Shows a VORNE Monitor host's stream in a window when a display is there (DISPLAY or
WAYLAND_DISPLAY set) and no file output is asked for; otherwise runs without a window.
In the window: F or double-click full screen, Esc leave it, Tab figures, 1-4 quality,
Q quit. It reconnects by itself when the host goes away.
  --window             show the window even with file outputs (fails without a display)
  --no-window          never open a window: print status and figures lines only
  --fullscreen         start in full screen
  --screen N           the screen (0, 1, ...) for the window and full screen
  --size WxH           the window's first size (default 1280x720)
  --figures            show the figures overlay from the start
  --latency            screen-to-client latency from the clock stamp of
                       vorne-demo-editor --clock: in the figures (window: overlay row),
                       median, p90 and p99 at the end
  --latency-csv FILE   with --latency, one line per decoded picture (implies --latency)
  --host ADDRESS       connect to this host instead of finding one by mDNS
  --port N             TCP port (default {port})
  --service NAME       with mDNS, the host's service name to pick (default: the first found)
  --browse-timeout S   seconds to look for a host by mDNS (default 10)
  --name TEXT          the device name sent in the hello (default vorne-view)
  --timed              ask for timed video (presentation time with every frame)
  --quality N          ask for quality level 1 (light) to 4 (ultra) once accepted
  --record FILE.h264   write the stream as Annex B H.264 (ffprobe/ffplay read it)
  --mp4 FILE.mp4       write the stream into an MP4 file, without re-encoding
  --snapshot FILE.png  decode, and write the newest picture as PNG at the end
  --snapshot-every S   also write the snapshot every S seconds
  --ages FILE          with --timed, write each frame's age in ms (same machine only)
  --duration S         end after S seconds connected
  --frames N           end after N media packets
  --help, --version
exit status: 0 done, 1 the host closed the connection or stopped answering, 2 usage, 3 host busy, 4 no host / failed
(the window reconnects instead, and exits 0 when closed)
)";

// kUsage with the wire's default port in place of "{port}".
const std::string& usageText() {
  static const std::string text = [] {
    std::string t = kUsage;
    const std::string mark = "{port}";
    t.replace(t.find(mark), mark.size(), std::to_string(Wire::port));
    return t;
  }();
  return text;
}

[[noreturn]] void usageError(const std::string& message) {
  std::cerr << "vorne-view: " << message << "\n" << usageText();
  std::exit(2);
}

double number(const std::string& option, const char* text) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (!text[0] || *end || value < 0) usageError(option + " needs a non-negative number");
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ViewerOptions options;
  bool hostGiven = false;
  std::string serviceName, recordPath, mp4Path, snapshotPath, agesPath, latencyCsv;
  bool latency = false;
  double snapshotEvery = 0;
  double browseTimeout = 10;
  bool windowAsked = false, noWindow = false;
  WindowOptions window;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--host") {
      options.host = value();
      hostGiven = true;
    } else if (arg == "--port") {
      const double port = number(arg, value());
      if (port < 1 || port > 65535 || port != static_cast<int>(port)) usageError("bad --port");
      options.port = static_cast<uint16_t>(port);
    } else if (arg == "--service") {
      serviceName = value();
    } else if (arg == "--browse-timeout") {
      browseTimeout = number(arg, value());
    } else if (arg == "--name") {
      options.name = value();
    } else if (arg == "--timed") {
      options.timedVideo = true;
    } else if (arg == "--quality") {
      const double level = number(arg, value());
      const auto quality = level == static_cast<int>(level)
                               ? streamQualityFromRaw(static_cast<uint8_t>(level))
                               : std::nullopt;
      if (!quality || level > 4) usageError("--quality takes 1 to 4");
      options.quality = quality;
    } else if (arg == "--record") {
      recordPath = value();
    } else if (arg == "--mp4") {
      mp4Path = value();
    } else if (arg == "--snapshot") {
      snapshotPath = value();
    } else if (arg == "--ages") {
      agesPath = value();
    } else if (arg == "--snapshot-every") {
      snapshotEvery = number(arg, value());
    } else if (arg == "--duration") {
      options.duration = number(arg, value());
    } else if (arg == "--frames") {
      options.frames = static_cast<int64_t>(number(arg, value()));
    } else if (arg == "--window") {
      windowAsked = true;
    } else if (arg == "--no-window") {
      noWindow = true;
    } else if (arg == "--fullscreen") {
      window.fullscreen = true;
    } else if (arg == "--screen") {
      const double screen = number(arg, value());
      if (screen != static_cast<int>(screen) || screen > 64) usageError("bad --screen");
      window.screen = static_cast<int>(screen);
    } else if (arg == "--size") {
      int w = 0, h = 0;
      char tail = 0;
      if (std::sscanf(value(), "%dx%d%c", &w, &h, &tail) != 2 || w < 64 || h < 64 || w > 16384 ||
          h > 16384)
        usageError("--size takes WIDTHxHEIGHT, each 64 to 16384");
      window.width = w;
      window.height = h;
    } else if (arg == "--figures") {
      window.figures = true;
    } else if (arg == "--latency") {
      latency = true;
    } else if (arg == "--latency-csv") {
      latencyCsv = value();
      latency = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << usageText();
      return 0;
    } else if (arg == "--version") {
      std::cout << "vorne-view " << VORNE_VERSION << std::endl;
      return 0;
    } else {
      usageError("unknown option " + arg);
    }
  }

  if (windowAsked && noWindow) usageError("--window and --no-window exclude each other");
  const bool fileOutput =
      !recordPath.empty() || !mp4Path.empty() || !snapshotPath.empty() || !agesPath.empty();
  const auto isSet = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  };
  const bool haveDisplay = isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
  const bool useWindow = windowAsked || (!noWindow && !fileOutput && haveDisplay);
  if (windowAsked && !haveDisplay) {
    std::cerr << "vorne-view: --window needs a display, and neither DISPLAY nor WAYLAND_DISPLAY "
                 "is set (--no-window runs without one)"
              << std::endl;
    return 4;
  }
  if (!useWindow && (window.fullscreen || window.figures))
    usageError("--fullscreen and --figures need the window");
  window.latencySeam = latency;

  if (!useWindow && !hostGiven) {
    std::string error;
    std::cout << "browsing for " << Wire::serviceType << " ..." << std::endl;
    const auto found = browseForHost(browseTimeout, serviceName, &error);
    if (!found) {
      std::cerr << "vorne-view: " << error << std::endl;
      return 4;
    }
    std::cout << "found \"" << found->name << "\" at " << found->address << " port " << found->port
              << std::endl;
    options.host = found->address;
    options.port = found->port;
  }

  std::vector<std::unique_ptr<FrameSink>> sinks;
  std::unique_ptr<LatencyMeter> latencyMeter;
  if (latency) {
    std::string error;
    latencyMeter = LatencyMeter::create(latencyCsv, &error);
    if (!latencyMeter) {
      std::cerr << "vorne-view: " << error << std::endl;
      return 4;
    }
    // The window measures the pictures it decodes anyway.
    if (!useWindow) {
      auto sink = makeLatencySink(*latencyMeter, std::cout, &error);
      if (!sink) {
        std::cerr << "vorne-view: " << error << std::endl;
        return 4;
      }
      sinks.push_back(std::move(sink));
    }
  }
  if (!recordPath.empty()) {
    std::string error;
    auto recorder = makeAnnexBRecorder(recordPath, &error);
    if (!recorder) {
      std::cerr << "vorne-view: " << error << std::endl;
      return 4;
    }
    sinks.push_back(std::move(recorder));
  }
  if (!mp4Path.empty()) {
    std::string error;
    auto mp4 = makeMp4Sink(mp4Path, &error);
    if (!mp4) {
      std::cerr << "vorne-view: " << error << std::endl;
      return 4;
    }
    sinks.push_back(std::move(mp4));
  }
  if (!agesPath.empty()) {
    if (!options.timedVideo) usageError("--ages needs --timed");
    std::string error;
    auto ages = makeFrameAgeSink(agesPath, &error);
    if (!ages) {
      std::cerr << "vorne-view: " << error << std::endl;
      return 4;
    }
    sinks.push_back(std::move(ages));
  }
  if (snapshotEvery > 0 && snapshotPath.empty()) usageError("--snapshot-every needs --snapshot");
  if (!snapshotPath.empty()) {
    std::string error;
    auto snapshot = makeSnapshotSink(snapshotPath, snapshotEvery, &error);
    if (!snapshot) {
      std::cerr << "vorne-view: " << error << std::endl;
      return 4;
    }
    sinks.push_back(std::move(snapshot));
  }

  if (useWindow) {
    // Timed video gives the overlay its frame age; the host accepts either.
    options.timedVideo = true;
    MonitorFeed feed;
    std::string error;
    auto windowSink = makeWindowSink(feed, &error, latencyMeter.get());
    if (!windowSink) {
      std::cerr << "vorne-view: " << error << std::endl;
      return 4;
    }
    sinks.insert(sinks.begin(), std::move(windowSink));
    MonitorLoopOptions loop;
    loop.session = options;
    loop.hostGiven = hostGiven;
    loop.serviceName = serviceName;
    loop.browseTimeout = browseTimeout > 0 ? browseTimeout : 10;
    window.title = "vorne-view";
    LineOutput windowOut, networkOut;
    const bool opened = runMonitorWindow(
        window, feed, windowOut,
        [&] {
          const auto totals = runMonitorLoop(loop, feed, sinks, networkOut);
          finishSinks(sinks, networkOut);
          if (latencyMeter) {
            networkOut << formatSummary(latencyMeter->summary()) << std::endl;
            if (auto problem = latencyMeter->finish())
              networkOut << "warning " << *problem << std::endl;
          }
          networkOut << "end packets=" << totals.mediaPackets << " keyframes=" << totals.keyframes
                     << " bytes=" << totals.mediaBytes << std::endl;
        },
        &error);
    if (!opened) {
      std::cerr << "vorne-view: " << error << " (--no-window runs without one)" << std::endl;
      return 4;
    }
    return 0;
  }

  const auto result = runViewerSession(options, sinks, std::cout);
  std::cout << "end packets=" << result.mediaPackets << " keyframes=" << result.keyframes
            << " bytes=" << result.mediaBytes << std::endl;
  switch (result.end) {
    case SessionEnd::finished:
      std::cout << "vorne-view: " << result.message << std::endl;
      return 0;
    case SessionEnd::hostClosed:
    case SessionEnd::silent:
      std::cerr << "vorne-view: " << result.message << std::endl;
      return 1;
    case SessionEnd::busy:
      std::cerr << "vorne-view: " << result.message << std::endl;
      return 3;
    case SessionEnd::failed:
      std::cerr << "vorne-view: " << result.message << std::endl;
      return 4;
  }
  return 4;
}
