// vorne-view: a client for a VORNE Monitor host. Finds the host by mDNS (or takes
// --host/--port), speaks the stream protocol as the tablet does and shows the stream in a
// window; or, without a window, prints what the host says and a line of figures every
// second, and records, remuxes or snapshots the H.264 stream.
#include <csignal>
#include <cstdint>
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
#include "platform/CommandLine.h"
#include "transport/Wire.h"

using namespace vorne;
using namespace vorne::view;

namespace {

#ifndef VORNE_VERSION
#define VORNE_VERSION "dev"
#endif

// Names here must match the comparisons in main(): an entry without a branch there would be
// accepted and then ignored.
const CommandLineOption kOptions[] = {
    {"window", 0, "", "show the window even with file outputs (fails without a display)"},
    {"no-window", 0, "", "never open a window: print status and figures lines only"},
    {"fullscreen", 0, "", "start in full screen"},
    {"screen", 0, "N", "the screen (0, 1, ...) for the window and full screen"},
    {"size", 0, "WxH", "the window's first size (default 1280x720)"},
    {"figures", 0, "", "show the figures overlay from the start"},
    {"latency", 0, "",
     "screen-to-client latency from the clock stamp of\n"
     "vorne-demo-editor --clock: in the figures (window: overlay row),\n"
     "median, p90 and p99 at the end"},
    {"latency-csv", 0, "FILE", "with --latency, one line per decoded picture (implies --latency)"},
    {"host", 0, "ADDRESS", "connect to this host instead of finding one by mDNS"},
    {"port", 0, "N", "TCP port (default " + std::to_string(Wire::port) + ")"},
    {"service", 0, "NAME", "with mDNS, the host's service name to pick (default: the first found)"},
    {"browse-timeout", 0, "S", "seconds to look for a host by mDNS (default 10)"},
    {"name", 0, "TEXT", "the device name sent in the hello (default vorne-view)"},
    {"timed", 0, "", "ask for timed video (presentation time with every frame)"},
    {"quality", 0, "N", "ask for quality level 1 (light) to 4 (ultra) once accepted"},
    {"record", 0, "FILE.h264", "write the stream as Annex B H.264 (ffprobe/ffplay read it)"},
    {"mp4", 0, "FILE.mp4", "write the stream into an MP4 file, without re-encoding"},
    {"snapshot", 0, "FILE.png", "decode, and write the newest picture as PNG at the end"},
    {"snapshot-every", 0, "S", "also write the snapshot every S seconds"},
    {"ages", 0, "FILE", "with --timed, write each frame's age in ms (same machine only)"},
    {"duration", 0, "S", "end after S seconds connected"},
    {"frames", 0, "N", "end after N media packets"},
    {"help", 'h', "", "print this help and exit"},
    {"version", 0, "", "print the version and exit"},
};

// Built on the first call and kept, so the returned reference stays valid.
const std::string& usageText() {
  static const std::string text =
      "Usage: vorne-view [OPTION]...\n"
      "Shows a VORNE Monitor host's stream in a window when a display is there (DISPLAY or\n"
      "WAYLAND_DISPLAY set) and no file output is asked for; otherwise runs without a window.\n"
      "In the window: F or double-click full screen, Esc leave it, Tab figures, 1-4 quality,\n"
      "Q quit. It reconnects by itself when the host goes away.\n"
      "\n"
      "Options:\n" +
      formatOptionHelp(kOptions) +
      "\n"
      "Numbers are decimal; seconds (S) may carry a fraction, e.g. 0.5.\n"
      "\n"
      "Exit status:\n"
      "  0 done, 1 the host closed the connection or stopped answering, 2 usage, 3 host busy,\n"
      "  4 no host / failed (the window reconnects instead, and exits 0 when closed)\n";
  return text;
}

// Does not return, which is what lets the callers read a parsed value right after their check.
[[noreturn]] void usageError(const std::string& message) {
  std::cerr << usageErrorText("vorne-view", message);
  std::exit(kUsageExitCode);
}

// `option` is the bare name, without dashes, and serves the message alone. Zero is accepted; what
// it means is up to the option.
double seconds(const std::string& option, const std::string& text) {
  const auto value = parseDecimalNumber(text, 0, 1e9);
  if (!value) usageError("--" + option + " needs seconds, a decimal number such as 2 or 0.5");
  return *value;
}

// Both bounds are inclusive. Callers pass bounds that fit the type they cast to, so their casts
// lose nothing.
uint64_t integer(const std::string& option, const std::string& text, uint64_t minimum,
                 uint64_t maximum) {
  const auto value = parseDecimalInteger(text, minimum, maximum);
  if (!value)
    usageError("--" + option + " needs a decimal number from " + std::to_string(minimum) + " to " +
               std::to_string(maximum));
  return *value;
}

}  // namespace

int main(int argc, char** argv) {
  // A host that closes the connection during a write then gives an error the session can report,
  // instead of ending the program.
  std::signal(SIGPIPE, SIG_IGN);
  ViewerOptions options;
  // Needed because options.host has a default address, so its value cannot tell whether the user
  // chose one.
  bool hostGiven = false;
  std::string serviceName, recordPath, mp4Path, snapshotPath, agesPath, latencyCsv;
  bool latency = false;
  double snapshotEvery = 0;
  double browseTimeout = 10;
  bool windowAsked = false, noWindow = false;
  WindowOptions window;
  std::string error;
  const auto parsed =
      parseCommandLine(kOptions, std::vector<std::string>(argv, argv + argc), &error);
  if (!parsed) usageError(error);
  // Handled in the order given, and a repeated option overwrites the earlier value. Rules between
  // options wait until after the loop, since they may come in either order.
  for (const GivenOption& given : parsed->options) {
    const std::string& option = given.name;
    const std::string value = given.value.value_or("");
    if (option == "host") {
      options.host = value;
      hostGiven = true;
    } else if (option == "port") {
      // Starts at 1, since port 0 cannot be connected to.
      options.port = static_cast<uint16_t>(integer(option, value, 1, 65535));
    } else if (option == "service") {
      serviceName = value;
    } else if (option == "browse-timeout") {
      browseTimeout = seconds(option, value);
    } else if (option == "name") {
      options.name = value;
    } else if (option == "timed") {
      options.timedVideo = true;
    } else if (option == "quality") {
      options.quality = streamQualityFromRaw(static_cast<uint8_t>(integer(option, value, 1, 4)));
    } else if (option == "record") {
      recordPath = value;
    } else if (option == "mp4") {
      mp4Path = value;
    } else if (option == "snapshot") {
      snapshotPath = value;
    } else if (option == "ages") {
      agesPath = value;
    } else if (option == "snapshot-every") {
      snapshotEvery = seconds(option, value);
    } else if (option == "duration") {
      options.duration = seconds(option, value);
    } else if (option == "frames") {
      // The upper bound keeps the unsigned result from turning negative in the cast. The session
      // checks the limit after counting a packet, so 0 ends it at the first one.
      options.frames = static_cast<int64_t>(integer(option, value, 0, INT64_MAX));
    } else if (option == "window") {
      windowAsked = true;
    } else if (option == "no-window") {
      noWindow = true;
    } else if (option == "fullscreen") {
      window.fullscreen = true;
    } else if (option == "screen") {
      window.screen = static_cast<int>(integer(option, value, 0, 64));
    } else if (option == "size") {
      const auto size = parseIntegerPair(value, 'x', 64, 16384);
      if (!size) usageError("--size takes WIDTHxHEIGHT, each 64 to 16384");
      window.width = static_cast<int>(size->first);
      window.height = static_cast<int>(size->second);
    } else if (option == "figures") {
      window.figures = true;
    } else if (option == "latency") {
      latency = true;
    } else if (option == "latency-csv") {
      latencyCsv = value;
      // The CSV alone is enough to switch the measurement on.
      latency = true;
    } else if (option == "help") {
      std::cout << usageText();
      return 0;
    } else if (option == "version") {
      std::cout << "vorne-view " << VORNE_VERSION << std::endl;
      return 0;
    }
  }

  if (windowAsked && noWindow) usageError("--window and --no-window exclude each other");
  // The latency CSV is not counted here, so --latency-csv by itself still opens the window.
  const bool fileOutput =
      !recordPath.empty() || !mp4Path.empty() || !snapshotPath.empty() || !agesPath.empty();
  const bool haveDisplay = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  // --window wins over file outputs and a missing display. With DISPLAY set, no options at all
  // give the window, "--record a.h264" gives none, and adding --window brings it back.
  const bool useWindow = windowAsked || (!noWindow && !fileOutput && haveDisplay);
  // Judged by the outcome, not by the flags: "--fullscreen --record a.h264" is refused because the
  // file output has ruled the window out.
  if (!useWindow && (window.fullscreen || window.figures))
    usageError("--fullscreen and --figures need the window");
  window.latencySeam = latency;

  // With a window the search is left to the monitor loop, which gets the service name and the
  // timeout further down.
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
    // Address and port are taken together from the host that was found, so in a run without a
    // window --port matters only along with --host.
    options.host = found->address;
    options.port = found->port;
  }

  // The order of insertion is the order in which a session calls the sinks.
  std::vector<std::unique_ptr<FrameSink>> sinks;
  // Stays null without --latency, and the window sink is then given that null.
  std::unique_ptr<LatencyMeter> latencyMeter;
  if (latency) {
    std::string error;
    // An empty latencyCsv means --latency was given without a file.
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
  // This and the blocks below follow one pattern: a sink that cannot be made ends the program with
  // status 4 before a session starts.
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
    // Untimed packets reach the sinks without a presentation time, so there would be no age to
    // write.
    if (!options.timedVideo) usageError("--ages needs --timed");
    std::string error;
    auto ages = makeFrameAgeSink(agesPath, &error);
    if (!ages) {
      std::cerr << "vorne-view: " << error << std::endl;
      return 4;
    }
    sinks.push_back(std::move(ages));
  }
  // An interval of 0 passes this check and counts as not given.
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
    // Put in front, so that a picture goes to the window before the recorders and other sinks
    // handle it.
    sinks.insert(sinks.begin(), std::move(windowSink));
    MonitorLoopOptions loop;
    // Taken after timedVideo has been switched on above; the other way round, the loop's sessions
    // would start without it.
    loop.session = options;
    loop.hostGiven = hostGiven;
    loop.serviceName = serviceName;
    // A timeout of 0 becomes the default of 10 s here.
    loop.browseTimeout = browseTimeout > 0 ? browseTimeout : 10;
    window.title = "vorne-view";
    // One output for the window's thread and one for the network thread, so the two do not share a
    // stream object.
    LineOutput windowOut, networkOut;
    // Blocks until the window is closed or the feed ends. The network thread is joined before this
    // returns, so the lambda may capture these locals by reference.
    const bool opened = runMonitorWindow(
        window, feed, windowOut,
        [&] {
          const auto totals = runMonitorLoop(loop, feed, sinks, networkOut);
          // Done once, after the loop has returned and not after a single session, so files stay
          // open across reconnects. Problems appear as warnings ahead of the closing figures.
          finishSinks(sinks, networkOut);
          if (latencyMeter) {
            // The summary is printed before finish(), so it appears even if finishing the meter
            // reports a problem.
            networkOut << formatSummary(latencyMeter->summary()) << std::endl;
            if (auto problem = latencyMeter->finish())
              networkOut << "warning " << *problem << std::endl;
          }
          networkOut << "end packets=" << totals.mediaPackets << " keyframes=" << totals.keyframes
                     << " bytes=" << totals.mediaBytes << std::endl;
        },
        &error);
    // The network function was not run in this case, so no session was made and no closing figures
    // were printed.
    if (!opened) {
      std::cerr << "vorne-view: " << error << " (--no-window runs without one)" << std::endl;
      return 4;
    }
    // How the last session ended does not matter here: closing the window is a normal exit.
    return 0;
  }

  // Finishes the sinks itself before returning, so their warnings come before the line with the
  // totals and they must not be finished again here.
  const auto result = runViewerSession(options, sinks, std::cout);
  std::cout << "end packets=" << result.mediaPackets << " keyframes=" << result.keyframes
            << " bytes=" << result.mediaBytes << std::endl;
  // Turns the way the session ended into the exit status listed in the usage text. A normal end
  // goes to stdout, the others to stderr, so scripts can tell them apart by stream as well. A new
  // SessionEnd value needs a case here, or it exits with 4 and no message.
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
  // Reached only for a value outside the cases above.
  return 4;
}
