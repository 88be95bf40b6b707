/*
 * Carries a peer's bytes over a connected TCP socket and formats its remote address for display.
 * The address is read once at construction, so it is still available after the socket closes.
 * Reads and writes use asio's composed operations, which call the handler once, when the whole
 * buffer is done or an error occurs.
 */
#include "transport/PeerTransport.h"

#include <asio/read.hpp>
#include <asio/write.hpp>

namespace vorne {

std::string describeEndpoint(const asio::ip::address& given, uint16_t port) {
  auto address = given;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  // The brackets around an IPv6 address keep its colons apart from the one before the port.
  const std::string text = std::to_string(port);
  return address.is_v6() ? "[" + address.to_string() + "]:" + text
                         : address.to_string() + ":" + text;
}

namespace {

class TcpPeerTransport final : public PeerTransport {
 public:
  explicit TcpPeerTransport(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    asio::error_code error;
    const auto endpoint = socket_.remote_endpoint(error);
    remoteAddress_ = error ? "unknown" : describeEndpoint(endpoint.address(), endpoint.port());
  }
  ~TcpPeerTransport() override { close(); }

  bool attach(DispatchQueue& queue) override {
    asio::execution_context& socketContext =
        asio::query(socket_.get_executor(), asio::execution::context);
    // A socket cannot move to another io_context, so attaching only compares the identity of the
    // two contexts.
    return &socketContext == static_cast<asio::execution_context*>(&queue.context());
  }
  void readExactly(std::span<uint8_t> buffer, Handler done) override {
    asio::async_read(socket_, asio::buffer(buffer.data(), buffer.size()), std::move(done));
  }
  void write(std::span<const uint8_t> bytes, Handler done) override {
    asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), std::move(done));
  }
  void close() override {
    // Errors are ignored because the client may have disconnected first, and the destructor calls
    // this again after an explicit close.
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  std::string remoteAddress() const override { return remoteAddress_; }

 private:
  asio::ip::tcp::socket socket_;
  std::string remoteAddress_;
};

}  // namespace

std::unique_ptr<PeerTransport> makeTcpPeerTransport(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpPeerTransport>(std::move(socket));
}

}  // namespace vorne
