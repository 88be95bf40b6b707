/*
 * Lets a later start find the running one over a Unix socket: one side connects, writes a fixed
 * request and waits for a single byte, the other accepts, compares and answers. The asking side
 * blocks on an io_context of its own, while the listening side runs as handlers on the main
 * queue's context. Asking has to come before constructing the listener, because the constructor
 * removes whatever lies at the path.
 */
#include "app/tray/InstanceChannel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "platform/Dispatch.h"

namespace vorne {
namespace {

constexpr char kRequest[] = "reopen\n";
// Leaves out the terminating zero, so 7 bytes travel; the write and the fixed-size read both
// depend on this count.
constexpr size_t kRequestSize = sizeof kRequest - 1;

}  // namespace

std::optional<std::string> instanceChannelPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  // Only a private directory: anyone who can enter it could otherwise pose as us.
  struct stat info {};
  // Mode 0700 passes; 0750 leaves 050 after the mask and is refused.
  if (stat(runtime, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
      (info.st_mode & 077) != 0)
    return std::nullopt;
  return std::string(runtime) + "/vorne-monitor-tray.sock";
}

bool askRunningInstanceToReopen(const std::string& path) {
  asio::io_context context;
  asio::local::stream_protocol::socket socket(context);
  asio::error_code error;
  // Fails when no socket file exists and also when one was left behind without a listener, so both
  // count as nobody running.
  socket.connect(asio::local::stream_protocol::endpoint(path), error);
  if (error) return false;
  asio::write(socket, asio::buffer(kRequest, kRequestSize), error);
  if (error) return false;
  // The running instance answers once it has taken the request.
  char answer = 0;
  // A peer that drops the request closes the connection, which ends this read with an error and
  // yields false.
  asio::read(socket, asio::buffer(&answer, 1), error);
  return !error && answer == 'y';
}

struct InstanceChannel::State : std::enable_shared_from_this<State> {
  State(DispatchQueue& main, std::string p, std::function<void()> reopen)
      : acceptor(main.context()), path(std::move(p)), onReopen(std::move(reopen)) {}

  asio::local::stream_protocol::acceptor acceptor;
  std::string path;
  std::function<void()> onReopen;
  bool listening = false;

  void accept() {
    acceptor.async_accept([weak = weak_from_this()](const asio::error_code& error,
                                                    asio::local::stream_protocol::socket peer) {
      // Closing the acceptor completes this handler with an error, which ends the accept loop.
      auto self = weak.lock();
      if (!self || error) return;
      self->serve(std::make_shared<asio::local::stream_protocol::socket>(std::move(peer)));
      // Each async_accept takes one connection. serve() only starts a read, so a slow client does
      // not hold up the next.
      self->accept();
    });
  }

  void serve(std::shared_ptr<asio::local::stream_protocol::socket> peer) {
    // The read handler owns both the buffer and the peer, since serve() returns before any byte
    // has arrived.
    auto request = std::make_shared<std::array<char, kRequestSize>>();
    asio::async_read(
        *peer, asio::buffer(*request),
        [weak = weak_from_this(), peer, request](const asio::error_code& error, size_t) {
          auto self = weak.lock();
          // Anything but the one request is dropped unanswered.
          if (!self || error || std::string(request->data(), request->size()) != kRequest) return;
          // Static because the write may finish after this handler has returned, and Asio does not
          // copy the buffer.
          static const char yes = 'y';
          asio::async_write(*peer, asio::buffer(&yes, 1),
                            [peer](const asio::error_code&, size_t) {});
          self->onReopen();
        });
  }
};

InstanceChannel::InstanceChannel(DispatchQueue& main, std::string path,
                                 std::function<void()> onReopen)
    : state_(std::make_shared<State>(main, std::move(path), std::move(onReopen))) {
  // Whoever left this socket no longer answers (the caller asked first).
  unlink(state_->path.c_str());
  asio::error_code error;
  const asio::local::stream_protocol::endpoint endpoint(state_->path);
  state_->acceptor.open(endpoint.protocol(), error);
  if (!error) state_->acceptor.bind(endpoint, error);
  if (!error) state_->acceptor.listen(asio::socket_base::max_listen_connections, error);
  // Leaves the channel inert: listening() stays false and the destructor will not touch the path.
  if (error) return;
  state_->listening = true;
  state_->accept();
}

InstanceChannel::~InstanceChannel() {
  if (!state_->listening) return;
  asio::error_code ignored;
  state_->acceptor.close(ignored);
  unlink(state_->path.c_str());
}

bool InstanceChannel::listening() const { return state_->listening; }

}  // namespace vorne
