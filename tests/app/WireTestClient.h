// A client for end-to-end tests that speaks only the wire's bytes, over a blocking
// loopback socket with timeouts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/TestSocket.h"
#include "transport/Wire.h"

namespace vorne::test {

using SteadyClock = std::chrono::steady_clock;

using vorne::testing::freePort;

// A client that speaks only the wire's bytes, over a blocking socket with timeouts.
class WireClient {
 public:
  // Retries while the host is still coming up (it listens once the first picture is in).
  bool connectTo(uint16_t port, double seconds) {
    const auto until = SteadyClock::now() + std::chrono::duration<double>(seconds);
    while (SteadyClock::now() < until) {
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
      close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~WireClient() { disconnect(); }
  void disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  void send(Wire::Kind kind, std::span<const uint8_t> payload = {}) {
    ASSERT_TRUE(trySend(kind, payload));
  }
  // False when the host has gone: for a reader that outlives the host's quit.
  bool trySend(Wire::Kind kind, std::span<const uint8_t> payload = {}) {
    auto bytes = Wire::encodePacket(kind, payload);
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Connects, says hello as `name` and is answered "accepted".
  bool admittedAs(uint16_t port, const std::string& name) {
    if (!connectTo(port, 10)) return false;
    hello(name);
    auto accepted = next(10);
    return accepted && accepted->kind == Wire::Kind::accepted;
  }
  void hello(std::string name) {
    Wire::Hello h;
    h.id = Uuid::random();
    h.name = std::move(name);
    const std::string json = Wire::encodeHello(h);
    send(Wire::Kind::hello, std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  }

  // The next packet, or nothing on timeout or when the host closed (closed() tells).
  std::optional<Wire::Packet> next(double seconds = 5) {
    const auto until = SteadyClock::now() + std::chrono::duration<double>(seconds);
    while (packets_.empty() && !closed_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      uint8_t buffer[65536];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      reader_.feed(std::span<const uint8_t>(buffer, n),
                   [&](Wire::Packet packet) { packets_.push_back(std::move(packet)); });
    }
    if (packets_.empty()) return std::nullopt;
    auto packet = std::move(packets_.front());
    packets_.pop_front();
    return packet;
  }
  // The next media packet, acknowledged; other packets are skipped.
  std::optional<Wire::Packet> nextMedia(double seconds = 5) {
    while (auto packet = next(seconds)) {
      if (Wire::isMedia(packet->kind)) {
        send(Wire::Kind::ack);
        return packet;
      }
    }
    return std::nullopt;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  Wire::PacketReader reader_;
  std::deque<Wire::Packet> packets_;
  bool closed_ = false;
};

}  // namespace vorne::test
