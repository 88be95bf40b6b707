#include "app/tray/TrayApplication.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QMessageBox>
#include <asio/signal_set.hpp>

#include "app/tray/HostApplicationDelegate.h"
#include "app/tray/HostPanel.h"
#include "app/tray/InstanceChannel.h"
#include "app/tray/PanelTranslation.h"
#include "app/tray/QtEventPump.h"
#include "app/tray/QtTrayShell.h"
#include "app/tray/TrayCommandLine.h"
#include "app/tray/TraySymbols.h"
#include "platform/Dispatch.h"

namespace vorne {
namespace {

// Work on the main queue; anything that touched Qt lets the pump look at Qt again.
class PumpedScheduler : public MainScheduler {
 public:
  PumpedScheduler(DispatchQueue& main, QtEventPump& pump) : main_(main), pump_(pump) {}

  // The queued job keeps a plain pointer to this scheduler, so the scheduler has to outlive the
  // jobs it posts.
  void async(std::function<void()> work) override {
    main_.async([this, work = std::move(work)] {
      work();
      pump_.kick();
    });
  }

  std::unique_ptr<MainTimer> makeTimer(std::function<void()> handler) override {
    return std::make_unique<Timer>(main_, pump_, std::move(handler));
  }

 private:
  class Timer : public MainTimer {
   public:
    // Captures the pump itself, not the scheduler; the kick comes after the handler so that it
    // covers whatever the handler changed.
    Timer(DispatchQueue& main, QtEventPump& pump, std::function<void()> handler)
        : timer_(main, [&pump, handler = std::move(handler)] {
            handler();
            pump.kick();
          }) {}
    void start(double seconds) override { timer_.schedule(seconds, 0); }
    void cancel() override { timer_.cancel(); }

   private:
    DispatchTimer timer_;
  };

  DispatchQueue& main_;
  QtEventPump& pump_;
};

// The session manager's "die" and QCoreApplication::quit() arrive as a Quit event.
class QuitRequestFilter : public QObject {
 public:
  explicit QuitRequestFilter(std::function<void()> onQuit) : onQuit_(std::move(onQuit)) {}

 protected:
  // Returning true swallows the Quit event, so Qt does not end its own loop; the process leaves
  // through the delegate's shutdown instead.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == qApp && event->type() == QEvent::Quit) {
      onQuit_();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> onQuit_;
};

// Without a font that has Chinese glyphs every text of the panel is an empty box. Said on
// standard error and in a dialog, in English, which any font shows; the dialog does not
// block, so the program runs on.
void warnWithoutChineseFont() {
  if (!QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty()) return;
  std::fprintf(stderr,
               "vorne-monitor: no font with Chinese glyphs is installed, so the panel's texts "
               "show as empty boxes; install fonts-noto-cjk or fonts-wqy-microhei\n");
  std::fflush(stderr);
  auto* box = new QMessageBox(
      QMessageBox::Warning, QStringLiteral("VORNE Monitor"),
      QStringLiteral("No font with Chinese glyphs is installed, so the panel's texts show as "
                     "empty boxes."),
      QMessageBox::Ok);
  box->setInformativeText(
      QStringLiteral("Install one of the packages fonts-noto-cjk or fonts-wqy-microhei:\n"
                     "sudo apt install fonts-noto-cjk\nthen start VORNE Monitor again."));
  box->setObjectName(QStringLiteral("MissingFontDialog"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box->show();
}

// async_wait delivers one signal per call, so each delivery arms the next wait. Cancelling the set
// reports an error to the handler, which ends the chain. The set is held by reference and must
// outlive the pending wait.
void watchSignals(asio::signal_set& quitSignals, std::function<void()> onSignal) {
  // Kept armed after the first signal: a second one must not end the teardown early.
  quitSignals.async_wait([&quitSignals, onSignal](const asio::error_code& error, int) {
    if (error) return;
    onSignal();
    watchSignals(quitSignals, onSignal);
  });
}

// Checks only that a display is named, not that it can be reached. A variable set to an empty
// string counts as unset.
bool hasDesktopDisplay(const std::vector<std::string>& arguments) {
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (const char* value = std::getenv(variable); value && *value) return true;
  for (const std::string& argument : arguments)
    if (argument == "-platform" || argument == "-display" || argument == "--platform") return true;
  return false;
}

}  // namespace

std::optional<std::string> buildVersion() {
#ifdef VORNE_VERSION
  // A build that defines the version as an empty string is treated like one without a version.
  const std::string version = VORNE_VERSION;
  if (!version.empty()) return version;
#endif
  return std::nullopt;
}

int runTrayApplication(int argc, char** argv, TrayApplicationOptions options) {
  const std::vector<std::string> arguments(argv, argv + argc);
  const std::string versionLabel = versionLabelFor(options.version);
  switch (trayCommand(arguments)) {
    case TrayCommand::help:
      std::fputs(trayUsage("vorne-monitor").c_str(), stdout);
      return 0;
    case TrayCommand::version:
      std::printf("vorne-monitor %s\n", versionLabel.c_str());
      return 0;
    case TrayCommand::run:
      break;
  }
  if (!hasDesktopDisplay(arguments)) {
    // Qt would abort with a plugin message; say what is missing and what works instead.
    std::fprintf(stderr,
                 "vorne-monitor: no desktop display (DISPLAY is not set); run it in a desktop "
                 "session, or use vorne-monitor --headless\n");
    return 2;
  }
  std::optional<BoundChannel> claimedChannel;
  if (const auto channelPath = instanceChannelPath()) {
    InstanceClaim claim =
        claimInstance(*channelPath, options.instanceTimeouts,
                      [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    if (!claim.message.empty()) std::fprintf(stderr, "%s\n", claim.message.c_str());
    if (!claim.runs) return claim.exitCode;
    claimedChannel = std::move(claim.channel);
  }
  // The pump drives Qt through GLib; a user's QT_NO_GLIB would leave only the 10 ms poll.
  unsetenv("QT_NO_GLIB");

  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("vorne-monitor"));
  QApplication::setApplicationDisplayName(QString::fromUtf8("VORNE 监看"));
  QApplication::setApplicationVersion(QString::fromStdString(versionLabel));
  QGuiApplication::setDesktopFileName(QStringLiteral("vorne-monitor"));
  // No window of its own: closing the panel never ends the program.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(tray::applicationIcon());
  tray::applyTrayStyle(application);
  tray::installPanelTranslation();
  warnWithoutChineseFont();

  DispatchQueue main("main", QualityOfService::userInteractive,
                     DispatchQueue::Threading::callerRuns);
  QtEventPump pump(main);
  if (!pump.drivesGlib())
    std::fprintf(stderr, "vorne-monitor: Qt does not run on GLib here; polling its events\n");
  PumpedScheduler scheduler(main, pump);

  std::unique_ptr<TrayModel> model;
  std::unique_ptr<tray::QtTrayShell> shell;
  std::unique_ptr<HostApplicationDelegate> delegate;
  std::shared_ptr<void> extras;
  std::unique_ptr<InstanceChannel> channel;
  asio::signal_set quitSignals(main.context(), SIGINT, SIGTERM);
  bool finished = false;

  auto requestQuit = [&] {
    if (delegate) delegate->applicationShouldTerminate();
  };
  QuitRequestFilter quitFilter([&] {
    // Leave Qt's dispatch before the delegate touches the model.
    scheduler.async(requestQuit);
  });
  application.installEventFilter(&quitFilter);

  auto finish = [&] {
    if (finished) return;
    finished = true;
    // Out of the model's own callback before anything is destroyed.
    main.async([&] {
      extras.reset();
      channel.reset();
      delegate.reset();
      shell.reset();
      model.reset();
      quitSignals.cancel();
      pump.stop();
      main.stop();
    });
  };

  main.async([&] {
    model = options.makeModel(main);
    shell = std::make_unique<tray::QtTrayShell>();
    delegate = std::make_unique<HostApplicationDelegate>(HostApplicationDelegate::Dependencies{
        *model, *shell, scheduler, versionLabel, options.openPermissionSettings, finish});
    shell->setOnWindowClosed([&] { scheduler.async(requestQuit); });
    watchSignals(quitSignals, [&] {
      requestQuit();
      pump.kick();
    });
    delegate->applicationDidFinishLaunching();
    if (claimedChannel) {
      channel = std::make_unique<InstanceChannel>(main, std::move(*claimedChannel), [&] {
        // While quitting the asker waits for us to end instead of being sent away.
        if (!delegate || delegate->terminating()) return false;
        delegate->applicationShouldHandleReopen();
        pump.kick();
        return true;
      });
      claimedChannel.reset();
    }
    if (options.onLaunched) extras = options.onLaunched(main, *shell, *model);
    pump.kick();
  });
  pump.start();
  main.run();
  application.removeEventFilter(&quitFilter);
  return 0;
}

}  // namespace vorne
