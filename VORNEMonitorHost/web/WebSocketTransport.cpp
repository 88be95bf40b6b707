/*
 * Presents a WebSocketChannel as a PeerTransport: calls go straight through to the channel, and
 * completions come back translated from its three-part result to the (error, count) pair a Handler
 * takes.
 */
#include "web/WebSocketTransport.h"

namespace vorne::web {
namespace {

class WebSocketTransport final : public PeerTransport {
 public:
  explicit WebSocketTransport(std::unique_ptr<WebSocketChannel> channel)
      : channel_(std::move(channel)) {}
  ~WebSocketTransport() override { channel_->close(); }

  bool attach(DispatchQueue& queue) override {
    // Holds the queue by reference, so it must outlive every completion the channel posts.
    channel_->attach([&queue](std::function<void()> work) { queue.async(std::move(work)); });
    return true;
  }
  void readExactly(std::span<uint8_t> buffer, Handler done) override {
    channel_->read(buffer, adapt(std::move(done)));
  }
  void write(std::span<const uint8_t> bytes, Handler done) override {
    channel_->write(bytes, adapt(std::move(done)));
  }
  void close() override { channel_->close(); }
  std::string remoteAddress() const override { return channel_->remoteAddress(); }

 private:
  // An orderly close carries no error, so it becomes asio's eof: ended with n = 0 reaches the
  // handler as (eof, 0), not as success.
  static WebSocketChannel::Done adapt(Handler done) {
    return [done = std::move(done)](std::error_code error, bool ended, std::size_t n) {
      done(ended ? asio::error_code(asio::error::eof) : error, n);
    };
  }
  std::unique_ptr<WebSocketChannel> channel_;
};

}  // namespace

std::unique_ptr<PeerTransport> makeWebSocketTransport(std::unique_ptr<WebSocketChannel> channel) {
  return std::make_unique<WebSocketTransport>(std::move(channel));
}

}  // namespace vorne::web
