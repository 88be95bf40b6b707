#include "transport/WirePeer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vorne {
namespace {

// Messages up to a control packet's size are appended to the message queued before them
// while it is small too, in buffers of up to this size: one buffer per five-byte pong would
// hold many times the bytes it carries. Media packets keep buffers of their own (no copy).
constexpr std::size_t smallMessageBytes = Wire::headerSize + Wire::maxControlPayloadBytes;
constexpr std::size_t sharedBufferBytes = 16 * 1024;
// What the allocator keeps beside each buffer (glibc: a size word, 16-byte granularity).
constexpr std::size_t allocationOverhead = 16;

}  // namespace

struct WirePeer::Io {
  explicit Io(std::unique_ptr<PeerTransport> t) : transport(std::move(t)) {}
  std::unique_ptr<PeerTransport> transport;
  Wire::PacketReader reader;
  struct Outgoing {
    std::vector<uint8_t> bytes;
    Completion completion;  // runs once every byte of `bytes` is written
  };
  std::deque<Outgoing> outgoing;  // front is being written while writing
  std::size_t queuedBytes = 0;
  std::size_t heldBytes = 0;

  static std::size_t footprint(const Outgoing& message) {
    return sizeof(Outgoing) + message.bytes.capacity() + allocationOverhead;
  }
  void push(std::vector<uint8_t> message, Completion completion, bool frontIsBeingWritten) {
    queuedBytes += message.size();
    const std::size_t firstFree = frontIsBeingWritten ? 1 : 0;
    if (outgoing.size() > firstFree && message.size() <= smallMessageBytes) {
      auto& last = outgoing.back();
      const std::size_t joined = last.bytes.size() + message.size();
      if (!last.completion && joined <= sharedBufferBytes) {
        heldBytes -= footprint(last);
        if (joined > last.bytes.capacity())
          last.bytes.reserve(std::min(sharedBufferBytes, std::max(joined, 2 * last.bytes.size())));
        last.bytes.insert(last.bytes.end(), message.begin(), message.end());
        last.completion = std::move(completion);
        heldBytes += footprint(last);
        return;
      }
    }
    outgoing.push_back({std::move(message), std::move(completion)});
    heldBytes += footprint(outgoing.back());
  }
  Outgoing popFront() {
    Outgoing done = std::move(outgoing.front());
    outgoing.pop_front();
    queuedBytes -= done.bytes.size();
    heldBytes -= footprint(done);
    return done;
  }
};

std::shared_ptr<WirePeer> WirePeer::create(asio::ip::tcp::socket socket) {
  return create(makeTcpPeerTransport(std::move(socket)));
}

std::shared_ptr<WirePeer> WirePeer::create(std::unique_ptr<PeerTransport> transport) {
  return std::shared_ptr<WirePeer>(new WirePeer(std::move(transport)));
}

WirePeer::WirePeer(std::unique_ptr<PeerTransport> transport)
    : io_(std::make_shared<Io>(std::move(transport))),
      remoteAddress_(io_->transport->remoteAddress()) {}

WirePeer::~WirePeer() { io_->transport->close(); }

void WirePeer::start(DispatchQueue& queue) {
  // Completions run where the transport runs them: it must be this queue.
  queue_ = &queue;
  if (!io_->transport->attach(queue)) {
    std::fprintf(stderr, "fatal: WirePeer transport does not belong to queue %s\n",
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
  io_->transport->readExactly(
      std::span(target.data(), target.size()),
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
    // The caller is in the middle of its own work (a status before the media, `accepted`
    // before reporting the client): end now, tell the owner once it is done.
    shutDown();
    queue_->async([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      auto handler = self->onClose;
      handler(std::string(sendLimitReason));
    });
    return;
  }
  io_->push(std::move(message), std::move(completion), writing_);
  if (!writing_) writeNext();
}

void WirePeer::writeNext() {
  if (closed_ || io_->outgoing.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  auto& front = io_->outgoing.front();
  io_->transport->write(
      std::span<const uint8_t>(front.bytes),
      [weak = weak_from_this(), io = io_](const asio::error_code& error, std::size_t) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        if (error) {
          self->close(error.message());
          return;
        }
        auto done = io->popFront();
        if (done.completion) done.completion();
        if (!self->closed_) self->writeNext();
      });
}

void WirePeer::close(std::optional<std::string> reason) {
  if (closed_) return;
  auto self = shared_from_this();  // the owner may drop the peer inside onClose
  shutDown();
  auto handler = onClose;
  handler(std::move(reason));
}

void WirePeer::shutDown() {
  closed_ = true;
  io_->transport->close();
  // Nothing more is written; the write in progress keeps its buffer until it completes.
  while (io_->outgoing.size() > (writing_ ? 1 : 0)) {
    io_->heldBytes -= Io::footprint(io_->outgoing.back());
    io_->queuedBytes -= io_->outgoing.back().bytes.size();
    io_->outgoing.pop_back();
  }
}

std::size_t WirePeer::queuedBytes() const { return io_->queuedBytes; }
std::size_t WirePeer::heldBytes() const { return io_->heldBytes; }

}  // namespace vorne
