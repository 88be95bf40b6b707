// One client connection in the packet framing (TCP, or a WebSocket: PeerTransport): reads packets
// one after another (exactly one read outstanding, each exactly as long as the framing says,
// payload limits checked before any payload is read), writes packets in order one message at a
// time, and ends itself at the first error, reporting the end exactly once.
//
// Thread: everything (callbacks, send, close) on the queue given to start(), to which the
// transport attaches (a TCP socket must belong to its io_context). Owned by shared_ptr; platform
// completions refer to the peer weakly, so a peer its owner let go reports nothing more, and
// destroying it closes the connection.
//
// send never calls back into the owner: a send that ends the peer (the send-queue limit)
// reports onClose later, from the queue, so the caller may go on using its own state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "platform/Dispatch.h"
#include "transport/PeerTransport.h"
#include "transport/Wire.h"

namespace vorne {

class WirePeer : public std::enable_shared_from_this<WirePeer> {
 public:
  using Completion = std::function<void()>;

  // Nothing happens on the network until start().
  static std::shared_ptr<WirePeer> create(asio::ip::tcp::socket socket);
  static std::shared_ptr<WirePeer> create(std::unique_ptr<PeerTransport> transport);
  ~WirePeer();
  WirePeer(const WirePeer&) = delete;
  WirePeer& operator=(const WirePeer&) = delete;

  // Set by the owner after creation and before start().
  std::function<void()> onReady = [] {};
  std::function<void(Wire::Packet)> onPacket = [](Wire::Packet) {};
  // The reason for the end: a platform error's text, a framing failure, or absent.
  std::function<void(std::optional<std::string>)> onClose = [](std::optional<std::string>) {};

  // The socket is connected already; ready is reported from the queue, then reading begins.
  void start(DispatchQueue& queue);

  // Header and payload as one message, after every message sent before it. `completion`
  // runs once the bytes have been handed to the kernel; on a closed peer nothing is sent
  // and it never runs; a failed write closes the peer and skips it, as does a close while
  // the message still waits.
  void send(Wire::Kind kind, std::span<const uint8_t> payload, Completion completion = {});
  // A message built already (Wire::encodePacket or encodeMediaPacket).
  void sendEncoded(std::vector<uint8_t> message, Completion completion = {});

  // Once only: cancels the connection and calls onClose(reason) before returning.
  void close(std::optional<std::string> reason = std::nullopt);

  bool closed() const { return closed_; }
  // Bytes accepted by send() whose write has not completed yet (wire bytes).
  std::size_t queuedBytes() const;
  // The memory the send queue holds for them: buffers' capacities and per-message
  // bookkeeping. Small messages share buffers, so this stays near queuedBytes() even for a
  // flood of five-byte packets.
  std::size_t heldBytes() const;

  // A send that would make queuedBytes() exceed `bytes` ends the peer instead, with
  // sendLimitReason: the peer is not reading what it is sent. The peer is closed when send
  // returns (closed() is true, nothing more goes out, queued messages are dropped);
  // onClose follows from the queue. Default: no limit.
  void setSendLimit(std::size_t bytes) { sendLimit_ = bytes; }
  static constexpr std::string_view sendLimitReason = "监看发送队列超出限制";

  // The remote end as "192.0.2.7:50312" or "[2001:db8::7]:50312" (IPv4-mapped addresses
  // as IPv4), read when the peer was created; "unknown" when the socket had none.
  const std::string& remoteAddress() const { return remoteAddress_; }

 private:
  struct Io;
  explicit WirePeer(std::unique_ptr<PeerTransport> transport);
  void readNext();
  void handleRead(const asio::error_code& error, std::size_t transferred);
  void writeNext();
  // Cancels the connection and drops what waits to be written; reports nothing.
  void shutDown();

  std::shared_ptr<Io> io_;  // shared with in-flight completions, which may outlive the peer
  bool closed_ = false;
  bool writing_ = false;
  std::size_t sendLimit_ = SIZE_MAX;
  DispatchQueue* queue_ = nullptr;  // set by start()
  std::string remoteAddress_;
};

}  // namespace vorne
