// A PipeWire video consumer connected to one node: it asks for raw video of one size and
// frame rate and hands every buffer straight back unread (or, paused, takes none). A screen-cast
// producer that sizes its output from what the consumer negotiates (mutter's virtual monitor) gets
// exactly that size.
//
// Thread: one thread creates, asks and destroys the stream; PipeWire's callbacks run on a
// thread loop inside the object and only record state and wake eventFileDescriptor().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vorne::wayland::pipewire {

struct VideoStreamOptions {
  uint32_t nodeId = 0;
  int width = 1920;
  int height = 1080;
  int maxFramerate = 60;
  // The PipeWire daemon's socket: a name in the runtime directory or an absolute path;
  // empty means PipeWire's default ($PIPEWIRE_REMOTE, else pipewire-0).
  std::string remote;
};

struct VideoFormat {
  int width = 0;
  int height = 0;
  int maxFramerateNumerator = 0;
  int maxFramerateDenominator = 1;
  bool operator==(const VideoFormat&) const = default;
};

enum class StreamState { connecting, paused, streaming, failed };

class VideoStream {
 public:
  // Connects to the daemon and asks for the node. Null with the reason in `error` when
  // the daemon cannot be reached or refuses the stream.
  static std::unique_ptr<VideoStream> connect(const VideoStreamOptions& options,
                                              std::string* error);
  // Disconnects; the producer sees its consumer go.
  ~VideoStream();
  VideoStream(const VideoStream&) = delete;
  VideoStream& operator=(const VideoStream&) = delete;

  // An inactive stream stays connected but takes no buffers, so the producer sends none.
  void setActive(bool active);

  StreamState state() const;
  // The reason once the state is failed (the stream was refused or the daemon went away).
  std::string failure() const;
  std::optional<VideoFormat> format() const;
  uint64_t buffersReturned() const;

  // Blocks until a format has been negotiated or the stream failed, at most `timeout`.
  std::optional<VideoFormat> waitForFormat(std::chrono::milliseconds timeout);

  // Readable when the state changed; drainEvents() clears it.
  int eventFileDescriptor() const;
  void drainEvents();

  struct Loop;

 private:
  explicit VideoStream(std::unique_ptr<Loop> loop);
  std::unique_ptr<Loop> loop_;
};

}  // namespace vorne::wayland::pipewire
