// The byte stream under a WirePeer: a TCP socket for native clients, a WebSocket for the
// browser viewer. The peer's framing, limits and session rules sit above it unchanged.
//
// Thread: attach() is called once, from the queue the peer runs on, before any read or
// write; every later call comes from that queue and every completion runs on it. A
// completion may still arrive after close() (with an error, or one already on its way):
// the peer ignores it. One read and one write may be outstanding at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/Dispatch.h"

namespace vorne {

class PeerTransport {
 public:
  using Handler = std::function<void(const asio::error_code&, std::size_t)>;

  virtual ~PeerTransport() = default;

  // Binds completions to `queue`. False when the transport cannot run there (a socket of
  // another io_context): a programming error the peer refuses loudly.
  virtual bool attach(DispatchQueue& queue) = 0;
  // Fills all of `buffer` or fails; an orderly end of the stream is asio::error::eof.
  virtual void readExactly(std::span<uint8_t> buffer, Handler done) = 0;
  // Writes all of `bytes` as one message; the caller keeps them alive until done runs.
  virtual void write(std::span<const uint8_t> bytes, Handler done) = 0;
  virtual void close() = 0;
  // "192.0.2.7:50312", "[2001:db8::7]:50312", or "unknown".
  virtual std::string remoteAddress() const = 0;
};

// A connected TCP socket; its io_context must be the one of the queue it is attached to.
std::unique_ptr<PeerTransport> makeTcpPeerTransport(asio::ip::tcp::socket socket);

// The text form of remoteAddress() (IPv4-mapped addresses as IPv4).
std::string describeEndpoint(const asio::ip::address& address, uint16_t port);

}  // namespace vorne
