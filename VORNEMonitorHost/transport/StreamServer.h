// The host's end of the stream: listens on TCP (dual-stack), advertises itself by mDNS, and
// serves one client at a time. The first client to connect while the server is free is the
// candidate; a valid hello admits it; it keeps the session until it disconnects,
// misbehaves or stays silent too long. Others that connect meanwhile get `busy` and are
// disconnected. The server also decides which encoded frames are sent and how fast
// (FrameDelivery).
//
// Thread: the server owns one serial queue; every handler and all state live there.
// start, stop, send, beginSource and updateSourceMessage enqueue their work and return at
// once; canEncodeFrame waits for the queue's answer and so must not be called from it.
// onQuality and onStatus are called on the server's queue: the receiver moves the work to
// its own thread and must not call back synchronously (the host model hops to main and
// captures its serverID in the closures it passes here). Destroy the server from any
// thread other than its queue; the destructor disconnects the client and withdraws the
// advertisement.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "encoding/EncodedFrame.h"
#include "encoding/StreamQuality.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Uuid.h"
#include "transport/FrameDelivery.h"
#include "transport/PeerTransport.h"
#include "transport/ServiceAdvertiser.h"
#include "transport/Wire.h"
#include "transport/WirePeer.h"

namespace vorne {

// What may wait in the client's send queue: all frames the flow control allows in flight,
// twice over, and room for control packets. Only a client that acknowledges frames it has
// not read, or pings without reading the pongs, gets there; its session ends.
inline constexpr std::size_t defaultSendQueueLimit =
    2 * (FrameDelivery::maxBytesInFlight +
         FrameDelivery::maxFramesInFlight * (Wire::headerSize + Wire::timedPrefixBytes)) +
    64 * 1024;

struct StreamServerOptions {
  double admissionDeadline = 5.0;  // a candidate must send its hello within this
  double silenceLimit = 6.0;       // a client silent for longer is disconnected
  double busyCloseDelay = 2.0;     // a turned-away client is closed by then at the latest
  double tickInterval = 1.0;
  double reportInterval = 2.0;  // the VORNE_SEND line
  Clock clock = systemUptimeClock();
  std::size_t sendQueueLimit = defaultSendQueueLimit;  // bytes; see WirePeer::setSendLimit
  // SO_SNDBUF of each client socket; 0 keeps the system's auto-tuned buffer. Tests shrink it
  // so that a client that stops reading fills the send queue after a few kilobytes.
  int socketSendBuffer = 0;
  // Made at the first start(); may return nullptr for no advertisement.
  std::function<std::unique_ptr<ServiceAdvertiser>()> makeAdvertiser = makeAvahiAdvertiser;
};

// The user-facing text of a listener that could not be had on `port`.
std::string listenFailureText(const std::error_code& error, uint16_t port);

class StreamServer {
 public:
  static constexpr std::size_t sendQueueLimit = defaultSendQueueLimit;

  struct Status {
    enum class Kind { connected, failed, waiting };
    Kind kind = Kind::waiting;
    std::string text;  // connected: the device name (48 characters at most); failed: why

    static Status connected(std::string name) { return {Kind::connected, std::move(name)}; }
    static Status failed(std::string text) { return {Kind::failed, std::move(text)}; }
    static Status waiting() { return {Kind::waiting, {}}; }
    bool operator==(const Status&) const = default;
  };

  using OnQuality = std::function<void(StreamQuality)>;
  using OnStatus = std::function<void(Status)>;

  // Nothing listens until start().
  StreamServer(OnQuality onQuality, OnStatus onStatus, StreamServerOptions options = {});
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // Listens on `port` (0: any free port) and advertises `name`. Does nothing while a
  // listener exists. Reports waiting once listening, failed when the port cannot be had.
  void start(std::string name, uint16_t port = Wire::port);
  // Closes the listener, the advertisement and any client, without reporting waiting.
  void stop();

  // A client that reached the host another way (the browser viewer's WebSocket), already
  // connected: it joins the same admission as a TCP client, busy included. Dropped (closed)
  // while the server is not listening. Any thread.
  void adopt(std::unique_ptr<PeerTransport> transport);

  // Whether the capture may encode a picture now: a client is admitted and the frames in
  // flight fit the encoding window.
  bool canEncodeFrame();
  void send(EncodedFrame frame, std::optional<Uuid> generation);
  void beginSource(Uuid generation, std::optional<std::string> message);
  void updateSourceMessage(std::optional<std::string> message);

  // The port listened on, 0 when not listening. Any thread.
  uint16_t listeningPort() const { return listeningPort_.load(); }

  // What the server holds, for tests and benchmarks. Waits for the queue.
  struct Figures {
    int64_t sentFrames = 0;
    int64_t droppedFrames = 0;
    int64_t throttleTicks = 0;
    std::size_t framesInFlight = 0;
    std::size_t bytesInFlight = 0;
    std::size_t bytesQueuedForSocket = 0;  // handed to the peer, write not completed
    std::size_t bytesHeldForSocket = 0;    // the memory the peer's send queue holds for them
    int encodingWindow = 0;
    bool admitted = false;
    int64_t receivedPackets = 0;  // from the current client, this session
  };
  Figures figures();

 private:
  void startOnQueue(const std::string& name, uint16_t port);
  void stopOnQueue();
  void acceptNext(uint64_t listenerEpoch);
  void handleNewConnection(std::shared_ptr<WirePeer> newcomer);
  void turnAway(const std::shared_ptr<WirePeer>& newcomer);
  void handlePacket(Wire::Packet packet);
  void admit();
  void tick();
  void deliver(const EncodedFrame& frame, const std::optional<Uuid>& generation);
  void sendStatus(const std::optional<std::string>& json);
  void resetSession();
  void report(Status status);
  // The VORNE_SESSION line of a connection that ended.
  void logSessionEnd(const WirePeer& peer, std::string_view stage, double startedAt,
                     std::string reason);
  // A peer that is closed waits only for its end to be reported: it is no longer admitted.
  bool admitted() const { return peer_ && !peer_->closed() && isApproved_; }

  OnQuality onQuality_;
  OnStatus onStatus_;
  StreamServerOptions options_;
  std::unique_ptr<DispatchQueue> queue_;

  // Everything below is touched only on queue_.
  std::optional<asio::ip::tcp::acceptor> listener_;
  uint64_t listenerEpoch_ = 0;  // completions of an older listener are ignored
  std::unique_ptr<DispatchTimer> timer_;
  std::unique_ptr<ServiceAdvertiser> advertiser_;
  std::shared_ptr<WirePeer> peer_;
  std::vector<std::shared_ptr<WirePeer>> turnedAway_;  // told busy, closing
  std::optional<Wire::Hello> hello_;
  bool isApproved_ = false;
  int64_t receivedPackets_ = 0;
  double deadline_ = 0;
  double lastMessage_ = 0;
  double lastReport_ = 0;
  FrameDelivery delivery_;

  std::atomic<uint16_t> listeningPort_{0};
};

// The TCP options of a stream connection: no delay; keep-alive after 5 s idle, every 2 s,
// 3 probes; interactive-video class (DSCP AF41, socket priority 5). Best effort: an option
// the system refuses is skipped.
void applyStreamSocketOptions(int socketDescriptor);

// The first `count` characters (Unicode code points) of UTF-8 text.
std::string prefixCharacters(const std::string& text, std::size_t count);

}  // namespace vorne
