/*
 * Exchanges framed IPC messages with sway over a non-blocking Unix stream socket, bounding its
 * waits with steady-clock deadlines. Received bytes collect in buffer_, and nextBuffered() cuts
 * complete messages off its front. request() writes one message and reads until the reply comes,
 * setting events aside in pendingEvents_, which takeAvailable() hands out ahead of newer ones. A
 * failure that leaves the stream unusable closes the descriptor, and fd_ at -1 is what closed()
 * reports.
 */
#include "platform/wayland/sway/SwayIpcClient.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace vorne::wayland::sway {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadlineAfter(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Rounds down to whole milliseconds and stops at 0, because poll() takes a negative time-out as
// waiting for ever.
int millisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// Waits for `events` on the descriptor until the deadline; false on a time-out.
bool await(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out anew on each pass, so signals cannot stretch the wait. A hang-up
    // or socket error also makes poll() return above 0; the send() or recv() that follows then
    // reports it.
    const int n = ::poll(&p, 1, millisecondsLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace

std::unique_ptr<SwayIpcClient> SwayIpcClient::connect(const std::string& socketPath, double timeout,
                                                      std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<SwayIpcClient> {
    if (error) *error = why;
    return nullptr;
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.empty()) return fail("no sway socket");
  // The path needs room for its closing zero byte, which the copy below includes, so a path
  // exactly as long as sun_path is already refused.
  if (socketPath.size() >= sizeof address.sun_path) return fail("sway socket path too long");
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  const auto deadline = deadlineAfter(timeout);
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    // Saved at once, since ::close() may overwrite errno before the message is built.
    const int e = errno;
    if (e == EINTR) continue;
    // A full listen queue: the compositor is not accepting; try again until the deadline.
    if (e == EAGAIN && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    ::close(fd);
    return fail("connect " + socketPath + ": " + std::strerror(e));
  }
  std::unique_ptr<SwayIpcClient> client(new SwayIpcClient(fd));
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0)
    client->peerPid_ = credentials.pid;
  return client;
}

SwayIpcClient::SwayIpcClient(int fd) : fd_(fd) {}

SwayIpcClient::~SwayIpcClient() { close(); }

void SwayIpcClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool SwayIpcClient::writeAll(const std::string& bytes, double timeout) {
  const auto deadline = deadlineAfter(timeout);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send() may take only part of the bytes, so `done` marks where the next pass goes on.
    // MSG_NOSIGNAL makes a vanished peer an EPIPE error instead of a SIGPIPE, which by default
    // ends the process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && await(fd_, POLLOUT, deadline))
      continue;
    return false;
  }
  return true;
}

bool SwayIpcClient::readSome(double timeout) {
  if (timeout > 0 && !await(fd_, POLLIN, deadlineAfter(timeout))) return true;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, std::size_t(n));
      // A short read is taken as the socket being drained, while a full chunk may have more behind
      // it: 20000 waiting bytes are read as 16384 and then 3616.
      if (std::size_t(n) < sizeof chunk) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    close();  // end of stream or a broken socket
    return false;
  }
}

std::optional<IpcMessage> SwayIpcClient::nextBuffered() {
  const auto decoded = decodeIpcMessage(buffer_);
  if (decoded.status == IpcDecodeResult::Status::invalid) {
    close();
    return std::nullopt;
  }
  if (decoded.status == IpcDecodeResult::Status::needMore) return std::nullopt;
  // Bytes after the message stay, as one read can bring several messages or the start of another.
  buffer_.erase(0, decoded.consumed);
  return decoded.message;
}

std::optional<std::string> SwayIpcClient::request(IpcType type, const std::string& payload,
                                                  double timeout) {
  if (closed()) return std::nullopt;
  // Covers sending and waiting together: time spent in writeAll() is taken off the wait for the
  // reply.
  const auto deadline = deadlineAfter(timeout);
  if (!writeAll(encodeIpcMessage(type, payload), timeout)) {
    // Part of the message may be out already, and sway would read a later request as its
    // remainder.
    close();
    return std::nullopt;
  }
  for (;;) {
    while (auto message = nextBuffered()) {
      if (message->isEvent()) {
        pendingEvents_.push_back(std::move(*message));
        continue;
      }
      if (message->type == uint32_t(type)) return std::move(message->payload);
      close();  // a reply to something else: the stream is out of step
      return std::nullopt;
    }
    if (closed()) return std::nullopt;
    const int left = millisecondsLeft(deadline);
    if (left <= 0 || !await(fd_, POLLIN, deadline) || !readSome(0)) {
      close();
      return std::nullopt;
    }
  }
}

std::vector<IpcMessage> SwayIpcClient::takeAvailable() {
  std::vector<IpcMessage> messages = std::move(pendingEvents_);
  pendingEvents_.clear();
  if (closed()) return messages;
  // At the end of the stream readSome() has closed the descriptor, yet complete messages still in
  // buffer_ are returned, such as a last shutdown event.
  const bool open = readSome(0);
  while (auto message = nextBuffered()) messages.push_back(std::move(*message));
  if (!open) close();
  return messages;
}

}  // namespace vorne::wayland::sway
