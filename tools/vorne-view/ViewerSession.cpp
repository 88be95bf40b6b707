/*
 * Holds one client connection to a stream host from connect to close, and turns the packets that
 * arrive into printed lines, sink calls and a result. A session works on the thread that called
 * it: timers, socket handlers and work posted by a control all pass through one queue, so its
 * fields need no lock. Control flows from the connect handler to the hello, then through the
 * packet handler until some cause ends the session and stops the queue. The control object is the
 * part other threads touch; its mutex covers the stop flag, the wished quality and the hooks into
 * the running session.
 */
#include "ViewerSession.h"

#include <cmath>
#include <cstdio>
#include <deque>
#include <ostream>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "transport/Wire.h"
#include "transport/WirePeer.h"

namespace vorne::view {
namespace {

// A count of 2 with one decimal gives "2.0". snprintf cuts the text at 63 characters, so a huge
// value is shortened instead of overrunning the buffer.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

class Session {
 public:
  Session(const ViewerOptions& options, std::vector<std::unique_ptr<FrameSink>>& sinks,
          std::ostream& out, SessionControl* control)
      : options_(options),
        sinks_(sinks),
        out_(out),
        control_(control),
        queue_("vorne-view", QualityOfService::userInteractive,
               DispatchQueue::Threading::callerRuns),
        socket_(queue_.context()) {}

  SessionResult run() {
    asio::error_code error;
    asio::ip::tcp::resolver resolver(queue_.context());
    // numeric_service takes the port text as a number, with no lookup of service names. A failure
    // here comes before the control is attached, so there is nothing to detach.
    const auto endpoints = resolver.resolve(options_.host, std::to_string(options_.port),
                                            asio::ip::tcp::resolver::numeric_service, error);
    if (error) return fail("cannot resolve " + options_.host + ": " + error.message());
    if (control_) {
      control_->attach({[this](std::function<void()> work) { queue_.async(std::move(work)); },
                        [this] { end(SessionEnd::finished, "stopped"); },
                        [this](StreamQuality quality) { requestQuality(quality); }});
      // Checked after attaching, not before: a stop() made earlier shows in the flag, and one made
      // from now on is posted to the queue. Checking first would lose a stop that fell between the
      // two steps.
      if (control_->stopped()) {
        control_->detach();
        return fail("stopped");
      }
    }
    // A host that vanished from the network leaves a SYN unanswered for minutes.
    queue_.asyncAfter(options_.connectTimeout, [this] {
      // A made connection has set peer_, so the timer then fires without effect.
      if (!peer_)
        end(SessionEnd::failed, "cannot connect to " + options_.host + " port " +
                                    std::to_string(options_.port) + ": timed out");
    });
    // Tries the resolved addresses in turn; `e` is set when none of them answered.
    asio::async_connect(
        socket_, endpoints, [this](const asio::error_code& e, const asio::ip::tcp::endpoint& at) {
          if (e) {
            end(SessionEnd::failed, "cannot connect to " + options_.host + " port " +
                                        std::to_string(options_.port) + ": " + e.message());
            return;
          }
          connected(at);
        });
    // Blocks until end() stops the queue; the handlers above run inside this call.
    queue_.run();
    if (control_) control_->detach();
    return result_;
  }

 private:
  // For the exits before the queue runs, when there is no peer or timer to take down; later
  // failures go through end().
  SessionResult fail(std::string message) {
    result_.end = SessionEnd::failed;
    result_.message = std::move(message);
    return result_;
  }

  void connected(const asio::ip::tcp::endpoint& at) {
    const int one = 1;
    // Sends small packets such as acks and pings at once instead of letting the system gather
    // them.
    setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    out_ << "connected " << at.address().to_string() << " port " << at.port() << std::endl;
    startedAt_ = systemUptime();
    result_.connected = true;
    lastFiguresAt_ = startedAt_;
    // The silence limit counts from the connection, so a host that accepts the socket but sends
    // nothing is also caught.
    lastPacketAt_ = startedAt_;
    peer_ = WirePeer::create(std::move(socket_));
    // Both callbacks are set before start(), so that no early packet or close goes unheard.
    peer_->onPacket = [this](Wire::Packet packet) { handle(std::move(packet)); };
    peer_->onClose = [this](std::optional<std::string> reason) {
      if (finished_) return;
      end(SessionEnd::hostClosed,
          "the host closed the connection" + (reason ? " (" + *reason + ")" : std::string()));
    };
    peer_->start(queue_);

    Wire::Hello hello;
    hello.id = options_.id;
    hello.name = options_.name;
    if (options_.timedVideo) hello.timedVideo = true;
    peer_->sendEncoded(Wire::encodePacket(Wire::Kind::hello, Wire::encodeHello(hello)));

    pingTimer_ = std::make_unique<DispatchTimer>(queue_, [this] { ping(); });
    pingTimer_->schedule(options_.pingInterval, options_.pingInterval);
    figuresTimer_ = std::make_unique<DispatchTimer>(queue_, [this] { printFigures(); });
    figuresTimer_->schedule(options_.figuresInterval, options_.figuresInterval);
    if (options_.duration)
      queue_.asyncAfter(*options_.duration, [this] {
        end(SessionEnd::finished, "done after " + fixed(*options_.duration, 1) + " s");
      });
  }

  void handle(Wire::Packet packet) {
    using Kind = Wire::Kind;
    // A packet of whatever kind proves the host alive, even one the switch ignores.
    lastPacketAt_ = systemUptime();
    switch (packet.kind) {
      case Kind::accepted: {
        out_ << "accepted" << std::endl;
        accepted_ = true;
        acceptedAt_ = systemUptime();
        result_.admitted = true;
        for (auto& sink : sinks_) sink->onAccepted();
        // A level asked for through the control wins over the option: with --quality 2 and a later
        // key press for 4, a reconnect asks for 4. accepted_ is already set above, or
        // requestQuality() would drop the request.
        const auto wish = control_ && control_->quality() ? control_->quality() : options_.quality;
        if (wish) requestQuality(*wish);
        break;
      }
      case Kind::busy:
        out_ << "busy" << std::endl;
        end(SessionEnd::busy, "the host is busy with another client");
        break;
      case Kind::status: {
        out_ << "status " << std::string(packet.data.begin(), packet.data.end()) << std::endl;
        // The raw text is printed even when it does not decode; the sinks hear of it only when it
        // does.
        if (const auto status = Wire::decodeVideoStatus(packet.data))
          for (auto& sink : sinks_) sink->onStatus(*status);
        break;
      }
      case Kind::pong:
        if (!pingsInFlight_.empty()) {
          // Pongs carry no number here, so each is paired with the oldest ping still waiting.
          lastRoundTrip_ = systemUptime() - pingsInFlight_.front();
          pingsInFlight_.pop_front();
          for (auto& sink : sinks_) sink->onRoundTrip(*lastRoundTrip_);
        }
        break;
      case Kind::keyframe:
      case Kind::delta:
      case Kind::timedKeyframe:
      case Kind::timedDelta:
        media(packet);
        break;
      default:
        break;
    }
  }

  void media(const Wire::Packet& packet) {
    // Acknowledged before decoding, so a timed packet that turns out malformed is still acked,
    // though it reaches no sink and no count.
    peer_->send(Wire::Kind::ack, {});
    const bool key =
        packet.kind == Wire::Kind::keyframe || packet.kind == Wire::Kind::timedKeyframe;
    // A view, not a copy: a sink that needs the bytes after onAccessUnit() returns has to copy
    // them.
    std::span<const uint8_t> accessUnit = packet.data;
    std::optional<double> time;
    if (Wire::isTimedMedia(packet.kind)) {
      const auto timed = Wire::decodeTimedMedia(packet.data);
      if (!timed) return;
      time = timed->presentationTime;
      accessUnit = timed->accessUnit;
      lastAge_ = systemUptime() - timed->presentationTime;
    }
    ++result_.mediaPackets;
    ++framesThisSecond_;
    // Counts the packet's whole payload, which for timed media is more than the access unit.
    result_.mediaBytes += static_cast<int64_t>(packet.data.size());
    bytesThisSecond_ += static_cast<int64_t>(packet.data.size());
    if (key) ++result_.keyframes;
    for (auto& sink : sinks_) sink->onAccessUnit(key, accessUnit, time);
    if (options_.frames && result_.mediaPackets >= *options_.frames)
      end(SessionEnd::finished, "done after " + std::to_string(result_.mediaPackets) + " frames");
  }

  void requestQuality(StreamQuality quality) {
    if (!accepted_ || !peer_ || peer_->closed()) return;  // sent once admitted
    out_ << "quality " << int(rawValue(quality)) << std::endl;
    peer_->send(Wire::Kind::quality, std::vector<uint8_t>{rawValue(quality)});
  }

  void ping() {
    if (!peer_ || peer_->closed()) return;
    // Looked at only on ping ticks, so the end comes a little after the limit. With ticks every 2
    // s and the last packet at 1 s, the tick at 6 s sees 5 s of silence and goes on; the one at 8
    // s sees 7 s and ends.
    if (systemUptime() - lastPacketAt_ > options_.silenceLimit) {
      end(SessionEnd::silent, "the host stopped answering");
      return;
    }
    pingsInFlight_.push_back(systemUptime());
    // Keeps the queue bounded when a host sends media but no pongs.
    if (pingsInFlight_.size() > 8) pingsInFlight_.pop_front();
    peer_->send(Wire::Kind::ping, {});
  }

  void printFigures() {
    const double now = systemUptime();
    // Rates use the time really passed, not the nominal interval; the floor avoids a division by
    // zero. 250000 bytes in 1 s print as kbps=2000.
    const double span = std::max(1e-3, now - lastFiguresAt_);
    out_ << "figures t=" << fixed(now - startedAt_, 1) << "s packets=" << result_.mediaPackets
         << " bytes=" << result_.mediaBytes << " keyframes=" << result_.keyframes
         << " fps=" << fixed(framesThisSecond_ / span, 1)
         << " kbps=" << fixed(bytesThisSecond_ * 8 / span / 1000, 0);
    if (lastRoundTrip_) out_ << " rttMs=" << fixed(*lastRoundTrip_ * 1000, 2);
    if (lastAge_) {
      // The presentation time is the host's uptime: comparable on the same machine only.
      if (*lastAge_ > -1 && *lastAge_ < 60)
        out_ << " ageMs=" << fixed(*lastAge_ * 1000, 1);
      else
        out_ << " ageMs=n/a";
    }
    for (auto& sink : sinks_) {
      const std::string extra = sink->figures();
      if (!extra.empty()) out_ << ' ' << extra;
    }
    out_ << std::endl;
    framesThisSecond_ = 0;
    bytesThisSecond_ = 0;
    lastFiguresAt_ = now;
  }

  // The first cause wins: later calls, such as a close that follows from closing the peer, change
  // nothing.
  void end(SessionEnd how, std::string message) {
    if (finished_) return;
    finished_ = true;
    result_.end = how;
    if (accepted_) result_.admittedSeconds = systemUptime() - acceptedAt_;
    result_.message = std::move(message);
    if (pingTimer_) pingTimer_->cancel();
    if (figuresTimer_) figuresTimer_->cancel();
    if (peer_) peer_->close();
    asio::error_code ignored;
    // Before the connection this drops the pending connect; afterwards the socket has moved into
    // the peer and this does nothing.
    socket_.close(ignored);
    queue_.stop();
  }

  const ViewerOptions& options_;
  std::vector<std::unique_ptr<FrameSink>>& sinks_;
  std::ostream& out_;
  SessionControl* control_;
  // Declared before the socket, peer and timers that use it, so it is built first and destroyed
  // last of them.
  DispatchQueue queue_;
  asio::ip::tcp::socket socket_;
  std::shared_ptr<WirePeer> peer_;
  std::unique_ptr<DispatchTimer> pingTimer_;
  std::unique_ptr<DispatchTimer> figuresTimer_;
  SessionResult result_;
  bool finished_ = false;
  bool accepted_ = false;
  double startedAt_ = 0;
  double acceptedAt_ = 0;
  double lastPacketAt_ = 0;
  double lastFiguresAt_ = 0;
  int64_t framesThisSecond_ = 0;
  int64_t bytesThisSecond_ = 0;
  std::deque<double> pingsInFlight_;
  std::optional<double> lastRoundTrip_;
  std::optional<double> lastAge_;
};

}  // namespace

// The flag is never cleared, so sessions started later with this control end at once too.
void SessionControl::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // Posted under the lock so that detach() cannot slip between and leave a dead queue.
  if (hooks_) hooks_->post(hooks_->stop);
}

bool SessionControl::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void SessionControl::requestQuality(StreamQuality quality) {
  std::lock_guard lock(mutex_);
  quality_ = quality;
  // Posts a copy of the hooks, since detach() may empty hooks_ before the work runs.
  if (hooks_) hooks_->post([hooks = *hooks_, quality] { hooks.quality(quality); });
}

std::optional<StreamQuality> SessionControl::quality() const {
  std::lock_guard lock(mutex_);
  return quality_;
}

void SessionControl::attach(Hooks hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = std::move(hooks);
}

// Must run before the session is destroyed, because the hooks point into it. Once it returns, no
// other thread can post there.
void SessionControl::detach() {
  std::lock_guard lock(mutex_);
  hooks_.reset();
}

SessionResult runOneSession(const ViewerOptions& options,
                            std::vector<std::unique_ptr<FrameSink>>& sinks, std::ostream& out,
                            SessionControl* control) {
  Session session(options, sinks, out, control);
  return session.run();
}

void finishSinks(std::vector<std::unique_ptr<FrameSink>>& sinks, std::ostream& out) {
  // A problem in one sink does not keep the others from being finished.
  for (auto& sink : sinks)
    if (auto problem = sink->finish()) out << "warning " << *problem << std::endl;
}

SessionResult runViewerSession(const ViewerOptions& options,
                               std::vector<std::unique_ptr<FrameSink>>& sinks, std::ostream& out) {
  auto result = runOneSession(options, sinks, out, nullptr);
  finishSinks(sinks, out);
  return result;
}

}  // namespace vorne::view
