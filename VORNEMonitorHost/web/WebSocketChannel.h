// One accepted viewer WebSocket, as the web listener hands it out: whole binary messages
// in, a byte stream out of them, and each write sent as one binary message. Free of any
// Asio type, because the listener runs on Boost.Asio and the stream server on standalone
// Asio, whose headers cannot meet in one file (WebSocketTransport adapts it).
//
// Thread: read, write and close from the one thread that attach() was called on; their
// completions reach that thread through `post`. After close() none arrives any more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <system_error>

namespace vorne::web {

class WebSocketChannel {
 public:
  // `ended`: the other side closed in order (no error to report).
  using Done = std::function<void(std::error_code error, bool ended, std::size_t transferred)>;
  using Post = std::function<void(std::function<void()>)>;

  virtual ~WebSocketChannel() = default;
  virtual void attach(Post post) = 0;
  // Fills all of `buffer` from the received messages; one outstanding at a time.
  virtual void read(std::span<uint8_t> buffer, Done done) = 0;
  // One binary message; the caller keeps `bytes` alive until done runs.
  virtual void write(std::span<const uint8_t> bytes, Done done) = 0;
  virtual void close() = 0;
  virtual std::string remoteAddress() const = 0;
};

}  // namespace vorne::web
