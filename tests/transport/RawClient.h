// A client that speaks the stream's bytes by hand (its own framing code, not the Wire
// codec), so that tests check the server against the byte layout itself.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestSocket.h"

namespace vorne::testing {

struct RawPacket {
  uint8_t kind = 0;
  std::vector<uint8_t> data;
};

class RawClient {
 public:
  // receiveBuffer > 0 shrinks the socket's receive buffer (and so the window the server may
  // fill) before connecting: with a client that does not read, the server's send queue
  // then grows after a few kilobytes.
  explicit RawClient(uint16_t port, const char* address = "127.0.0.1", int receiveBuffer = 0) {
    fd_ = connectedSocket(address, port, receiveBuffer, &connected_);
  }
  // One end of a connection made otherwise (a socket pair); the client owns it.
  struct Descriptor {
    int fd;
  };
  explicit RawClient(Descriptor given) : fd_(given.fd), connected_(given.fd >= 0) {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int descriptor() const { return fd_; }

  bool sendBytes(const std::vector<uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  static std::vector<uint8_t> packet(uint8_t kind, const std::vector<uint8_t>& payload) {
    return framedPacket(kind, payload);
  }
  bool sendPacket(uint8_t kind, const std::vector<uint8_t>& payload = {}) {
    return sendBytes(packet(kind, payload));
  }
  bool sendPacket(uint8_t kind, const std::string& payload) {
    return sendPacket(kind, std::vector<uint8_t>(payload.begin(), payload.end()));
  }
  bool sendHello(const std::string& name = "Test iPad", bool timed = false, int version = 1) {
    std::string json = "{\"version\":" + std::to_string(version) +
                       ",\"id\":\"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\",\"name\":\"" + name +
                       "\"" + (timed ? ",\"timedVideo\":true" : "") + "}";
    return sendPacket(1, json);
  }

  // The next packet, or nothing when the connection ended or nothing came in time.
  std::optional<RawPacket> readPacket(double timeoutSeconds = 3.0) {
    uint8_t header[5];
    if (!readExactly(header, 5, timeoutSeconds)) return std::nullopt;
    RawPacket packet;
    packet.kind = header[0];
    const uint32_t n = (uint32_t(header[1]) << 24) | (uint32_t(header[2]) << 16) |
                       (uint32_t(header[3]) << 8) | header[4];
    packet.data.resize(n);
    if (n && !readExactly(packet.data.data(), n, timeoutSeconds)) return std::nullopt;
    return packet;
  }

  // True when the server closed the connection within the time (data before the end is
  // skipped).
  bool waitForClose(double timeoutSeconds) {
    uint8_t sink[4096];
    const auto end = deadlineAfter(timeoutSeconds);
    while (true) {
      if (!waitReadable(end)) return false;
      const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
      if (n <= 0) return true;
    }
  }

  // True when nothing at all arrives and the connection stays open for the time.
  bool staysQuiet(double seconds) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(seconds * 1000)) == 0;
  }

  bool ended() const { return ended_; }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  static TimePoint deadlineAfter(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
  }
  bool waitReadable(TimePoint end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }
  bool readExactly(uint8_t* out, std::size_t n, double timeoutSeconds) {
    const auto end = deadlineAfter(timeoutSeconds);
    std::size_t done = 0;
    while (done < n) {
      if (!waitReadable(end)) return false;
      const ssize_t got = ::recv(fd_, out + done, n - done, 0);
      if (got <= 0) {
        ended_ = true;
        return false;
      }
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
};

}  // namespace vorne::testing
