/*
 * Accepts connections, gives one client at a time the session and streams encoded frames to it.
 * Public calls hop onto one serial queue, where the listener, timer, peer and FrameDelivery live,
 * so that state needs no locks. A connection becomes the peer, must send a valid hello to be
 * admitted, and then receives statuses and media through deliver(); further connections are told
 * the server is busy. When the peer closes, its callback resets the session and the seat is free
 * again. The listener epoch and the comparison with peer_ make late callbacks harmless after a
 * stop or a change of client.
 */
#include "transport/StreamServer.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

#include <asio/ip/v6_only.hpp>

#include "platform/Diagnostics.h"

namespace vorne {
namespace {

// These errors pass without harm to the listening socket, so accepting goes on after a pause; any
// other error stops the server. ENFILE, the system-wide descriptor limit, is compared by number
// next to the per-process limit in no_descriptors.
bool isTransientAcceptError(const asio::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error == asio::error::connection_aborted ||
         error.value() == ENFILE || error == asio::error::interrupted;
}

constexpr double acceptRetryDelay = 0.1;
// DSCP fills the upper six bits of the byte, so AF41, which is 34, becomes 34 * 4 = 136.
constexpr int dscpAf41Tos = 34 << 2;
constexpr int interactiveVideoPriority = 5;

}  // namespace

void applyStreamSocketOptions(int fd) {
  // A vanished client is noticed after 5 s of idle time plus 3 unanswered probes 2 s apart, about
  // 11 s. Results are not checked, as the stream works without these options.
  const int on = 1, idle = 5, interval = 2, count = 3;
  const int tos = dscpAf41Tos, priority = interactiveVideoPriority;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  // IPv4 and v4-mapped traffic use IP_TOS, IPv6 the traffic class; one of them may not apply.
  setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
  setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority);
}

// Counts UTF-8 code points, so a cut does not fall inside a valid character: for two characters of
// three bytes each and a count of 1, the result is the first three bytes. A stray continuation
// byte counts as one character, and a sequence cut short by the end of the text is kept as it is.
std::string prefixCharacters(const std::string& text, std::size_t count) {
  std::size_t i = 0, characters = 0;
  while (i < text.size() && characters < count) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80    ? 1
                         : lead >= 0xF0 ? 4
                         : lead >= 0xE0 ? 3
                         : lead >= 0xC0 ? 2
                                        : 1;
    i = std::min(text.size(), i + length);
    ++characters;
  }
  return text.substr(0, i);
}

StreamServer::StreamServer(OnQuality onQuality, OnStatus onStatus, StreamServerOptions options)
    : onQuality_(std::move(onQuality)),
      onStatus_(std::move(onStatus)),
      options_(std::move(options)),
      queue_(
          std::make_unique<DispatchQueue>("vorne.stream-server", QualityOfService::userInitiated)) {
  const double now = options_.clock();
  deadline_ = now;
  lastMessage_ = now;
  lastReport_ = now;
}

StreamServer::~StreamServer() {
  // Sockets, timer and advertiser are torn down on the queue that uses them, and the destructor
  // waits for that before it ends the queue.
  queue_->sync([this] {
    stopOnQueue();
    advertiser_.reset();
  });
  queue_.reset();  // joins the thread; work not yet started is dropped
}

void StreamServer::start(std::string name, uint16_t port) {
  queue_->async([this, name = std::move(name), port] { startOnQueue(name, port); });
}

void StreamServer::stop() {
  queue_->async([this] { stopOnQueue(); });
}

bool StreamServer::canEncodeFrame() {
  // Blocks the caller until the queue has answered, since the encoder needs the decision before it
  // starts on a frame.
  return queue_->sync([this] { return delivery_.canEncodeFrame(admitted()); });
}

void StreamServer::send(EncodedFrame frame, std::optional<Uuid> generation) {
  queue_->async([this, frame = std::move(frame), generation] { deliver(frame, generation); });
}

void StreamServer::beginSource(Uuid generation, std::optional<std::string> message) {
  queue_->async([this, generation, message = std::move(message)] {
    sendStatus(delivery_.beginSource(generation, message, admitted()));
  });
}

void StreamServer::updateSourceMessage(std::optional<std::string> message) {
  queue_->async([this, message = std::move(message)] {
    sendStatus(delivery_.updateSourceMessage(message, admitted()));
  });
}

void StreamServer::logSessionEnd(const WirePeer& peer, std::string_view stage, double startedAt,
                                 std::string reason) {
  // The reason is the last field and runs to the end of the line (platform texts have
  // spaces); nothing in it may start another line.
  for (char& c : reason)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", std::max(0.0, options_.clock() - startedAt));
  writeDiagnosticLine("VORNE_SESSION end peer=" + peer.remoteAddress() +
                      " stage=" + std::string(stage) + " seconds=" + seconds + " reason=" + reason);
}

StreamServer::Figures StreamServer::figures() {
  // Read in one piece of queue work, so the figures belong to the same moment.
  return queue_->sync([this] {
    Figures f;
    f.sentFrames = delivery_.sentFrames();
    f.droppedFrames = delivery_.droppedFrames();
    f.throttleTicks = delivery_.throttleTicks();
    f.framesInFlight = delivery_.inFlight().size();
    f.bytesInFlight = delivery_.bytesInFlight();
    f.bytesQueuedForSocket = peer_ ? peer_->queuedBytes() : 0;
    f.bytesHeldForSocket = peer_ ? peer_->heldBytes() : 0;
    f.encodingWindow = delivery_.encodingWindow();
    f.admitted = admitted();
    f.receivedPackets = receivedPackets_;
    return f;
  });
}

void StreamServer::report(Status status) {
  auto handler = onStatus_;
  if (handler) handler(std::move(status));
}

std::string listenFailureText(const std::error_code& error, uint16_t port) {
  // The one failure a user can fix: say which port and how to pick another.
  if (error == asio::error::address_in_use)
    return "端口 " + std::to_string(port) +
           " 已被其他程序占用 · 关闭那个程序，或用 --port 选另一个端口";
  return error.message();
}

void StreamServer::startOnQueue(const std::string& name, uint16_t port) {
  // A second start is ignored while listening, even with another name or port; stop() has to come
  // first.
  if (listener_) return;
  using asio::ip::tcp;
  tcp::acceptor acceptor(queue_->context());
  asio::error_code error;
  // One IPv6 socket that also takes IPv4 (mapped); IPv4 alone where IPv6 is off.
  acceptor.open(tcp::v6(), error);
  bool dualStack = !error;
  if (dualStack) {
    // Must be set before bind. If the system refuses it, the socket would take IPv6 clients only,
    // so it is given up for an IPv4 one.
    acceptor.set_option(asio::ip::v6_only(false), error);
    if (error) {
      acceptor.close(error);
      dualStack = false;
    }
  }
  if (!dualStack) {
    acceptor.open(tcp::v4(), error);
    if (error) {
      report(Status::failed(error.message()));
      return;
    }
  }
  // Lets a restarted host bind the port while connections of the previous run linger in TIME_WAIT.
  // A failure here is not fatal; bind overwrites the error.
  acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  const auto address = dualStack ? asio::ip::address(asio::ip::address_v6::any())
                                 : asio::ip::address(asio::ip::address_v4::any());
  acceptor.bind(tcp::endpoint(address, port), error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    report(Status::failed(listenFailureText(error, port)));
    return;
  }
  // With port 0 the system picks one, so the port actually bound is what gets advertised.
  const uint16_t boundPort = acceptor.local_endpoint(error).port();

  if (!advertiser_ && options_.makeAdvertiser) advertiser_ = options_.makeAdvertiser();
  if (advertiser_) advertiser_->publish(name, boundPort);

  // Set only once the port is bound and listening, so a failed start leaves no listener and can be
  // tried again.
  listener_.emplace(std::move(acceptor));
  listeningPort_ = boundPort;
  // Each start and stop moves the epoch on. Work queued under an older one sees the mismatch and
  // ends, even if a new listener exists by then.
  const uint64_t epoch = ++listenerEpoch_;
  acceptNext(epoch);
  // The listener reports ready from the queue, as a platform listener would.
  queue_->async([this, epoch] {
    if (listener_ && epoch == listenerEpoch_) report(Status::waiting());
  });

  timer_ = std::make_unique<DispatchTimer>(*queue_, [this] { tick(); });
  timer_->schedule(options_.tickInterval, options_.tickInterval, 0);
}

// One accept is outstanding at a time; its handler arms the next one. The caller must make sure
// that listener_ is set.
void StreamServer::acceptNext(uint64_t epoch) {
  listener_->async_accept(
      [this, epoch](const asio::error_code& error, asio::ip::tcp::socket socket) {
        if (!listener_ || epoch != listenerEpoch_) return;
        if (error) {
          if (isTransientAcceptError(error)) {
            // Out of descriptors or a connection gone before accept: try again shortly.
            queue_->asyncAfter(acceptRetryDelay, [this, epoch] {
              if (listener_ && epoch == listenerEpoch_) acceptNext(epoch);
            });
            return;
          }
          const std::string text = error.message();
          // Stopping comes before the report, so whoever hears of the failure finds the server
          // already stopped and the port released.
          stopOnQueue();
          report(Status::failed(text));
          return;
        }
        applyStreamSocketOptions(socket.native_handle());
        if (options_.socketSendBuffer > 0)
          setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &options_.socketSendBuffer,
                     sizeof options_.socketSendBuffer);
        handleNewConnection(WirePeer::create(std::move(socket)));
        if (listener_ && epoch == listenerEpoch_) acceptNext(epoch);
      });
}

// Serves stop(), the destructor and a fatal accept error. Each step checks what exists, so it may
// run twice or before any start.
void StreamServer::stopOnQueue() {
  if (listener_) {
    asio::error_code ignored;
    listener_->close(ignored);
    listener_.reset();
    ++listenerEpoch_;
    listeningPort_ = 0;
  }
  if (advertiser_) advertiser_->withdraw();
  if (timer_) {
    timer_->cancel();
    timer_.reset();
  }
  // The close callback sees no listener and so reports nothing.
  if (peer_ && !peer_->closed()) peer_->close("stopped");
  // Iterates over a copy because a newcomer's onClose erases it from turnedAway_, which would
  // invalidate the loop's iterators.
  for (auto& newcomer : std::vector(turnedAway_)) newcomer->close();
  turnedAway_.clear();
  resetSession();
}

void StreamServer::resetSession() {
  // With peer_ empty, later callbacks of the old peer no longer match it and do nothing.
  peer_.reset();
  hello_.reset();
  isApproved_ = false;
  receivedPackets_ = 0;
  delivery_.resetSession();
}

void StreamServer::adopt(std::unique_ptr<PeerTransport> transport) {
  // The queue takes copyable work; the box hands the transport over once.
  auto box = std::make_shared<std::unique_ptr<PeerTransport>>(std::move(transport));
  queue_->async([this, box] {
    // The transport takes the same path as an accepted socket. If the server is not listening, it
    // stays in the box and is destroyed with it.
    if (listener_ && *box) handleNewConnection(WirePeer::create(std::move(*box)));
  });
}

void StreamServer::handleNewConnection(std::shared_ptr<WirePeer> newcomer) {
  // The seat is taken from the moment of connection, before any hello; the admission deadline
  // keeps a silent connection from holding it.
  if (peer_) {
    turnAway(newcomer);
    return;
  }
  peer_ = newcomer;
  newcomer->setSendLimit(options_.sendQueueLimit);
  lastMessage_ = options_.clock();
  deadline_ = lastMessage_ + options_.admissionDeadline;
  // The callbacks are stored in the peer itself, so a shared pointer in them would keep it alive
  // forever.
  std::weak_ptr<WirePeer> weak = newcomer;
  newcomer->onPacket = [this, weak](Wire::Packet packet) {
    auto peer = weak.lock();
    if (peer && peer == peer_) handlePacket(std::move(packet));
  };
  newcomer->onClose = [this, weak, connectedAt = lastMessage_](std::optional<std::string> reason) {
    auto peer = weak.lock();
    if (!peer || peer != peer_) return;
    // Logged before resetSession(), which clears isApproved_ and with it the stage to report.
    logSessionEnd(*peer, isApproved_ ? "admitted" : "candidate", connectedAt,
                  reason.value_or("client-closed"));
    resetSession();
    if (listener_) report(Status::waiting());
  };
  // Started last, so that no packet or close can arrive before its callback is in place.
  newcomer->start(*queue_);
}

void StreamServer::turnAway(const std::shared_ptr<WirePeer>& newcomer) {
  // This list keeps the newcomer alive, since the callbacks below hold only weak pointers.
  turnedAway_.push_back(newcomer);
  std::weak_ptr<WirePeer> weak = newcomer;
  // The connection closes once the busy packet has been written; closing right after send() could
  // cut it off.
  newcomer->onReady = [weak] {
    if (auto peer = weak.lock())
      peer->send(Wire::Kind::busy, {}, [weak] {
        if (auto done = weak.lock()) done->close();
      });
  };
  newcomer->onClose = [this, weak, connectedAt = options_.clock()](std::optional<std::string>) {
    auto peer = weak.lock();
    if (peer) logSessionEnd(*peer, "busy", connectedAt, "busy");
    std::erase(turnedAway_, peer);
  };
  newcomer->start(*queue_);
  // Covers a newcomer that never becomes ready or does not take the packet: it is closed after the
  // delay in either case.
  queue_->asyncAfter(options_.busyCloseDelay, [weak] {
    if (auto peer = weak.lock()) peer->close();
  });
}

void StreamServer::handlePacket(Wire::Packet packet) {
  // Any packet counts as a sign of life, whatever its kind, and postpones the silence limit.
  lastMessage_ = options_.clock();
  ++receivedPackets_;
  switch (packet.kind) {
    case Wire::Kind::hello: {
      std::optional<Wire::Hello> hello;
      // A second hello is not decoded, so it leaves `hello` empty and ends the session just like a
      // malformed one or another version.
      if (!hello_) hello = Wire::decodeHello(packet.data);
      if (!hello || hello->version != Wire::protocolVersion) {
        peer_->close("不兼容的监看版本");
        return;
      }
      hello_ = std::move(hello);
      admit();
      return;
    }
    case Wire::Kind::quality: {
      if (!isApproved_ || packet.data.size() != 1) return;
      const auto quality = streamQualityFromRaw(packet.data[0]);
      // Asking for the current level returns false, so the encoder is not bothered with it.
      if (quality && delivery_.requestQuality(*quality)) {
        auto handler = onQuality_;
        if (handler) handler(*quality);
      }
      return;
    }
    case Wire::Kind::ping:
      if (peer_) peer_->send(Wire::Kind::pong, {});
      return;
    case Wire::Kind::ack:
      delivery_.acknowledge(admitted(), options_.clock());
      return;
    default:
      return;
  }
}

// Sends `accepted` ahead of the source note and marks the session approved last, when both packets
// have been taken without ending the peer.
void StreamServer::admit() {
  if (!hello_ || !peer_) return;
  peer_->send(Wire::Kind::accepted, {});
  // Before any picture the client still sees what the host is waiting for.
  sendStatus(delivery_.admit());
  // A send that ends the peer (its queue over the limit) reports the end afterwards; the
  // client never got `accepted`, so it is neither admitted nor reported connected.
  if (peer_->closed()) return;
  isApproved_ = true;
  report(Status::connected(prefixCharacters(hello_->name, 48)));
}

void StreamServer::tick() {
  if (!peer_) return;
  const double now = options_.clock();
  // Ticks come a little late, never early; a small allowance keeps the line every two
  // ticks instead of every third when one is late.
  const double reportAllowance = options_.tickInterval * 0.05;
  // With a tick of 1 s and a report interval of 2 s, the allowance is 0.05 s, so a gap of 1.96 s
  // still counts as due.
  if (isApproved_ && now - lastReport_ >= options_.reportInterval - reportAllowance) {
    writeDiagnosticLine(delivery_.reportLine());
    lastReport_ = now;
  }
  if (peer_->closed()) return;
  // The silence limit applies before and after admission, the hello deadline only before it.
  if (now - lastMessage_ > options_.silenceLimit)
    peer_->close("silence");
  else if (!isApproved_ && now > deadline_)
    peer_->close("no-hello");
}

void StreamServer::deliver(const EncodedFrame& frame, const std::optional<Uuid>& generation) {
  const bool timed = hello_ && hello_->timedVideo.value_or(false);
  const auto decision = delivery_.offer(frame, generation, admitted(), timed, options_.clock());
  if (decision.outcome != FrameDelivery::Decision::Outcome::sent) return;
  // The status goes first because it tells the client the size and level of the media that
  // follows.
  sendStatus(decision.statusJson);
  if (!peer_ || peer_->closed()) return;  // the status crossed the send-queue limit
  peer_->sendEncoded(Wire::encodeMediaPacket(
      decision.mediaKind, decision.timed ? frame.presentationTime : std::nullopt, frame.data));
}

void StreamServer::sendStatus(const std::optional<std::string>& json) {
  // Empty text means there is nothing to tell the client, so callers can pass on a FrameDelivery
  // result unchecked.
  if (json && peer_)
    peer_->send(Wire::Kind::status,
                std::span(reinterpret_cast<const uint8_t*>(json->data()), json->size()));
}

}  // namespace vorne
