// The framing of the i3/sway IPC: "i3-ipc", a 32-bit payload length and a 32-bit message
// type, both in the host's byte order (the socket never leaves the machine), then the
// payload (JSON). Pure codec, no I/O; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorne::wayland::sway {

inline constexpr std::string_view kIpcMagic = "i3-ipc";
inline constexpr std::size_t kIpcHeaderSize = 14;
// Far above any tree or output list a desktop produces; a larger announced length means a
// broken peer, and the reader refuses it before allocating.
inline constexpr uint32_t kIpcMaxPayload = 64u << 20;

enum class IpcType : uint32_t {
  runCommand = 0,
  getWorkspaces = 1,
  subscribe = 2,
  getOutputs = 3,
  getTree = 4,
  getVersion = 7,
};

// Events carry this bit in their type; the rest names the event. (Sway 1.7 has no output
// event: an output's change shows as workspace events.)
inline constexpr uint32_t kIpcEventBit = 0x80000000u;
enum class IpcEvent : uint32_t {
  workspace = 0,
  window = 3,
  shutdown = 6,
};

struct IpcMessage {
  uint32_t type = 0;
  std::string payload;
  bool operator==(const IpcMessage&) const = default;

  bool isEvent() const { return (type & kIpcEventBit) != 0; }
  bool isEvent(IpcEvent event) const { return type == (kIpcEventBit | uint32_t(event)); }
};

std::string encodeIpcMessage(uint32_t type, std::string_view payload);
inline std::string encodeIpcMessage(IpcType type, std::string_view payload) {
  return encodeIpcMessage(uint32_t(type), payload);
}

struct IpcDecodeResult {
  enum class Status { complete, needMore, invalid };
  Status status = Status::needMore;
  IpcMessage message;        // when complete
  std::size_t consumed = 0;  // bytes of the buffer the complete message took
};

// The first message of `buffer`. needMore while the header or payload is cut short;
// invalid for a wrong magic or a payload over kIpcMaxPayload (the stream cannot recover).
IpcDecodeResult decodeIpcMessage(std::string_view buffer);

}  // namespace vorne::wayland::sway
