#include "platform/wayland/sway/SwayIpc.h"

#include <algorithm>
#include <cstring>

namespace vorne::wayland::sway {

std::string encodeIpcMessage(uint32_t type, std::string_view payload) {
  std::string bytes(kIpcMagic);
  const uint32_t length = uint32_t(payload.size());
  bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
  bytes.append(reinterpret_cast<const char*>(&type), sizeof type);
  bytes.append(payload);
  return bytes;
}

IpcDecodeResult decodeIpcMessage(std::string_view buffer) {
  IpcDecodeResult result;
  // A wrong magic shows as soon as its bytes are in, not only once a whole header is.
  const std::size_t magicSeen = std::min(buffer.size(), kIpcMagic.size());
  if (buffer.substr(0, magicSeen) != kIpcMagic.substr(0, magicSeen)) {
    result.status = IpcDecodeResult::Status::invalid;
    return result;
  }
  if (buffer.size() < kIpcHeaderSize) return result;
  uint32_t length = 0;
  uint32_t type = 0;
  std::memcpy(&length, buffer.data() + kIpcMagic.size(), sizeof length);
  std::memcpy(&type, buffer.data() + kIpcMagic.size() + sizeof length, sizeof type);
  if (length > kIpcMaxPayload) {
    result.status = IpcDecodeResult::Status::invalid;
    return result;
  }
  if (buffer.size() - kIpcHeaderSize < length) return result;
  result.status = IpcDecodeResult::Status::complete;
  result.message.type = type;
  result.message.payload = std::string(buffer.substr(kIpcHeaderSize, length));
  result.consumed = kIpcHeaderSize + length;
  return result;
}

}  // namespace vorne::wayland::sway
