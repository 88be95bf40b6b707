// The bytes between the host and its one client: packet framing, the packet kinds and
// their size limits, the two JSON messages and the media payloads. Pure values and
// codecs, no I/O; any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Uuid.h"

namespace vorne::Wire {

inline constexpr uint16_t port = 54580;
inline constexpr int64_t protocolVersion = 1;
inline constexpr std::string_view serviceType = "_vornemonitor._tcp";

inline constexpr std::size_t headerSize = 5;
// Every access unit the host sends stays within this; timed kinds add 8 bytes of time.
inline constexpr std::size_t maxAccessUnitBytes = 2'000'000;
inline constexpr std::size_t timedPrefixBytes = 8;
inline constexpr std::size_t maxControlPayloadBytes = 1024;

enum class Kind : uint8_t {
  hello = 1,
  accepted = 2,
  rejected = 3,  // reserved; never sent, ignored when received
  quality = 4,
  status = 5,
  ping = 6,
  pong = 7,
  keyframe = 8,
  delta = 9,
  ack = 10,
  busy = 11,
  timedKeyframe = 12,
  timedDelta = 13,
};

// 0 and 14 to 255 are not kinds.
constexpr std::optional<Kind> kindFromRaw(uint8_t raw) {
  if (raw < 1 || raw > 13) return std::nullopt;
  return static_cast<Kind>(raw);
}
constexpr uint8_t rawValue(Kind kind) { return static_cast<uint8_t>(kind); }

// The largest payload a reader accepts for the kind, inclusive.
constexpr std::size_t payloadLimit(Kind kind) {
  switch (kind) {
    case Kind::keyframe:
    case Kind::delta:
      return maxAccessUnitBytes;
    case Kind::timedKeyframe:
    case Kind::timedDelta:
      return maxAccessUnitBytes + timedPrefixBytes;
    default:
      return maxControlPayloadBytes;
  }
}

constexpr bool isMedia(Kind kind) {
  return kind == Kind::keyframe || kind == Kind::delta || kind == Kind::timedKeyframe ||
         kind == Kind::timedDelta;
}
constexpr bool isTimedMedia(Kind kind) {
  return kind == Kind::timedKeyframe || kind == Kind::timedDelta;
}

std::string_view kindName(Kind kind);

struct Packet {
  Kind kind = Kind::ping;
  std::vector<uint8_t> data;
  bool operator==(const Packet&) const = default;
};

// ---- framing

std::array<uint8_t, headerSize> encodeHeader(Kind kind, uint32_t payloadLength);

// Header and payload in one buffer, ready to be written as one message.
std::vector<uint8_t> encodePacket(Kind kind, std::span<const uint8_t> payload);
std::vector<uint8_t> encodePacket(Kind kind, std::string_view payload);

// A media packet; with a presentation time the 8-byte time goes in front of the access
// unit (the caller picks a timed kind for that).
std::vector<uint8_t> encodeMediaPacket(Kind kind, std::optional<double> presentationTime,
                                       std::span<const uint8_t> accessUnit);

enum class ReadFailure {
  unknownKind,  // the first header byte is not a kind
  tooLong,      // the announced payload exceeds the kind's limit
};
// The reason a peer gives when it closes for this failure.
std::string_view description(ReadFailure failure);

struct Header {
  Kind kind;
  uint32_t payloadLength;
};
struct HeaderResult {
  std::optional<Header> header;  // set when the header is acceptable
  ReadFailure failure = ReadFailure::unknownKind;
};
HeaderResult decodeHeader(std::span<const uint8_t, headerSize> bytes);

// Reads packets in exact-length steps: next() is where exactly the next bytes go, complete()
// is called once all of them are there. A payload buffer is allocated only after its
// header passed the kind's limit, so a reader never holds more than one packet of at most
// that limit. After a failure the reader stays failed.
class PacketReader {
 public:
  struct Step {
    std::optional<Packet> packet;        // a whole packet arrived
    std::optional<ReadFailure> failure;  // the stream is unusable from here on
  };

  std::span<uint8_t> next();
  Step complete();
  bool failed() const { return failed_; }

  // For byte streams in arbitrary pieces (tests, fuzzing, tools): feeds `bytes`, calling
  // onPacket for each packet, and returns the failure that stopped it, if any.
  template <class OnPacket>
  std::optional<ReadFailure> feed(std::span<const uint8_t> bytes, OnPacket&& onPacket) {
    while (!bytes.empty() && !failed_) {
      auto target = next();
      const std::size_t n = std::min(target.size() - filled_, bytes.size());
      std::copy_n(bytes.data(), n, target.data() + filled_);
      filled_ += n;
      bytes = bytes.subspan(n);
      if (filled_ < target.size()) break;
      filled_ = 0;
      Step step = complete();
      if (step.failure) return step.failure;
      if (step.packet) onPacket(std::move(*step.packet));
    }
    return std::nullopt;
  }

 private:
  std::array<uint8_t, headerSize> header_{};
  std::optional<Kind> payloadKind_;  // set while a payload is being read
  std::vector<uint8_t> payload_;
  std::size_t filled_ = 0;  // bytes of next() already filled by feed()
  bool failed_ = false;
};

// ---- JSON messages

struct Hello {
  int64_t version = protocolVersion;
  Uuid id;
  std::string name;
  std::optional<bool> timedVideo;
  bool operator==(const Hello&) const = default;
};

// Unknown members are ignored; a missing or null "timedVideo" is absent; a missing required
// member, a wrong type or text that is not JSON gives nothing. The version is not checked.
std::optional<Hello> decodeHello(std::span<const uint8_t> payload);
std::string encodeHello(const Hello& hello);

struct VideoStatus {
  uint8_t quality = 2;
  int64_t width = 0;
  int64_t height = 0;
  std::optional<int64_t> pictureWidth;
  std::optional<int64_t> pictureHeight;
  std::optional<std::string> sourceMessage;
  bool operator==(const VideoStatus&) const = default;
};

// Absent optionals are left out. Nothing when the note is not valid UTF-8.
std::optional<std::string> encodeVideoStatus(const VideoStatus& status);
std::optional<VideoStatus> decodeVideoStatus(std::span<const uint8_t> payload);

// ---- media payloads

std::array<uint8_t, timedPrefixBytes> encodePresentationTime(double seconds);

struct TimedMedia {
  double presentationTime = 0;
  std::span<const uint8_t> accessUnit;
};
// Nothing when the payload is shorter than the time prefix.
std::optional<TimedMedia> decodeTimedMedia(std::span<const uint8_t> payload);

}  // namespace vorne::Wire
