/*
 * Runs the host without a tray: it parses the command line, builds one of two hosts and drives it
 * on a main queue that occupies the calling thread. ModelHost wraps the full host model and takes
 * commands from standard input, whereas HeadlessSession captures one fixed source and binds it to
 * a stream server itself. Work from other threads is posted to the main queue, so the hosts' state
 * needs no locks. Lifecycle turns signals and the quit command into one orderly stop with a
 * deadline. The queue must outlive the objects that hold references to it.
 */
#include "app/HeadlessHost.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <variant>

#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "app/tray/TrayCommandLine.h"
#include "capture/Capture.h"
#include "model/HostModel.h"
#include "model/HostTexts.h"
#include "model/SourceBinding.h"
#include "platform/ChildProcess.h"
#include "platform/Clock.h"
#include "platform/Diagnostics.h"
#include "platform/Dispatch.h"
#include "platform/PlatformFactory.h"
#include "platform/SystemServices.h"
#include "platform/Uuid.h"
#include "transport/ServiceAdvertiser.h"
#include "transport/StreamServer.h"
#include "web/WebViewerService.h"

#ifndef VORNE_VERSION
#define VORNE_VERSION "开发版"
#endif

namespace vorne {
namespace {

constexpr double kServerRetryDelay = 2.0;  // seconds, the model's retry delay

Pacing capturePacing(HeadlessOptions::Pacing pacing) {
  return pacing == HeadlessOptions::Pacing::content ? Pacing::content : Pacing::tick;
}

// The model's half of a headless run; everything here lives on the main queue.
class HeadlessSession : public std::enable_shared_from_this<HeadlessSession> {
 public:
  // Only stores its arguments: weak_from_this works only once a shared_ptr owns the session, so
  // the real start waits for begin.
  HeadlessSession(DispatchQueue& main, HeadlessOptions options, Platform platform)
      : main_(main), options_(std::move(options)), platform_(std::move(platform)) {}

  // The test pattern goes straight to startCapture; a window must first be found in the list of
  // shareable content, which arrives through a callback.
  void begin() {
    writeDiagnosticLine(std::string("VORNE_BACKGROUND started version=") + VORNE_VERSION);
    writeDiagnosticLine(pacingLine(capturePacing(options_.pacing)));
    startedAt_ = systemUptime();
    if (options_.source == HeadlessOptions::Source::testPattern) {
      startCapture(MonitorSource{"pattern", "测试图案", MonitorSource::Input::pattern(),
                                 MonitorEditor::resolve});
      return;
    }
    if (!platform_.screenCapture) return finish(1, "no screen-capture service");
    platform_.screenCapture->getShareableContent(
        [weak = weak_from_this(), &main = main_](std::optional<ShareableContent> content,
                                                 std::optional<PlatformError> error) {
          // The answer is handed to the main queue before the session is touched, and the weak
          // pointer lets a session that has ended ignore it.
          main.async([weak, content = std::move(content), error = std::move(error)] {
            auto self = weak.lock();
            if (!self) return;
            if (!content) return self->finish(1, error ? error->description : "no content");
            for (const auto& window : content->windows) {
              if (window->windowID == self->options_.windowID) {
                return self->startCapture(MonitorSource{
                    "window-" + std::to_string(window->windowID), window->title.value_or(""),
                    MonitorSource::Input::window(window), MonitorEditor::jianying});
              }
            }
            self->finish(
                1, "window " + self->options_.windowText + " is not among the capturable windows");
          });
        });
  }

  // May be called again while a stop is under way. The newest callback replaces the earlier one,
  // but the first exit code stays: after finish(1), a signal's shutdown(0) still ends with 1.
  void shutdown(int code, std::function<void()> done) {
    done_ = std::move(done);
    if (shuttingDown_) return;
    shuttingDown_ = true;
    // The server goes first, so no viewer is served from a capture that is stopping.
    server_.reset();
    exitCode_ = code;
    // Without a capture there is nothing to wait for and the callback runs at once, inside this
    // call.
    if (!capture_) return done_();
    capture_->stop([weak = weak_from_this(), &main = main_](std::optional<PlatformError>) {
      main.async([weak] {
        if (auto self = weak.lock()) self->done_();
      });
    });
  }

  int exitCode() const { return exitCode_; }

  // A browser viewer joins the server's admission; dropped while there is no server.
  void adoptClient(std::unique_ptr<PeerTransport> transport) {
    if (server_ && !shuttingDown_) server_->adopt(std::move(transport));
  }

 private:
  void status(const std::string& text) { writeStatusLine("status: " + text); }

  // Ends the run from within, for a source that cannot be found or captured. It stops the queue
  // directly and does not pass through Lifecycle, so no deadline applies.
  void finish(int code, const std::string& why) {
    writeStatusLine("vorne-monitor: " + why);
    shutdown(code, [&main = main_] { main.stop(); });
  }

  // Creates the capture, installs its callbacks and only then starts it, so that an early frame or
  // error finds its handler in place.
  void startCapture(MonitorSource source) {
    writeDiagnosticLine("VORNE_SWITCH editor=none stage=source ms=" + elapsedMilliseconds());
    // Names this capture; the callbacks below carry a copy and are dropped when it no longer
    // matches.
    generation_ = Uuid::random();
    const Uuid generation = generation_;
    Capture::Options captureOptions;
    captureOptions.pacing = capturePacing(options_.pacing);
    capture_ = Capture::create(platform_.screenCapture, std::move(captureOptions));
    std::weak_ptr<HeadlessSession> weak = weak_from_this();
    // Wraps a callback's work so that it runs on the main queue, and only if the session still
    // exists, is not shutting down and still uses this capture. The checks run when the work is
    // executed, not when it is posted, because the state may change in between.
    auto onMain = [weak, &main = main_, generation](auto work) {
      main.async([weak, generation, work = std::move(work)]() mutable {
        auto self = weak.lock();
        if (self && !self->shuttingDown_ && self->generation_ == generation) work(*self);
      });
    };
    // A frame may arrive before or after the start callback, so both end in bindIfReady and
    // whichever comes last does the binding.
    capture_->onFrameAvailable = [onMain] {
      onMain([](HeadlessSession& self) {
        writeDiagnosticLine("VORNE_SWITCH editor=none stage=first-capture ms=" +
                            self.elapsedMilliseconds());
        self.hasFrame_ = true;
        self.bindIfReady();
      });
    };
    capture_->onError = [onMain](PlatformError error) {
      onMain([error](HeadlessSession& self) { self.finish(1, "capture: " + error.description); });
    };
    status("正在准备监看");
    capture_->start(std::move(source), [onMain](std::optional<PlatformError> error) {
      onMain([error](HeadlessSession& self) {
        if (error) return self.finish(1, "capture: " + error->description);
        // Set only on success; a failed start has already gone to finish, and nothing is bound.
        self.captureStarted_ = true;
        // The test pattern has no captured pictures to wait for.
        if (self.options_.source == HeadlessOptions::Source::testPattern) self.hasFrame_ = true;
        self.bindIfReady();
      });
    });
  }

  // The single gate to streaming. It can be called at any moment and does nothing until the
  // capture has started and a frame exists, and nothing again once bound.
  void bindIfReady() {
    if (shuttingDown_ || !captureStarted_ || !hasFrame_ || !capture_ || bound_) return;
    // The server is created here, not in begin, so no port is opened for a source that never
    // delivers a picture. After retryServer has dropped the server, this line makes the new one.
    if (!server_) startServer();
    bound_ = true;
    bindCaptureToServer(*capture_, server_, generation_, "等待监看画面", quality_,
                        connectedDevice_.has_value());
    // Ready only once listening: the server says so itself (waiting) when it gets there.
    if (connectedDevice_) {
      status(std::string(texts::monitoringPrefix) + *connectedDevice_);
    } else if (listening_) {
      status(readyText());
    }
    writeDiagnosticLine(
        std::string("VORNE_AUTO bound editor=none preview=false connectionPreserved=") +
        (connectedDevice_ ? "true" : "false"));
  }

  // Gives the server a fresh identity and routes its callbacks through the main queue, with the
  // same kind of check that startCapture uses for its generation.
  void startServer() {
    quality_ = StreamQuality::balanced;
    const Uuid serverID = Uuid::random();
    serverID_ = serverID;
    std::weak_ptr<HeadlessSession> weak = weak_from_this();
    auto onMain = [weak, &main = main_, serverID](auto work) {
      main.async([weak, serverID, work = std::move(work)]() mutable {
        auto self = weak.lock();
        if (self && !self->shuttingDown_ && self->serverID_ == serverID) work(*self);
      });
    };
    StreamServerOptions serverOptions;
    serverOptions.makeAdvertiser = [onMain] {
      auto advertiser = makeAvahiAdvertiser();
      // The handler is attached before the advertiser is returned to the server, so the first
      // report of availability is not missed.
      advertiser->setOnAvailability([onMain](bool available) {
        onMain([available](HeadlessSession& self) { self.discoveryChanged(available); });
      });
      return advertiser;
    };
    // Discovery counts as working until the advertiser reports otherwise, which makes the first
    // ready text the plain one.
    discoveryAvailable_ = true;
    server_ = std::make_shared<StreamServer>(
        [onMain](StreamQuality quality) {
          onMain([quality](HeadlessSession& self) {
            self.quality_ = quality;
            if (self.capture_) self.capture_->setQuality(quality);
          });
        },
        [onMain](StreamServer::Status s) {
          onMain([s](HeadlessSession& self) { self.serverStatus(s); });
        },
        serverOptions);
    server_->start(options_.name.value_or(readLocalizedHostName()), options_.port);
  }

  // Keeps listening_ and connectedDevice_ in step with the server and switches the capture's
  // streaming with them. Both the connected and the waiting state prove that the server listens.
  void serverStatus(const StreamServer::Status& s) {
    switch (s.kind) {
      case StreamServer::Status::Kind::connected:
        listening_ = true;
        connectedDevice_ = s.text;
        status("正在监看 · " + s.text);
        if (capture_ && bound_) capture_->setStreaming(true, true);
        break;
      case StreamServer::Status::Kind::waiting:
        listening_ = true;
        connectedDevice_.reset();
        // With no viewer left, the capture is told to stop streaming; it is not stopped, so the
        // next viewer needs no new start.
        if (capture_) capture_->setStreaming(false, false);
        status(readyText());
        break;
      case StreamServer::Status::Kind::failed:
        retryServer(s.text);
        break;
    }
  }

  // With discovery down, a viewer cannot find the host by itself, so the text is built from the
  // local addresses and the port instead.
  std::string readyText() const {
    if (discoveryAvailable_) return std::string(texts::readyWaitingForClient);
    return texts::readyWithoutDiscoveryText(localNetworkAddresses(),
                                            server_ ? server_->listeningPort() : options_.port);
  }
  void discoveryChanged(bool available) {
    // Repeated reports of the same state would otherwise print the same status line again.
    if (available == discoveryAvailable_) return;
    discoveryAvailable_ = available;
    // Rewrites the line only while waiting for a viewer: a connected device's status must not be
    // replaced, and before the server listens the ready text would be premature.
    if (listening_ && !connectedDevice_ && bound_) status(readyText());
  }

  // As the model does in the other modes: say why, drop the server and try again 2 s later,
  // so a port that becomes free is taken without a restart.
  void retryServer(const std::string& why) {
    status(std::string(texts::serverRetryPrefix) + why);
    server_.reset();
    // A new identity makes callbacks still queued from the dropped server fail their check, so a
    // late status cannot mark the session as listening or connected.
    serverID_ = Uuid::random();
    // Clearing this lets bindIfReady pass again. captureStarted_ and hasFrame_ stay set, so the
    // new attempt does not wait for another frame.
    bound_ = false;
    listening_ = false;
    connectedDevice_.reset();
    if (capture_) capture_->setStreaming(false, false);
    // The capture keeps running during the pause; the weak pointer and the shutdown flag turn the
    // timer into a no-op if the session ends first.
    main_.asyncAfter(kServerRetryDelay, [weak = weak_from_this()] {
      if (auto self = weak.lock(); self && !self->shuttingDown_) self->bindIfReady();
    });
  }

  std::string elapsedMilliseconds() const {
    // The cast drops the fraction: 1.2349 s prints as 1234.
    return std::to_string(static_cast<int64_t>((systemUptime() - startedAt_) * 1000));
  }

  DispatchQueue& main_;
  HeadlessOptions options_;
  Platform platform_;
  double startedAt_ = 0;
  // Set once and never cleared; the queued callbacks check it before they act.
  bool shuttingDown_ = false;
  int exitCode_ = 0;
  std::function<void()> done_ = [] {};
  // Identity of the current capture, compared by the callbacks made in startCapture; serverID_
  // does the same for the server.
  Uuid generation_;
  Uuid serverID_;
  std::shared_ptr<Capture> capture_;
  std::shared_ptr<StreamServer> server_;
  bool captureStarted_ = false;
  bool hasFrame_ = false;
  // True while the capture feeds the present server; only retryServer clears it.
  bool bound_ = false;
  bool listening_ = false;
  bool discoveryAvailable_ = true;
  std::optional<std::string> connectedDevice_;
  StreamQuality quality_ = StreamQuality::balanced;
};

// The model host: the host model on the X11 desktop, its changes on standard error.
class ModelHost {
 public:
  // Translates the command-line options into the model's dependencies and subscribes to its
  // changes. Nothing runs until begin, so the observer is in place before the model's first
  // status.
  ModelHost(DispatchQueue& main, const HeadlessOptions& options) {
    HostModelDependencies dependencies;
    dependencies.platform = makePlatform(PlatformOptions{});
    dependencies.port = options.port;
    dependencies.advertisedName = options.name;
    if (options.fuscriptPath)
      dependencies.captureOptions.pictureObservation.fuscriptPath = *options.fuscriptPath;
    dependencies.captureOptions.pacing = capturePacing(options.pacing);
    pacing_ = options.pacing;
    model_ = HostModel::create(main, std::move(dependencies));
    model_->addObserver([](const HostModel::Change& change) {
      if (change.field == HostModel::Field::status) {
        writeStatusLine("status: " + change.upcoming.value_or(""));
      } else if (change.field == HostModel::Field::sourceMessage) {
        // A cleared source message has no new value and prints as "-", so a reader of the stream
        // can tell clearing from an empty line.
        writeStatusLine("message: " + change.upcoming.value_or("-"));
      }
    });
  }

  void adoptClient(std::unique_ptr<PeerTransport> transport) {
    model_->adoptClient(std::move(transport));
  }

  void begin() {
    model_->start();
    writeDiagnosticLine(std::string("VORNE_BACKGROUND started version=") + VORNE_VERSION);
    writeDiagnosticLine(pacingLine(capturePacing(pacing_)));
  }
  void shutdown(std::function<void()> done) { model_->shutdown(std::move(done)); }

  // Handles selections and errors. An empty line does nothing, and "quit" is caught earlier by the
  // caller in runHeadlessHost, which holds the Lifecycle.
  void command(const std::string& line) {
    const HostCommand command = parseHostCommand(line);
    if (auto* select = std::get_if<HostCommand::Select>(&command.value)) {
      model_->selectEditor(select->rawValue);
    } else if (auto* invalid = std::get_if<HostCommand::Invalid>(&command.value)) {
      writeStatusLine("vorne-monitor: " + invalid->error);
    }
  }

 private:
  std::shared_ptr<HostModel> model_;
  HeadlessOptions::Pacing pacing_ = HeadlessOptions::Pacing::tick;
};

// Reads standard input line by line on its own thread and hands each line to main. End
// of input ends the reading only; stop() ends it early.
class CommandReader {
 public:
  // The pipe is the only way to wake the thread, so if it cannot be made no thread starts and the
  // host runs without commands.
  explicit CommandReader(std::function<void(std::string)> onLine) : onLine_(std::move(onLine)) {
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { readLines(); });
  }
  ~CommandReader() { stop(); }

  // Can be called twice, as runHeadlessHost and the destructor do: after the first call the
  // descriptors are -1 and the thread is no longer joinable.
  void stop() {
    if (stopPipe_[1] >= 0) {
      const char byte = 0;
      [[maybe_unused]] ssize_t n = ::write(stopPipe_[1], &byte, 1);
    }
    // The join comes before the closing, because the thread still polls the read end until it
    // returns.
    if (thread_.joinable()) thread_.join();
    for (int& fd : stopPipe_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  void readLines() {
    CommandLineSplitter splitter;
    char buffer[4096];
    for (;;) {
      // Waits without a timeout on both descriptors, so the thread uses no time while idle and
      // still ends promptly on request.
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before standard input, so a stop wins even when more input is ready.
      if (fds[1].revents) return;
      if (!fds[0].revents) continue;
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Zero is the end of input and a negative count a failed read; either ends only this thread,
      // while the host goes on.
      if (n <= 0) return;
      for (auto& piece : splitter.feed(std::string_view(buffer, std::size_t(n)))) {
        if (piece.overlong) {
          writeStatusLine("vorne-monitor: a command line longer than " +
                          std::to_string(CommandLineSplitter::maximumLine) + " bytes was ignored");
        } else {
          // Runs on the reader's thread, so the callback has to pass the line to the main queue
          // itself.
          onLine_(std::move(piece.line));
        }
      }
    }
  }

  std::function<void(std::string)> onLine_;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
};

// How long an ending process waits for the readers of its output.
constexpr double kExitFlushLimit = 0.5;

// Signals, quitting and the shutdown deadline, shared by both forms of the host.
class Lifecycle {
 public:
  // The signal set and the timer use the main queue's context, so their handlers run there, one at
  // a time with the host's work. The handlers capture `this`, so the object must stay alive while
  // the queue runs.
  Lifecycle(DispatchQueue& main, double deadline, std::function<void(std::function<void()>)> stop)
      : main_(main),
        signals_(main.context(), SIGINT, SIGTERM),
        deadlineTimer_(main.context()),
        deadline_(deadline),
        stop_(std::move(stop)) {
    armSignals();
  }

  // Starts the orderly stop once; later requests only wait for it.
  void quit() {
    if (quitting_) return;
    quitting_ = true;
    // The deadline is armed before the stop begins, so a stop that hangs part way is still
    // covered. The cast is needed because the deadline is a double in seconds and the timer counts
    // in its own integer ticks.
    deadlineTimer_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(deadline_)));
    deadlineTimer_.async_wait([this](const asio::error_code& error) {
      // Cancelling the timer also calls this handler, with an error; that is the normal end of a
      // stop in good time.
      if (error) return;
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", deadline_);
      writeStatusLine(std::string("vorne-monitor: shutdown did not finish within ") + seconds +
                      " s; ending now");
      flushOutput(kExitFlushLimit);
      // _Exit runs no exit handlers: what the tools started would outlive the host.
      killEndingProcessGroups();
      std::_Exit(1);
    });
    // The stop reports back here when it is done. Cancelling the timer and the signals leaves no
    // wait pending, then stopping the queue lets runHeadlessHost return from run.
    stop_([this] {
      deadlineTimer_.cancel();
      signals_.cancel();
      main_.stop();
    });
  }

 private:
  // One wait delivers one signal, so each handler arms the next wait.
  void armSignals() {
    signals_.async_wait([this](const asio::error_code& error, int signal) {
      if (error) return;
      // Only a repeated SIGINT forces the end; a repeated SIGTERM falls through to quit, which
      // ignores it.
      if (quitting_ && signal == SIGINT) {
        writeStatusLine("vorne-monitor: interrupted again; ending now");
        flushOutput(kExitFlushLimit);
        killEndingProcessGroups();
        // 130 is the shell convention for death by SIGINT: 128 + 2.
        std::_Exit(130);
      }
      // Armed before quit, because the stop may finish inside that call and cancel the signals; a
      // wait armed afterwards would escape the cancellation.
      armSignals();
      quit();
    });
  }

  DispatchQueue& main_;
  asio::signal_set signals_;
  asio::steady_timer deadlineTimer_;
  double deadline_;
  std::function<void(std::function<void()>)> stop_;
  bool quitting_ = false;
};

// The browser viewer beside the stream server; nothing when it is off or cannot start (the
// native port serves regardless). Each viewer reaches `host` on main.
template <class Host>
std::unique_ptr<web::WebViewerService> startWebViewer(const HeadlessOptions& options,
                                                      DispatchQueue& main,
                                                      std::weak_ptr<Host> host) {
  if (options.webPort == 0) return nullptr;
  std::string error;
  auto service = web::WebViewerService::start(
      options.webPort,
      [&main, host](std::unique_ptr<PeerTransport> transport) {
        // A closure holding a unique_ptr cannot be copied; the shared box makes the posted closure
        // copyable while the transport keeps a single owner.
        auto box = std::make_shared<std::unique_ptr<PeerTransport>>(std::move(transport));
        main.async([host, box] {
          // If the host is already gone, the transport is destroyed along with the box.
          if (auto target = host.lock()) target->adoptClient(std::move(*box));
        });
      },
      &error);
  if (!service) {
    writeStatusLine("vorne-monitor: browser viewer off: " + error);
    return nullptr;
  }
  writeDiagnosticLine(service->diagnosticLine());
  return service;
}

}  // namespace

namespace {

// The options only --headless knows; the rest it shares with the tray.
const CommandLineOption kHeadlessOnly[] = {
    {"headless", 0, "", "run without a tray (see the modes below)"},
    {"test-pattern", 0, "", "with --headless: stream the built-in test pattern"},
    {"window", 0, "ID",
     "with --headless: stream one X11 window (decimal, or\n"
     "hexadecimal with 0x as xwininfo prints it)"},
    {"fuscript", 0, "PATH",
     "DaVinci Resolve's scripting tool, an absolute path\n"
     "(default: /opt/resolve/libs/Fusion/fuscript)"},
};

// Built on first use and kept for the life of the process, so the reference stays valid. The
// parser and the help text both read it and cannot disagree about the options.
const std::vector<CommandLineOption>& programTable() {
  static const std::vector<CommandLineOption> table = [] {
    std::vector<CommandLineOption> all(std::begin(kHeadlessOnly), std::end(kHeadlessOnly));
    for (const auto& option : trayOptionTable()) all.push_back(option);
    return all;
  }();
  return table;
}

}  // namespace

// A quick look ahead of the real parsing. It skips the program name and stops at "--", after which
// words are no longer options: "vorne-monitor -- --headless" gives false.
bool isHeadlessCommandLine(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--") return false;
    if (arguments[i] == "--headless") return true;
  }
  return false;
}

std::span<const CommandLineOption> headlessOnlyOptionTable() { return kHeadlessOnly; }

// VORNE_VERSION is joined to its neighbours by literal concatenation, so a build that defines it
// must supply a quoted string.
std::string usageText() {
  return "Usage: vorne-monitor [OPTION]... [QT-OPTION]...\n"
         "  or:  vorne-monitor --headless [--fuscript PATH] [OPTION]...\n"
         "  or:  vorne-monitor --headless --test-pattern [OPTION]...\n"
         "  or:  vorne-monitor --headless --window ID [OPTION]...\n"
         "Shows the finished picture of the running video editor (DaVinci Resolve, Jianying,\n"
         "Premiere Pro, Final Cut Pro) on a tablet on the local network, which finds the host\n"
         "by mDNS. Without --headless it runs as a tray application whose panel opens from\n"
         "the status icon; Qt's own options (-display, -platform, ...) are handed to Qt.\n"
         "\n"
         "Options:\n" +
         formatOptionHelp(programTable()) +
         "\n"
         "Modes of --headless:\n"
         "  Without a source option (the finder mode) the host works as the tray does: it\n"
         "  notices the running editor, finds the source of its finished picture (adding the\n"
         "  \"VORNE Clean Feed\" monitor where the editor needs one), captures and streams\n"
         "  it, and follows the editor as it changes. --test-pattern or --window ID stream\n"
         "  that one source instead, for testing a connection without an editor.\n"
         "\n"
         "Commands on standard input (finder mode), one a line:\n"
         "  select EDITOR           monitor this editor when several run: resolve,\n"
         "                          jianying, premiere or finalCut\n"
         "  quit                    shut down in order and exit\n"
         "  End of input only stops the reading of commands.\n"
         "\n"
         "Status lines:\n"
         "  On standard error, each change of the status as \"status: TEXT\" and of the\n"
         "  source message as \"message: TEXT\" (\"message: -\" when it is cleared); errors\n"
         "  as \"vorne-monitor: TEXT\". On standard output, one diagnostic record a line: an\n"
         "  upper-case tag beginning with VORNE_ and key=value fields, e.g.\n"
         "  \"VORNE_BACKGROUND started version=" VORNE_VERSION
         "\", then the chosen --pacing as \"VORNE_PACING mode=tick\" (or content).\n"
         "\n"
         "Sessions:\n"
         "  X11: the editors' windows and the \"VORNE Clean Feed\" monitor on $DISPLAY.\n"
         "  Wayland (WAYLAND_DISPLAY or XDG_SESSION_TYPE=wayland): the editors through\n"
         "  Xwayland; the clean feed is an output of the compositor's own, from sway's IPC\n"
         "  (SWAYSOCK) or GNOME's screen-cast service, under that monitor. Other compositors\n"
         "  cannot give one. At start, a line on standard output says which was chosen:\n"
         "  VORNE_PLATFORM session=x11|wayland display=randr|sway|mutter|none\n"
         "\n"
         "Signals:\n"
         "  SIGINT and SIGTERM (and \"quit\") shut down in order; a second SIGINT ends at\n"
         "  once, and a shutdown that outlasts its deadline ends the process regardless.\n"
         "\n"
         "Exit status:\n"
         "  0 after an orderly stop; 1 when a direct source cannot be captured, its server\n"
         "  fails or the shutdown ran out of time; 2 for a command line that cannot be run.\n";
}

std::optional<ParsedCommandLine> parseProgramCommandLine(const std::vector<std::string>& arguments,
                                                         std::string* error) {
  return parseCommandLine(programTable(), arguments, error);
}

// Headless options are applied here one by one and the rest goes to applyTrayOption, so options
// common to both forms are parsed by the same code. The first error ends the parsing and no partly
// filled options are returned.
std::optional<HeadlessOptions> parseHeadlessOptions(const std::vector<std::string>& arguments,
                                                    std::string* error) {
  HeadlessOptions options;
  bool haveSource = false;
  auto fail = [&](std::string why) -> std::optional<HeadlessOptions> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  const auto parsed = parseCommandLine(programTable(), arguments, error);
  if (!parsed) return std::nullopt;
  TrayOptions shared;
  for (const GivenOption& given : parsed->options) {
    const std::string value = given.value.value_or("");
    if (given.name == "headless") continue;
    if (given.name == "test-pattern") {
      // Refuses a second source of either kind, even the same option given twice.
      if (haveSource) return fail("give one source: --test-pattern or --window ID");
      options.source = HeadlessOptions::Source::testPattern;
      haveSource = true;
    } else if (given.name == "window") {
      if (haveSource) return fail("give one source: --test-pattern or --window ID");
      // The 32-bit maximum is passed as the limit to match the cast below, which would drop higher
      // bits.
      const auto id = parseIdentifier(value, UINT32_MAX);
      if (!id) return fail("--window needs a window id (decimal or 0x hex)");
      options.source = HeadlessOptions::Source::window;
      options.windowID = static_cast<uint32_t>(*id);
      // Kept as typed, so that a message about a missing window shows the decimal or hexadecimal
      // form the user gave.
      options.windowText = value;
      haveSource = true;
    } else if (given.name == "fuscript") {
      if (value.empty() || value.front() != '/') return fail("--fuscript needs an absolute path");
      options.fuscriptPath = value;
    } else if (!applyTrayOption(given, &shared, error)) {
      return std::nullopt;
    }
  }
  // The shared options leave the port unset when none was given, and the protocol's default
  // applies.
  options.port = shared.port.value_or(Wire::port);
  options.name = shared.name;
  options.webPort = shared.webPort;
  options.pacing = shared.pacing == TrayOptions::Pacing::content ? HeadlessOptions::Pacing::content
                                                                 : HeadlessOptions::Pacing::tick;
  return options;
}

// Cuts a byte stream into lines, wherever the reads happen to split it. Fed "sel" and then "ect
// resolve\nqu", it returns nothing, then "select resolve", and keeps "qu" in pending_ for the next
// call.
std::vector<CommandLineSplitter::Piece> CommandLineSplitter::feed(std::string_view bytes) {
  std::vector<Piece> pieces;
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    const std::string_view part = bytes.substr(0, end);
    if (!discarding_) {
      pending_.append(part);
      // A line of exactly maximumLine bytes still passes. A longer one is reported as soon as it
      // exceeds the limit, and the rest is dropped up to its newline, so an endless line yields
      // one report and cannot grow the buffer without bound.
      if (pending_.size() > maximumLine) {
        pieces.push_back({{}, true});
        pending_.clear();
        discarding_ = true;
      } else if (end != std::string_view::npos) {
        pieces.push_back({std::exchange(pending_, {}), false});
      }
    }
    if (end == std::string_view::npos) break;
    // The newline ends the discarded line too, so the next line is read normally.
    discarding_ = false;
    bytes.remove_prefix(end + 1);
  }
  return pieces;
}

HostCommand parseHostCommand(const std::string& line) {
  std::string text = line;
  // Accepts lines that end in CR LF; the splitter has removed only the LF.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {HostCommand::Empty{}};
  const auto last = text.find_last_not_of(" \t");
  text = text.substr(first, last - first + 1);
  if (text == "quit") return {HostCommand::Quit{}};
  // The word must end after "select", so "selected" is an unknown command and not a selection of
  // "ed".
  if (text.rfind("select", 0) == 0 && (text.size() == 6 || text[6] == ' ' || text[6] == '\t')) {
    // The text was trimmed above, so anything longer than six characters has a non-blank after the
    // gap and the search cannot fail. "select \t finalCut" yields "finalCut".
    std::string raw = text.size() > 6 ? text.substr(text.find_first_not_of(" \t", 6)) : "";
    if (MonitorEditor::fromRawValue(raw)) return {HostCommand::Select{raw}};
    return {HostCommand::Invalid{"unknown editor \"" + raw +
                                 "\" (select resolve, jianying, premiere or finalCut)"}};
  }
  return {HostCommand::Invalid{"unknown command \"" + text + "\" (commands: select EDITOR, quit)"}};
}

// Sets up the chosen host, then blocks in main.run until a stop is complete. Objects are declared
// in order of dependence: the reader goes before the lifecycle, and the lifecycle before the host
// it stops.
int runHeadlessHost(const HeadlessOptions& options) {
  // Declared before main: viewers still waiting in main's queue are let go before it ends.
  std::unique_ptr<web::WebViewerService> webViewer;
  DispatchQueue main("main", QualityOfService::userInteractive,
                     DispatchQueue::Threading::callerRuns);
  int exitCode = 0;
  if (options.source == HeadlessOptions::Source::model) {
    // Started in the background of a shell, reading the terminal would stop the whole host;
    // ignored, such a read fails and only the reading of commands ends.
    std::signal(SIGTTIN, SIG_IGN);
    auto host = std::make_shared<ModelHost>(main, options);
    Lifecycle lifecycle(main, options.shutdownDeadline,
                        [&host](std::function<void()> done) { host->shutdown(std::move(done)); });
    // Started before the first command can arrive.
    main.async([&host, &webViewer, &main, &options] {
      host->begin();
      webViewer = startWebViewer(options, main, std::weak_ptr<ModelHost>(host));
    });
    // The lambda runs on the reader's thread and only posts; parsing and acting happen on main. As
    // the start was posted earlier, the first command finds a started model.
    CommandReader reader([&main, &host, &lifecycle](std::string line) {
      main.async([&host, &lifecycle, line = std::move(line)] {
        if (std::holds_alternative<HostCommand::Quit>(parseHostCommand(line).value)) {
          lifecycle.quit();
        } else {
          host->command(line);
        }
      });
    });
    main.run();
    // Ends the reader while the host and the lifecycle, which its lambda refers to, still exist.
    reader.stop();
    if (webViewer) webViewer->stop();
    return exitCode;
  }

  // Stays empty for the test pattern, which therefore needs no desktop session.
  Platform platform;
  if (options.source == HeadlessOptions::Source::window) {
    platform = makePlatform(PlatformOptions{});
  }
  auto session = std::make_shared<HeadlessSession>(main, options, std::move(platform));
  // Zero counts only if this is the first shutdown; a failure that already ended the session keeps
  // its own code.
  Lifecycle lifecycle(main, options.shutdownDeadline, [session](std::function<void()> done) {
    session->shutdown(0, std::move(done));
  });
  main.async([session, &webViewer, &main, &options] {
    session->begin();
    webViewer = startWebViewer(options, main, std::weak_ptr<HeadlessSession>(session));
  });
  main.run();
  if (webViewer) webViewer->stop();
  // Read after the queue has stopped, when the session can no longer change it.
  exitCode = session->exitCode();
  return exitCode;
}

}  // namespace vorne
