#include "transport/WirePeer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace vorne {

struct WirePeer::Io {
  explicit Io(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  asio::ip::tcp::socket socket;
  Wire::PacketReader reader;
  struct Outgoing {
    std::vector<uint8_t> bytes;
    Completion completion;
  };
  std::deque<Outgoing> outgoing;  // front is being written
  std::size_t queuedBytes = 0;
};

std::shared_ptr<WirePeer> WirePeer::create(asio::ip::tcp::socket socket) {
  return std::shared_ptr<WirePeer>(new WirePeer(std::move(socket)));
}

WirePeer::WirePeer(asio::ip::tcp::socket socket) : io_(std::make_shared<Io>(std::move(socket))) {}

WirePeer::~WirePeer() {
  asio::error_code ignored;
  io_->socket.close(ignored);
}

void WirePeer::start(DispatchQueue& queue) {
  // Completions run where the socket's executor runs them: it must be this queue.
  asio::execution_context& socketContext =
      asio::query(io_->socket.get_executor(), asio::execution::context);
  if (&socketContext != static_cast<asio::execution_context*>(&queue.context())) {
    std::fprintf(stderr, "fatal: WirePeer socket does not belong to queue %s\n",
                 queue.label().c_str());
    std::abort();
  }
  queue.async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    auto ready = self->onReady;  // the callback may replace itself
    ready();
    if (!self->closed_) self->readNext();
  });
}

void WirePeer::readNext() {
  auto target = io_->reader.next();
  asio::async_read(
      io_->socket, asio::buffer(target.data(), target.size()),
      [weak = weak_from_this(), io = io_](const asio::error_code& error, std::size_t transferred) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        self->handleRead(error, transferred);
      });
}

void WirePeer::handleRead(const asio::error_code& error, std::size_t transferred) {
  if (error || transferred != io_->reader.next().size()) {
    // The peer ending the stream early is an end without a reason.
    if (error && error != asio::error::eof)
      close(error.message());
    else
      close();
    return;
  }
  auto self = shared_from_this();  // onPacket may let the peer go
  auto step = io_->reader.complete();
  if (step.failure) {
    close(std::string(Wire::description(*step.failure)));
    return;
  }
  if (step.packet) {
    auto handler = onPacket;
    handler(std::move(*step.packet));
  }
  if (!closed_) readNext();
}

void WirePeer::send(Wire::Kind kind, std::span<const uint8_t> payload, Completion completion) {
  if (closed_) return;
  sendEncoded(Wire::encodePacket(kind, payload), std::move(completion));
}

void WirePeer::sendEncoded(std::vector<uint8_t> message, Completion completion) {
  if (closed_) return;
  if (message.size() > sendLimit_ - std::min(sendLimit_, io_->queuedBytes)) {
    close(std::string(sendLimitReason));
    return;
  }
  io_->queuedBytes += message.size();
  io_->outgoing.push_back({std::move(message), std::move(completion)});
  if (!writing_) writeNext();
}

void WirePeer::writeNext() {
  if (closed_ || io_->outgoing.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  auto& front = io_->outgoing.front();
  asio::async_write(
      io_->socket, asio::buffer(front.bytes),
      [weak = weak_from_this(), io = io_](const asio::error_code& error, std::size_t) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        if (error) {
          self->close(error.message());
          return;
        }
        auto done = std::move(io->outgoing.front());
        io->outgoing.pop_front();
        io->queuedBytes -= done.bytes.size();
        if (done.completion) done.completion();
        if (!self->closed_) self->writeNext();
      });
}

void WirePeer::close(std::optional<std::string> reason) {
  if (closed_) return;
  auto self = shared_from_this();  // the owner may drop the peer inside onClose
  closed_ = true;
  asio::error_code ignored;
  io_->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  io_->socket.close(ignored);
  auto handler = onClose;
  handler(std::move(reason));
}

std::size_t WirePeer::queuedBytes() const { return io_->queuedBytes; }

}  // namespace vorne
