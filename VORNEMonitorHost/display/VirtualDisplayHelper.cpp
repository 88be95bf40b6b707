#include "display/VirtualDisplayHelper.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/Dispatch.h"
#include "platform/PlatformFactory.h"
#include "platform/wayland/VirtualOutput.h"
#include "platform/wayland/WaylandSession.h"
#include "platform/x11/CleanFeedLayout.h"
#include "platform/x11/VORNEVirtualDisplay.h"

namespace vorne {
namespace {

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads standard input to its end and then signals `endFd`. The host never writes, so
// this is only waiting for the host to close its end (or to die).
void awaitEndOfInput(int endFd) {
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  const uint64_t one = 1;
  while (::write(endFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// How often a compositor output's periodic work runs (placing windows that asked for it).
constexpr int kOutputServiceMilliseconds = 200;

struct HeldDisplay {
  // Declared first, so the monitor over it goes before the output.
  std::unique_ptr<wayland::VirtualOutput> output;
  std::unique_ptr<VORNEVirtualDisplay> display;
};

// X11 sessions: a monitor of its own on the X screen. Wayland sessions: an output of the
// compositor's, with the monitor laid over it inside Xwayland so that X11 editors find it
// by name.
HeldDisplay makeDisplay(DisplayError& error) {
  HeldDisplay held;
  const auto choice = wayland::chooseSessionFromProcessEnvironment();
  if (choice.provider == wayland::OutputProviderKind::randr) {
    held.display = VORNEVirtualDisplay::create(kCleanFeedName, &error);
    return held;
  }
  auto provider = makeVirtualOutputProvider(choice.provider);
  if (!provider) {
    std::fprintf(stderr,
                 "vorne-monitor: this Wayland compositor offers no output for the clean feed "
                 "(supported: GNOME's mutter, sway and other wlroots compositors)\n");
    error = DisplayError{DisplayErrorText::refused};
    return held;
  }
  held.output = provider->create(error);
  if (!held.output) return held;
  const wayland::OutputArea area = held.output->area();
  held.display = VORNEVirtualDisplay::createOverOutput(
      kCleanFeedName, MonitorArea{area.x, area.y, area.width, area.height}, &error);
  if (!held.display) held.output.reset();
  return held;
}

}  // namespace

int runVirtualDisplayHelper() {
  // Started as /proc/self/exe, it would show as "exe" in ps and top. Named before any
  // thread starts, so its threads carry the name too.
  ::prctl(PR_SET_NAME, "vorne-helper", 0, 0, 0);
  // A host that is gone must not kill the helper by SIGPIPE before it has cleaned up.
  ::signal(SIGPIPE, SIG_IGN);

  // Blocked before any thread starts, so only the signalfd sees them.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGTERM);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
  const int signalFd = ::signalfd(-1, &endSignals, SFD_CLOEXEC);
  const int endOfInputFd = ::eventfd(0, EFD_CLOEXEC);
  if (signalFd < 0 || endOfInputFd < 0) {
    std::perror("vorne-monitor: virtual display helper");
    return 1;
  }

  // The parent may have died before the death signal was armed; then it never comes.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 0;

  DisplayError error;
  HeldDisplay held = makeDisplay(error);
  auto& display = held.display;
  if (!display) {
    writeAll(STDOUT_FILENO, error.errorDescription + "\n");
    return 1;
  }
  if (!writeAll(STDOUT_FILENO, std::to_string(display->displayID()) + "\n")) return 1;

  // On a process queue: it may still be blocked in read() when the process exits after a
  // signal.
  processQueue("vorne.display.input").async([endOfInputFd] { awaitEndOfInput(endOfInputFd); });

  const int outputFd = held.output ? held.output->eventFileDescriptor() : -1;
  pollfd fds[4] = {{signalFd, POLLIN, 0},
                   {endOfInputFd, POLLIN, 0},
                   {display->connectionFileDescriptor(), POLLIN, 0},
                   {outputFd, POLLIN, 0}};
  const int timeout = held.output ? kOutputServiceMilliseconds : -1;
  for (;;) {
    const int ready = ::poll(fds, outputFd >= 0 ? 4 : 3, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents || fds[1].revents) break;
    if (fds[2].revents && display->connectionLost()) {
      std::fprintf(stderr, "vorne-monitor: the X connection of the clean-feed display broke\n");
      return 1;
    }
    if (held.output && (ready == 0 || fds[3].revents) && !held.output->serviceEvents()) {
      std::fprintf(stderr, "vorne-monitor: the compositor's clean-feed output went away\n");
      return 1;
    }
  }
  display.reset();
  held.output.reset();
  return 0;
}

}  // namespace vorne
