/*
 * Makes a 1920x1080 virtual monitor by asking mutter over D-Bus to record one, and holds it for as
 * long as the returned output lives. create() runs in a fixed order: snapshot the displays, open a
 * session, record, start, connect to the announced PipeWire node, wait for the format, find the
 * new connector, and move it right if needed. That state sits in a Session, whose flags are set by
 * signal callbacks and whose destructor also undoes a half-finished attempt. MutterOutput then
 * takes the Session over, and its serviceEvents() reports when the monitor is lost.
 */
#include "platform/wayland/mutter/MutterOutputProvider.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>

#include "platform/wayland/EventDescriptor.h"
#include "platform/wayland/dbus/Bus.h"
#include "platform/wayland/mutter/DisplayConfigMessages.h"
#include "platform/wayland/mutter/DisplayState.h"
#include "platform/wayland/pipewire/VideoStream.h"

namespace vorne::wayland {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kScreenCastName = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kSessionInterface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kStreamInterface = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
// Asked for in the format negotiation and checked again on the monitor that appears;
// findNewMonitor() also prefers this size.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kRefreshRate = 60;
// RecordVirtual's cursor modes: 0 hidden, 1 embedded, 2 metadata. Nobody looks at the
// stream, so it carries no cursor.
constexpr uint32_t kCursorHidden = 0;

// The helper's standard output carries its one report line, so details go to stderr.
void note(const std::string& what) {
  std::fprintf(stderr, "vorne-monitor: mutter: %s\n", what.c_str());
}

std::string describe(const dbus::CallError& error) {
  if (error.timedOut) return "no answer";
  return error.name.empty() ? error.message : error.name + ": " + error.message;
}

// Errors that mean the service or the method is not there. create() reports them as unsupported,
// and other failures of the same calls as refused.
bool serviceMissing(const dbus::CallError& error) {
  return error.name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         error.name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
         error.name == "org.freedesktop.DBus.Error.UnknownMethod" ||
         error.name == "org.freedesktop.DBus.Error.UnknownObject" ||
         error.name == "org.freedesktop.DBus.Error.UnknownInterface";
}

std::optional<mutter::DisplayState> currentState(dbus::Bus& bus, std::chrono::milliseconds timeout,
                                                 dbus::CallError* error) {
  dbus::Message request =
      bus.methodCall(kDisplayConfigName, kDisplayConfigPath, kDisplayConfigName, "GetCurrentState");
  dbus::Message reply = bus.call(request, timeout, error);
  mutter::DisplayState state;
  if (!reply || !mutter::readDisplayState(reply.get(), &state)) return std::nullopt;
  return state;
}

// Everything one virtual monitor needs; the destructor takes it down in order.
struct Session {
  std::unique_ptr<dbus::Bus> bus;
  // Empty until CreateSession has answered; before that the destructor has nothing to stop.
  std::string sessionPath;
  std::unique_ptr<dbus::Match> closedMatch;
  std::unique_ptr<dbus::Match> ownerMatch;
  std::unique_ptr<dbus::Match> streamMatch;
  std::unique_ptr<pipewire::VideoStream> stream;
  // This flag, serviceGone and nodeId are written by signal callbacks through a raw pointer, so a
  // Session must stay at one address; moving the unique_ptr that holds it leaves it in place.
  bool closed = false;
  bool serviceGone = false;
  std::optional<uint32_t> nodeId;

  ~Session() {
    // Stop makes sense while the session exists and someone can answer; otherwise the call would
    // fail or wait out its second for nothing.
    if (!sessionPath.empty() && !closed && !serviceGone && bus && bus->connected()) {
      dbus::Message stop =
          bus->methodCall(kScreenCastName, sessionPath.c_str(), kSessionInterface, "Stop");
      dbus::CallError error;
      if (!bus->call(stop, 1000ms, &error)) note("Stop: " + describe(error));
    }
    // The matches go before the bus, since their slots belong to it and their callbacks write into
    // this object.
    stream.reset();
    streamMatch.reset();
    ownerMatch.reset();
    closedMatch.reset();
    bus.reset();
  }
};

// A running virtual monitor. Owning the Session keeps it up; destroying this object ends the
// session.
class MutterOutput final : public VirtualOutput {
 public:
  // session_ is declared first and so already holds the Session when epoll_ reads the descriptors
  // through it; the parameter is empty by then. Both bus and stream must exist.
  MutterOutput(std::unique_ptr<Session> session, std::string connector, OutputArea area)
      : session_(std::move(session)),
        connector_(std::move(connector)),
        area_(area),
        epoll_(watchForInput(
            {session_->bus->fileDescriptor(), session_->stream->eventFileDescriptor()})) {}

  std::string name() const override { return connector_; }
  OutputArea area() const override { return area_; }
  int eventFileDescriptor() const override { return epoll_.get(); }

  // False means that the monitor is lost. The flags are tested after process(), because that is
  // where the Closed and NameOwnerChanged callbacks set them.
  bool serviceEvents() override {
    session_->stream->drainEvents();
    if (session_->stream->state() == pipewire::StreamState::failed) {
      note("the stream ended: " + session_->stream->failure());
      return false;
    }
    if (!session_->bus->process()) {
      note("the session bus went away");
      return false;
    }
    if (session_->closed || session_->serviceGone) {
      note(session_->closed ? "mutter closed the session" : "mutter left the bus");
      return false;
    }
    return true;
  }

 private:
  std::unique_ptr<Session> session_;
  std::string connector_;
  OutputArea area_;
  FileDescriptor epoll_;
};

class MutterOutputProvider final : public VirtualOutputProvider {
 public:
  explicit MutterOutputProvider(MutterProviderOptions options) : options_(std::move(options)) {}

  std::string name() const override { return "mutter"; }

  // The steps share one deadline. An early return destroys the local Session, whose destructor
  // stops what mutter has already set up.
  std::unique_ptr<VirtualOutput> create(DisplayError& error) override {
    auto failWith = [&](const char* text,
                        const std::string& why) -> std::unique_ptr<VirtualOutput> {
      note(why);
      error.errorDescription = text;
      return nullptr;
    };
    // With a 5000 ms time-out and 1200 ms spent, the next step may wait 3800 ms.
    const auto deadline = Clock::now() + options_.timeout;
    // What is left of the time; at least a millisecond, so a late step fails as a time-out.
    const auto left = [&] {
      return std::max(
          1ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    };
    auto session = std::make_unique<Session>();

    std::string connectError;
    session->bus = dbus::Bus::connect(options_.busAddress, &connectError);
    if (!session->bus) return failWith(DisplayErrorText::unsupported, connectError);
    dbus::Bus& bus = *session->bus;
    // Asking for the owner does not start the service, so a desktop without it is turned down
    // before anything is created.
    if (!bus.hasOwner(kScreenCastName, left()))
      return failWith(DisplayErrorText::unsupported, "no screen-cast service on the bus");

    dbus::CallError callError;
    // Taken before RecordVirtual, because the new monitor is found later as a connector missing
    // from this snapshot.
    const auto before = currentState(bus, left(), &callError);
    if (!before)
      return failWith(DisplayErrorText::refused, "GetCurrentState: " + describe(callError));

    // Stays valid when the unique_ptr moves into MutterOutput; the matches that use it are members
    // of the same Session.
    Session* raw = session.get();
    session->ownerMatch = bus.matchSignal(
        std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                    "member='NameOwnerChanged',arg0='") +
            kScreenCastName + "'",
        [raw](sd_bus_message* m) {
          const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
          // An empty new owner means the name has been given up; a change to another owner is not
          // counted.
          if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) >= 0 && newOwner &&
              !*newOwner)
            raw->serviceGone = true;
        });

    dbus::Message createSession =
        bus.methodCall(kScreenCastName, kScreenCastPath, kScreenCastName, "CreateSession");
    // An empty message cannot be appended to; bus.call() turns it into an error below.
    if (createSession) sd_bus_message_append(createSession.get(), "a{sv}", 0);
    dbus::Message reply = bus.call(createSession, left(), &callError);
    const char* path = nullptr;
    // `path` points into the reply, so it must be used or copied before `reply` is assigned again.
    if (!reply || sd_bus_message_read(reply.get(), "o", &path) < 0)
      return failWith(
          serviceMissing(callError) ? DisplayErrorText::unsupported : DisplayErrorText::refused,
          "CreateSession: " + describe(callError));
    // From here on the destructor has a session to stop.
    session->sessionPath = path;
    session->closedMatch =
        bus.matchSignal("type='signal',interface='" + std::string(kSessionInterface) +
                            "',member='Closed',path='" + session->sessionPath + "'",
                        [raw](sd_bus_message*) { raw->closed = true; });

    dbus::Message record = bus.methodCall(kScreenCastName, session->sessionPath.c_str(),
                                          kSessionInterface, "RecordVirtual");
    // 2 is the number of dictionary entries; each follows as key, variant type and value.
    if (record)
      sd_bus_message_append(record.get(), "a{sv}", 2, "cursor-mode", "u", kCursorHidden,
                            "is-platform", "b", 1);
    reply = bus.call(record, left(), &callError);
    if (!reply || sd_bus_message_read(reply.get(), "o", &path) < 0)
      return failWith(
          serviceMissing(callError) ? DisplayErrorText::unsupported : DisplayErrorText::refused,
          "RecordVirtual: " + describe(callError));
    // mutter announces the PipeWire node once the session has started.
    session->streamMatch =
        bus.matchSignal("type='signal',interface='" + std::string(kStreamInterface) +
                            "',member='PipeWireStreamAdded',path='" + path + "'",
                        [raw](sd_bus_message* m) {
                          uint32_t node = 0;
                          if (sd_bus_message_read(m, "u", &node) >= 0) raw->nodeId = node;
                        });

    // Sent after the PipeWireStreamAdded match is in place, since the signal may come before the
    // reply; call() then queues it and the loop below dispatches it.
    dbus::Message start =
        bus.methodCall(kScreenCastName, session->sessionPath.c_str(), kSessionInterface, "Start");
    if (!bus.call(start, left(), &callError))
      return failWith(DisplayErrorText::refused, "Start: " + describe(callError));
    // nodeId and closed change inside bus.wait(). A false return means the connection is gone, so
    // waiting on would be useless.
    while (!session->nodeId && !session->closed && Clock::now() < deadline) {
      if (!bus.wait(left())) break;
    }
    if (!session->nodeId)
      return failWith(DisplayErrorText::refused, "no PipeWire stream announced");

    pipewire::VideoStreamOptions streamOptions;
    streamOptions.nodeId = *session->nodeId;
    streamOptions.width = kWidth;
    streamOptions.height = kHeight;
    streamOptions.maxFramerate = kRefreshRate;
    streamOptions.remote = options_.pipeWireRemote;
    std::string streamError;
    session->stream = pipewire::VideoStream::connect(streamOptions, &streamError);
    if (!session->stream) return failWith(DisplayErrorText::refused, streamError);
    const auto format = session->stream->waitForFormat(left());
    if (!format || format->width != kWidth || format->height != kHeight)
      return failWith(DisplayErrorText::refused,
                      session->stream->state() == pipewire::StreamState::failed
                          ? "the stream failed: " + session->stream->failure()
                          : "no 1920x1080 format negotiated");

    // mutter adds the monitor once it has the format; look for it.
    std::optional<mutter::NewMonitor> added;
    std::optional<mutter::DisplayState> after;
    while (Clock::now() < deadline && !session->closed) {
      // The monitor appears some time after the format is settled, so the state is polled. A
      // failed read is tried again until the deadline.
      after = currentState(bus, left(), &callError);
      // The assignment is meant: `after` then stays the state in which `added` was found, and the
      // checks below use it.
      if (after && (added = mutter::findNewMonitor(*before, *after, kWidth, kHeight))) break;
      std::this_thread::sleep_for(20ms);
      // Lets the Closed callback run, so the loop can stop early.
      bus.process();
    }
    if (!added) return failWith(DisplayErrorText::refused, "no virtual monitor appeared");
    // A scaled monitor would give the editor fewer than 1920 x 1080 logical pixels.
    if (added->area.width != kWidth || added->area.height != kHeight)
      return failWith(DisplayErrorText::refused, added->connector + " came up " +
                                                     std::to_string(added->area.width) + "x" +
                                                     std::to_string(added->area.height));

    if (!mutter::liesRightOfOthers(*after, added->connector)) {
      note(added->connector + " was placed at " + std::to_string(added->area.x) + "," +
           std::to_string(added->area.y) + (added->primary ? " as primary" : "") +
           "; moving it right of the others");
      if (!moveRightOfOthers(bus, *after, added->connector, deadline))
        return failWith(DisplayErrorText::refused, "cannot move " + added->connector);
      // The move changed the position, so the area found earlier is stale and is read again.
      after = currentState(bus, left(), &callError);
      const auto area = after ? mutter::areaOf(*after, added->connector) : std::nullopt;
      if (!area) return failWith(DisplayErrorText::refused, added->connector + " went away");
      added->area = *area;
    }
    // Paused last, once the format is settled and the monitor is in place.
    if (options_.pauseStream) session->stream->setActive(false);
    // Signals that came with the calls above are handled now, so the poll loop starts with
    // an empty queue.
    bus.process();
    if (session->closed) return failWith(DisplayErrorText::refused, "mutter closed the session");
    return std::make_unique<MutterOutput>(std::move(session), added->connector, added->area);
  }

 private:
  // Applies the new layout, then polls until liesRightOfOthers() agrees; false when no layout can
  // be made, mutter refuses it or time runs out.
  static bool moveRightOfOthers(dbus::Bus& bus, const mutter::DisplayState& state,
                                const std::string& connector, Clock::time_point deadline) {
    const auto left = [&] {
      return std::max(
          1ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    };
    const auto layout = mutter::layoutWithMonitorOnTheRight(state, connector);
    if (!layout) return false;
    dbus::Message apply = bus.methodCall(kDisplayConfigName, kDisplayConfigPath, kDisplayConfigName,
                                         "ApplyMonitorsConfig");
    // The serial ties the request to the state the layout was computed from; mutter rejects it
    // when the configuration has changed since.
    if (!apply || !mutter::appendMonitorsConfig(apply.get(), state.serial,
                                                mutter::kApplyTemporarily, *layout))
      return false;
    dbus::CallError error;
    if (!bus.call(apply, left(), &error)) {
      note("ApplyMonitorsConfig: " + describe(error));
      return false;
    }
    // mutter answers before it has rebuilt the layout.
    while (Clock::now() < deadline) {
      const auto now = currentState(bus, left(), &error);
      if (now && mutter::liesRightOfOthers(*now, connector)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  MutterProviderOptions options_;
};

}  // namespace

// Does no D-Bus work; connecting waits for create().
std::unique_ptr<VirtualOutputProvider> makeMutterOutputProvider(MutterProviderOptions options) {
  return std::make_unique<MutterOutputProvider>(std::move(options));
}

}  // namespace vorne::wayland
