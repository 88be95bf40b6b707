#include "app/HeadlessHost.h"

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <asio/signal_set.hpp>

#include "capture/Capture.h"
#include "platform/Clock.h"
#include "platform/Diagnostics.h"
#include "platform/Dispatch.h"
#include "platform/PlatformFactory.h"
#include "platform/SystemServices.h"
#include "platform/Uuid.h"
#include "transport/ServiceAdvertiser.h"
#include "transport/StreamServer.h"

#ifndef VORNE_VERSION
#define VORNE_VERSION "开发版"
#endif

namespace vorne {
namespace {

std::optional<uint64_t> parseNumber(const std::string& text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno || *end || value > max || text[0] == '-') return std::nullopt;
  return value;
}

// The model's half of a headless run; everything here lives on the main queue.
class HeadlessSession : public std::enable_shared_from_this<HeadlessSession> {
 public:
  HeadlessSession(DispatchQueue& main, HeadlessOptions options, Platform platform)
      : main_(main), options_(std::move(options)), platform_(std::move(platform)) {}

  void begin() {
    writeDiagnosticLine(std::string("VORNE_BACKGROUND started version=") + VORNE_VERSION);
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
            self->finish(1, "window " + std::to_string(self->options_.windowID) +
                                " is not among the capturable windows");
          });
        });
  }

  void shutdown(int code) {
    if (shuttingDown_) return;
    shuttingDown_ = true;
    server_.reset();
    if (!capture_) return main_.stop(), void(exitCode_ = code);
    exitCode_ = code;
    capture_->stop(
        [&main = main_](std::optional<PlatformError>) { main.async([&main] { main.stop(); }); });
  }

  int exitCode() const { return exitCode_; }

 private:
  void status(const std::string& text) { std::fprintf(stderr, "status: %s\n", text.c_str()); }

  void finish(int code, const std::string& why) {
    std::fprintf(stderr, "vorne-monitor: %s\n", why.c_str());
    shutdown(code);
  }

  void startCapture(MonitorSource source) {
    writeDiagnosticLine("VORNE_SWITCH editor=none stage=source ms=" + elapsedMilliseconds());
    generation_ = Uuid::random();
    const Uuid generation = generation_;
    capture_ = Capture::create(platform_.screenCapture, {});
    std::weak_ptr<HeadlessSession> weak = weak_from_this();
    auto onMain = [weak, &main = main_, generation](auto work) {
      main.async([weak, generation, work = std::move(work)]() mutable {
        auto self = weak.lock();
        if (self && !self->shuttingDown_ && self->generation_ == generation) work(*self);
      });
    };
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
        self.captureStarted_ = true;
        // The test pattern has no captured pictures to wait for.
        if (self.options_.source == HeadlessOptions::Source::testPattern) self.hasFrame_ = true;
        self.bindIfReady();
      });
    });
  }

  void bindIfReady() {
    if (shuttingDown_ || !captureStarted_ || !hasFrame_ || !capture_ || bound_) return;
    if (!server_) startServer();
    bound_ = true;
    const Uuid generation = generation_;
    server_->beginSource(generation, std::string("等待监看画面"));
    std::weak_ptr<StreamServer> server = server_;
    capture_->setOutput(
        [server, generation](EncodedFrame frame) {
          if (auto s = server.lock()) s->send(std::move(frame), generation);
        },
        [server] {
          auto s = server.lock();
          return s && s->canEncodeFrame();
        });
    capture_->setQuality(quality_);
    server_->updateSourceMessage(std::nullopt);
    capture_->setStreaming(connectedDevice_.has_value(), true);
    status(connectedDevice_ ? "正在监看 · " + *connectedDevice_ : "已就绪 · 等待 iPad 自动连接");
    writeDiagnosticLine(
        std::string("VORNE_AUTO bound editor=none preview=false connectionPreserved=") +
        (connectedDevice_ ? "true" : "false"));
  }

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
    server_ = std::make_shared<StreamServer>(
        [onMain](StreamQuality quality) {
          onMain([quality](HeadlessSession& self) {
            self.quality_ = quality;
            if (self.capture_) self.capture_->setQuality(quality);
          });
        },
        [onMain](StreamServer::Status s) {
          onMain([s](HeadlessSession& self) { self.serverStatus(s); });
        });
    server_->start(options_.name.value_or(readLocalizedHostName()), options_.port);
  }

  void serverStatus(const StreamServer::Status& s) {
    switch (s.kind) {
      case StreamServer::Status::Kind::connected:
        connectedDevice_ = s.text;
        status("正在监看 · " + s.text);
        if (capture_ && bound_) capture_->setStreaming(true, true);
        break;
      case StreamServer::Status::Kind::waiting:
        connectedDevice_.reset();
        if (capture_) capture_->setStreaming(false, false);
        status("已就绪 · 等待 iPad 自动连接");
        break;
      case StreamServer::Status::Kind::failed:
        finish(1, "连接重试中 · " + s.text);
        break;
    }
  }

  std::string elapsedMilliseconds() const {
    return std::to_string(static_cast<int64_t>((systemUptime() - startedAt_) * 1000));
  }

  DispatchQueue& main_;
  HeadlessOptions options_;
  Platform platform_;
  double startedAt_ = 0;
  bool shuttingDown_ = false;
  int exitCode_ = 0;
  Uuid generation_;
  Uuid serverID_;
  std::shared_ptr<Capture> capture_;
  std::shared_ptr<StreamServer> server_;
  bool captureStarted_ = false;
  bool hasFrame_ = false;
  bool bound_ = false;
  std::optional<std::string> connectedDevice_;
  StreamQuality quality_ = StreamQuality::balanced;
};

}  // namespace

bool isHeadlessCommandLine(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i)
    if (arguments[i] == "--headless") return true;
  return false;
}

std::optional<HeadlessOptions> parseHeadlessOptions(const std::vector<std::string>& arguments,
                                                    std::string* error) {
  HeadlessOptions options;
  bool haveSource = false;
  auto fail = [&](std::string why) -> std::optional<HeadlessOptions> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= arguments.size()) return std::nullopt;
      return arguments[++i];
    };
    if (a == "--headless") continue;
    if (a == "--test-pattern") {
      if (haveSource) return fail("give one source: --test-pattern or --window ID");
      options.source = HeadlessOptions::Source::testPattern;
      haveSource = true;
    } else if (a == "--window") {
      if (haveSource) return fail("give one source: --test-pattern or --window ID");
      auto v = value();
      auto id = v ? parseNumber(*v, UINT32_MAX) : std::nullopt;
      if (!id || *id == 0) return fail("--window needs a window id (decimal or 0x hex)");
      options.source = HeadlessOptions::Source::window;
      options.windowID = static_cast<uint32_t>(*id);
      haveSource = true;
    } else if (a == "--port") {
      auto v = value();
      auto port = v ? parseNumber(*v, 65535) : std::nullopt;
      if (!port) return fail("--port needs a number from 0 to 65535");
      options.port = static_cast<uint16_t>(*port);
    } else if (a == "--name") {
      auto v = value();
      if (!v || v->empty()) return fail("--name needs a text");
      options.name = *v;
    } else {
      return fail("unknown argument: " + a);
    }
  }
  if (!haveSource) return fail("give a source: --test-pattern or --window ID");
  return options;
}

int runHeadlessHost(const HeadlessOptions& options) {
  Platform platform;
  if (options.source == HeadlessOptions::Source::window) {
    platform = makePlatform(platformOptionsFromEnvironment());
  }
  DispatchQueue main("main", QualityOfService::userInteractive,
                     DispatchQueue::Threading::callerRuns);
  auto session = std::make_shared<HeadlessSession>(main, options, std::move(platform));
  asio::signal_set signals(main.context(), SIGINT, SIGTERM);
  signals.async_wait([session](const asio::error_code& error, int) {
    if (!error) session->shutdown(0);
  });
  main.async([session] { session->begin(); });
  main.run();
  return session->exitCode();
}

}  // namespace vorne
