/*
 * Makes one virtual output in a running sway and brings full-screen X11 windows onto it. create()
 * connects, reuses the remembered output or makes a new one, configures it, checks the result and
 * subscribes to events on a second connection; the SwayVirtualOutput then owns both connections.
 * From there serviceEvents() turns events and timer ticks into placeWindows(), which reads sway's
 * tree and the X11 requests, lets planPlacements() decide and sends the moves. giveBack() switches
 * the output off or parks it, both from the destructor and when create() fails after the output's
 * name is known.
 */
#include "platform/wayland/sway/SwayOutputProvider.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "platform/wayland/EventDescriptor.h"
#include "platform/wayland/sway/RememberedOutput.h"
#include "platform/wayland/sway/SwayIpcClient.h"
#include "platform/wayland/sway/SwayOutputs.h"
#include "platform/wayland/sway/SwayPlacement.h"
#include "platform/wayland/sway/X11WindowRequests.h"

namespace vorne::wayland {
namespace {

using namespace sway;

// Between attempts to reach an X display that was missing or broke.
constexpr auto kX11RetryInterval = std::chrono::seconds(5);
// How long one window is moved again before it is left where sway keeps it.
constexpr auto kMovePatience = std::chrono::seconds(10);

void report(const std::string& what) {
  std::fprintf(stderr, "vorne-monitor: sway: %s\n", what.c_str());
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Nothing both when sway gives no answer and when the answer is not an output list; in the first
// case the client is closed as well.
std::optional<std::vector<SwayOutput>> outputsOf(SwayIpcClient& client) {
  const auto reply = client.request(IpcType::getOutputs, "");
  if (!reply) return std::nullopt;
  return parseOutputs(*reply);
}

// `commands` may hold several commands in one request, and one failure among them makes the whole
// call false. The failure is reported here, so callers need not report it again.
bool run(SwayIpcClient& client, const std::string& commands) {
  const auto reply = client.request(IpcType::runCommand, commands);
  std::string why;
  if (reply && commandsSucceeded(*reply, &why)) return true;
  report("\"" + commands + "\" failed: " + (reply ? why : "no answer"));
  return false;
}

// Readable when sway sent an event or the placement timer expired.
class EventWaiter {
 public:
  static std::optional<EventWaiter> make(int eventFd, double interval) {
    EventWaiter waiter;
    waiter.timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (waiter.timer_.get() < 0) return std::nullopt;
    // timerfd wants seconds and nanoseconds apart: an interval of 0.5 becomes 0 s and 500,000,000
    // ns, one of 1.5 becomes 1 s and 500,000,000 ns.
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::duration<double>(interval))
                                 .count();
    itimerspec period{};
    period.it_interval.tv_sec = nanoseconds / 1'000'000'000;
    period.it_interval.tv_nsec = nanoseconds % 1'000'000'000;
    // The first expiry comes after one full interval. An it_value of zero would leave the timer
    // disarmed, which is why an interval that comes to 0 ns or less is refused below.
    period.it_value = period.it_interval;
    if (nanoseconds <= 0 || ::timerfd_settime(waiter.timer_.get(), 0, &period, nullptr) != 0)
      return std::nullopt;
    waiter.epoll_ = watchForInput({eventFd, waiter.timer_.get()});
    if (waiter.epoll_.get() < 0) return std::nullopt;
    return waiter;
  }

  int fileDescriptor() const { return epoll_.get(); }
  // Whether the timer expired since the last call.
  bool takeTimer() {
    uint64_t expirations = 0;
    // A timerfd read yields the number of expirations since the last read and resets it, so
    // several missed ticks count as one. Without an expiry the non-blocking read fails and the
    // result is false. Leaving the count unread would keep the epoll descriptor readable.
    return ::read(timer_.get(), &expirations, sizeof expirations) == sizeof expirations &&
           expirations > 0;
  }

 private:
  EventWaiter() = default;
  FileDescriptor epoll_;
  FileDescriptor timer_;
};

// Holds two connections: commands_ carries requests and their replies, events_ the subscription,
// whose descriptor waiter_ watches together with the timer. Neither is reopened while the output
// lives; once one is closed, serviceEvents() returns false.
class SwayVirtualOutput : public VirtualOutput {
 public:
  SwayVirtualOutput(SwayProviderOptions options, std::unique_ptr<SwayIpcClient> commands,
                    std::unique_ptr<SwayIpcClient> events, EventWaiter waiter, std::string name,
                    OutputArea area)
      : options_(std::move(options)),
        commands_(std::move(commands)),
        events_(std::move(events)),
        waiter_(std::move(waiter)),
        name_(std::move(name)),
        area_(area) {}

  // Runs before the members are destroyed, so commands_ still exists here, though it may be
  // closed; giveBack() deals with that.
  ~SwayVirtualOutput() override { giveBack(*commands_, options_.socketPath, name_); }

  std::string name() const override { return name_; }
  OutputArea area() const override { return area_; }
  int eventFileDescriptor() const override { return waiter_.fileDescriptor(); }

  bool serviceEvents() override {
    // Both sources are drained before anything is placed, so a burst of events together with a
    // timer tick leads to a single pass over the tree.
    bool due = waiter_.takeTimer();
    for (const IpcMessage& event : events_->takeAvailable()) {
      if (event.isEvent(IpcEvent::shutdown)) return false;
      if (event.isEvent(IpcEvent::window) || event.isEvent(IpcEvent::workspace)) due = true;
    }
    if (events_->closed()) return false;
    if (due) placeWindows();
    // placeWindows() may itself have lost the connection, for example when the tree request timed
    // out.
    return !commands_->closed();
  }

  // Switches the output off, or parks it where it cannot be switched off. Also the clean-up
  // of a create() that failed half-way.
  static void giveBack(SwayIpcClient& client, const std::string& socketPath,
                       const std::string& name) {
    std::unique_ptr<SwayIpcClient> reconnected;
    SwayIpcClient* c = &client;
    if (c->closed()) {
      // Our connection may have broken while the compositor lives on.
      reconnected = SwayIpcClient::connect(socketPath, kIpcTimeout, nullptr);
      if (!reconnected) return;
      c = reconnected.get();
    }
    if (const auto disable = disableCommand(name)) run(*c, *disable);
    // The fresh list decides, not the reply to the disable command: only if the output still shows
    // as active is it parked. Without a list nothing more is tried.
    const auto outputs = outputsOf(*c);
    if (!outputs) return;
    for (const SwayOutput& output : *outputs) {
      if (output.name != name || !output.active) continue;
      if (const auto park = parkCommands(*outputs, name)) run(*c, *park);
    }
  }

 private:
  void placeWindows() {
    const auto tree = commands_->request(IpcType::getTree, "");
    if (!tree) return;
    const auto views = parseXwaylandViews(*tree);
    if (!views || views->empty()) {
      // With no Xwayland views there is nothing to remember, and returning here also means that
      // the X display is not contacted until such a window exists.
      placed_.clear();
      return;
    }
    if (!openX11()) return;
    std::vector<uint32_t> windows;
    for (const XwaylandView& view : *views) windows.push_back(view.window);
    const auto requests = x11_->read(windows);
    std::vector<PlacementCandidate> candidates;
    for (const XwaylandView& view : *views) {
      // Views the X11 read returned nothing for are left out of the candidates, and so out of the
      // new placed_ set too.
      const auto it = requests.find(view.window);
      if (it != requests.end()) candidates.push_back({view, it->second});
    }
    PlacementPlan plan = planPlacements(candidates, name_, area_, placed_);
    // The set is replaced, not added to, so windows that have left the tree drop out of it.
    placed_ = std::move(plan.placed);
    // A window counts as placed once the tree shows it there: sway may answer a move made
    // while the window is still being mapped with success and then apply the window's own
    // full-screen request where it was. Tried again for a while (a loaded machine maps
    // slowly), not for ever.
    const auto now = std::chrono::steady_clock::now();
    for (auto it = firstMoves_.begin(); it != firstMoves_.end();)
      it = placed_.count(it->first) ? firstMoves_.erase(it) : std::next(it);
    for (const PlacementPlan::Move& move : plan.moves) {
      // try_emplace() keeps the time of the first move when the window already has an entry. A
      // window first moved at 0 s is thus moved again on later passes up to 10 s and then skipped.
      // Its entry is erased only once the window counts as placed, so later passes keep skipping
      // it.
      const auto first = firstMoves_.try_emplace(move.placed, now).first->second;
      if (now - first > kMovePatience) continue;
      // The result needs no handling: a window whose move failed does not show as placed, so the
      // next pass plans it again.
      run(*commands_, move.command);
    }
  }

  // Opens the X connection on first use and again after it broke, with at least 5 seconds between
  // attempts. At the default interval of 0.5 s this keeps a missing display from being tried, and
  // reported, on every tick. While it returns false, placeWindows() stops early and placed_ stays
  // as it was.
  bool openX11() {
    if (x11_ && !x11_->broken()) return true;
    if (x11_) report("the X connection to " + display() + " broke");
    x11_.reset();
    const auto now = std::chrono::steady_clock::now();
    if (lastX11Attempt_ && now - *lastX11Attempt_ < kX11RetryInterval) return false;
    lastX11Attempt_ = now;
    std::string why;
    x11_ = X11WindowRequests::open(display(), &why);
    if (!x11_) report(why + "; X11 windows are not placed");
    return x11_ != nullptr;
  }

  std::string display() const {
    return options_.xDisplay.empty() ? environment("DISPLAY") : options_.xDisplay;
  }

  SwayProviderOptions options_;
  std::unique_ptr<SwayIpcClient> commands_;
  std::unique_ptr<SwayIpcClient> events_;
  EventWaiter waiter_;
  std::string name_;
  OutputArea area_;
  std::set<PlacedWindow> placed_;
  std::map<PlacedWindow, std::chrono::steady_clock::time_point> firstMoves_;
  std::unique_ptr<X11WindowRequests> x11_;
  std::optional<std::chrono::steady_clock::time_point> lastX11Attempt_;
};

class SwayOutputProvider : public VirtualOutputProvider {
 public:
  // The socket path and state directory are settled once, here. Without XDG_RUNTIME_DIR the
  // directory stays empty, and create() then works without remembering its output.
  explicit SwayOutputProvider(SwayProviderOptions options) : options_(std::move(options)) {
    if (options_.socketPath.empty()) options_.socketPath = environment("SWAYSOCK");
    if (options_.stateDirectory.empty()) {
      const std::string runtime = environment("XDG_RUNTIME_DIR");
      if (!runtime.empty()) options_.stateDirectory = runtime + "/vorne-monitor";
    }
  }

  std::string name() const override { return "sway"; }

  std::unique_ptr<VirtualOutput> create(DisplayError& error) override {
    // Two kinds of failure are told apart: `unsupported` when sway cannot be reached or does not
    // answer, `refused` when it answers but the output cannot be made, set up or followed.
    auto unsupported = [&](const std::string& why) -> std::unique_ptr<VirtualOutput> {
      report(why);
      error.errorDescription = DisplayErrorText::unsupported;
      return nullptr;
    };
    auto refused = [&](const std::string& why) -> std::unique_ptr<VirtualOutput> {
      report(why);
      error.errorDescription = DisplayErrorText::refused;
      return nullptr;
    };

    std::string why;
    auto commands = SwayIpcClient::connect(options_.socketPath, kIpcTimeout, &why);
    if (!commands) return unsupported(why);
    const auto version = commands->request(IpcType::getVersion, "");
    if (!version) return unsupported("sway at " + options_.socketPath + " does not answer");

    // Held until create() returns, so two helpers never make an output each.
    why = "no state directory";
    std::optional<RememberedOutputFile> file =
        options_.stateDirectory.empty() ? std::nullopt
                                        : RememberedOutputFile::open(options_.stateDirectory, &why);
    if (!file) report("the made output is not remembered: " + why);
    const auto instance = swayInstanceOf(options_.socketPath, commands->peerPid());
    std::vector<RememberedOutput> records;
    if (file) records = file->load();

    auto outputs = outputsOf(*commands);
    if (!outputs) return refused("sway lists no outputs");
    std::optional<std::string> name;
    if (instance) {
      // The remembered name counts only if sway still lists that output; otherwise a new one is
      // made.
      const auto remembered = rememberedOutputOf(records, *instance);
      for (const SwayOutput& output : *outputs)
        if (remembered && output.name == *remembered) name = remembered;
    }
    if (!name) {
      if (!run(*commands, "create_output")) return refused("sway made no output");
      auto after = outputsOf(*commands);
      if (!after) return refused("sway lists no outputs");
      // The new output's name is found by comparing the lists from before and after the command.
      // It must be plain, because it is written into later commands.
      name = addedOutput(*outputs, *after);
      if (!name || !isPlainOutputName(*name)) return refused("sway's new output is not known");
      outputs = std::move(after);
      // Stored before the output is configured: if a later step fails, the next create() finds
      // this output again instead of adding another that sway cannot remove. A failed store is
      // only reported.
      if (file && instance && !file->store(withRememberedOutput(records, *instance, *name), &why))
        report("the made output is not remembered: " + why);
    }

    // Usable only while `commands` is still held here, so every check that can fail comes before
    // the connections are moved into the result.
    auto fail = [&](const std::string& what) {
      SwayVirtualOutput::giveBack(*commands, options_.socketPath, *name);
      return refused(what);
    };
    const auto place = placeCommands(*outputs, *name);
    if (!place || !run(*commands, *place)) return fail("sway did not configure " + *name);
    // A success reply alone is not enough: the list is read again and must show the output active,
    // at the expected place and size.
    outputs = outputsOf(*commands);
    if (!outputs || !isPlaced(*outputs, *name))
      return fail(*name + " is not an active 1920x1080 output right of the others");
    OutputArea area;
    for (const SwayOutput& output : *outputs)
      if (output.name == *name) area = output.rect;

    // On a connection of its own, a readable descriptor means news from the subscription and not a
    // reply to a command.
    auto events = SwayIpcClient::connect(options_.socketPath, kIpcTimeout, &why);
    const auto subscribed =
        events ? events->request(IpcType::subscribe, R"(["window","workspace","shutdown"])")
               : std::nullopt;
    if (!subscribed || !commandsSucceededOrSuccess(*subscribed))
      return fail("sway's events cannot be followed");
    auto waiter = EventWaiter::make(events->fileDescriptor(), options_.placementInterval);
    if (!waiter) return fail("no event descriptor");
    return std::make_unique<SwayVirtualOutput>(options_, std::move(commands), std::move(events),
                                               std::move(*waiter), *name, area);
  }

 private:
  // subscribe answers {"success": true}, not run_command's array.
  static bool commandsSucceededOrSuccess(const std::string& reply) {
    // The brackets turn {"success": true} into a one-element array that passes the shared check;
    // an empty reply becomes [], which counts as a failure.
    return commandsSucceeded("[" + reply + "]");
  }

  SwayProviderOptions options_;
};

}  // namespace

std::unique_ptr<VirtualOutputProvider> makeSwayOutputProvider(SwayProviderOptions options) {
  return std::make_unique<SwayOutputProvider>(std::move(options));
}

}  // namespace vorne::wayland
