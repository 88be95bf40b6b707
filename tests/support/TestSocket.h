// The client end of the tests' own stream peers: a free port, a connected TCP socket and
// the stream's framing written out by hand (kind byte, 32-bit big-endian length, payload), never
// the host's codec.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace vorne::testing {

// A loopback port that nothing listened on just now, for a server the test starts.
inline uint16_t freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return ntohs(address.sin_port);
}

// A TCP socket with Nagle off, connected to `address` (an IPv4 or IPv6 literal) and `port`;
// receiveBuffer > 0 shrinks its receive buffer (the window the server may fill) first.
// The descriptor is given even when the connection failed, for the caller to close.
inline int connectedSocket(const char* address, uint16_t port, int receiveBuffer, bool* connected) {
  const bool v6 = std::strchr(address, ':') != nullptr;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (receiveBuffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (v6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    inet_pton(AF_INET6, address, &to.sin6_addr);
    *connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    *connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  return fd;
}

// A dual-stack listener on `port` (as the host listens), for a test that needs the port
// taken by another program; -1 when it could not be had. The caller closes it.
inline int portHolder(uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A packet's five header bytes; `length` need not be the payload's (for lying headers).
inline std::vector<uint8_t> packetHeader(uint8_t kind, uint32_t length) {
  return {kind, uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
          uint8_t(length)};
}

inline std::vector<uint8_t> framedPacket(uint8_t kind, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out = packetHeader(kind, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace vorne::testing
