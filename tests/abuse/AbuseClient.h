// A stream client for abusing the host: it writes whatever bytes it is given and parses
// what comes back with its own framing code (kind byte, 32-bit big-endian length,
// payload), never the host's codec. Loopback only; every wait has a deadline.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSocket.h"

namespace vorne::abuse {

using Bytes = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;

namespace kind {
constexpr uint8_t hello = 1, accepted = 2, quality = 4, status = 5, ping = 6, pong = 7,
                  keyframe = 8, delta = 9, ack = 10, busy = 11, timedKeyframe = 12, timedDelta = 13;
}  // namespace kind

inline bool isMedia(uint8_t k) {
  return k == kind::keyframe || k == kind::delta || k == kind::timedKeyframe ||
         k == kind::timedDelta;
}

inline Bytes header(uint8_t k, uint32_t length) { return testing::packetHeader(k, length); }
inline Bytes packet(uint8_t k, const Bytes& payload = {}) {
  return testing::framedPacket(k, payload);
}
inline Bytes packet(uint8_t k, const std::string& payload) {
  return packet(k, Bytes(payload.begin(), payload.end()));
}
inline Bytes repeated(const Bytes& one, std::size_t count) {
  Bytes out;
  out.reserve(one.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}
inline std::string helloJson(const std::string& name) {
  return R"({"version":1,"id":"0F6B3C7E-2D4A-4E8B-9C1D-5A6F7E8D9C0B","name":")" + name + R"("})";
}

struct Packet {
  uint8_t kind = 0;
  Bytes data;
};

class AbuseClient {
 public:
  // receiveBuffer > 0 shrinks the receive window before connecting (for clients that stop
  // reading: the host's own queue then fills after little data).
  explicit AbuseClient(uint16_t port, int receiveBuffer = 0) {
    fd_ = testing::connectedSocket("127.0.0.1", port, receiveBuffer, &connected_);
  }
  ~AbuseClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  AbuseClient(const AbuseClient&) = delete;
  AbuseClient& operator=(const AbuseClient&) = delete;

  bool connected() const { return connected_; }
  bool ended() const { return ended_; }

  // False once the host has closed (a refused header ends the connection mid-send).
  bool send(const Bytes& bytes, double seconds = 5) {
    const auto until = deadline(seconds);
    std::size_t done = 0;
    while (done < bytes.size()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, millisecondsUntil(until)) <= 0) return false;
      const ssize_t n =
          ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void finishSending() { ::shutdown(fd_, SHUT_WR); }

  // The next packet, or nothing when the host closed or nothing came in time.
  std::optional<Packet> next(double seconds = 5) {
    const auto until = deadline(seconds);
    while (true) {
      if (auto packet = parse()) return packet;
      if (ended_ || !fill(until)) return std::nullopt;
    }
  }
  // The next packet of kind `k`; others are skipped.
  std::optional<Packet> nextOf(uint8_t k, double seconds = 5) {
    const auto until = deadline(seconds);
    while (auto packet = next(secondsUntil(until)))
      if (packet->kind == k) return packet;
    return std::nullopt;
  }
  // The next media packet, acknowledged as an honest client does.
  std::optional<Packet> nextMedia(double seconds = 5) {
    const auto until = deadline(seconds);
    while (auto packet = next(secondsUntil(until))) {
      if (isMedia(packet->kind)) {
        if (!send(packet_(kind::ack))) return std::nullopt;
        return packet;
      }
    }
    return std::nullopt;
  }
  // True when the host ends the connection within the time; what arrives is discarded.
  bool waitForEnd(double seconds) {
    const auto until = deadline(seconds);
    while (!ended_) {
      buffer_.clear();
      if (!fill(until)) return ended_;
    }
    return true;
  }

  static double secondsUntil(SteadyClock::time_point until) {
    return std::chrono::duration<double>(until - SteadyClock::now()).count();
  }
  static SteadyClock::time_point deadline(double seconds) {
    return SteadyClock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
  }

 private:
  static Bytes packet_(uint8_t k) { return packet(k); }
  static int millisecondsUntil(SteadyClock::time_point until) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
  }
  bool fill(SteadyClock::time_point until) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, millisecondsUntil(until)) <= 0) return false;
    uint8_t chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.insert(buffer_.end(), chunk, chunk + n);
    return true;
  }
  std::optional<Packet> parse() {
    if (buffer_.size() < 5) return std::nullopt;
    const uint32_t n = (uint32_t(buffer_[1]) << 24) | (uint32_t(buffer_[2]) << 16) |
                       (uint32_t(buffer_[3]) << 8) | buffer_[4];
    if (buffer_.size() < 5 + std::size_t(n)) return std::nullopt;
    Packet packet{buffer_[0], Bytes(buffer_.begin() + 5, buffer_.begin() + 5 + n)};
    buffer_.erase(buffer_.begin(), buffer_.begin() + 5 + n);
    return packet;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::deque<uint8_t> buffer_;
};

}  // namespace vorne::abuse
