/*
 * Turns packets, JSON messages and media payloads into bytes and back. Outgoing data gets a header
 * of one kind byte and a four-byte big-endian payload length, in the same buffer as the payload.
 * Incoming bytes go through PacketReader, which alternates between a header step and a payload
 * step and hands out whole packets; the message decoders then check the payload and give either a
 * complete value or nothing. Only PacketReader keeps state between calls; the other functions
 * depend on their arguments alone.
 */
#include "transport/Wire.h"

#include <bit>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace vorne::Wire {
namespace {

using Json = nlohmann::json;

void putBigEndian32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

// The payload bytes start out as zeros and the caller fills them in. The kind's limit is not
// checked here, so callers must keep to payloadLimit: decodeHeader refuses anything longer.
std::vector<uint8_t> packetWithRoom(Kind kind, std::size_t payloadLength) {
  std::vector<uint8_t> out(headerSize + payloadLength);
  out[0] = rawValue(kind);
  putBigEndian32(out.data() + 1, static_cast<uint32_t>(payloadLength));
  return out;
}

std::optional<Json> parseObject(std::span<const uint8_t> payload) {
  // No exceptions: a parse error gives a discarded value.
  Json json = Json::parse(payload.begin(), payload.end(), nullptr, false);
  // Valid JSON whose top level is an array, string or number is refused too, as is an empty
  // payload, so callers can go straight to looking up members.
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

// Integers only: a number with a fraction or beyond 64 bits signed is the wrong type.
std::optional<int64_t> integerMember(const Json& value) {
  // The parser stores non-negative integers as unsigned, and is_number_integer() is true for those
  // as well, so this test must come first. Otherwise 9223372036854775808, one above the signed
  // maximum, would be converted to a negative number instead of being refused.
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

}  // namespace

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::hello:
      return "hello";
    case Kind::accepted:
      return "accepted";
    case Kind::rejected:
      return "rejected";
    case Kind::quality:
      return "quality";
    case Kind::status:
      return "status";
    case Kind::ping:
      return "ping";
    case Kind::pong:
      return "pong";
    case Kind::keyframe:
      return "keyframe";
    case Kind::delta:
      return "delta";
    case Kind::ack:
      return "ack";
    case Kind::busy:
      return "busy";
    case Kind::timedKeyframe:
      return "timedKeyframe";
    case Kind::timedDelta:
      return "timedDelta";
  }
  // Reached only by a value outside the enumeration. With no default in the switch, a compiler
  // that checks enum coverage can point out a kind that was added but not named here.
  return "unknown";
}

std::array<uint8_t, headerSize> encodeHeader(Kind kind, uint32_t payloadLength) {
  std::array<uint8_t, headerSize> out{};
  out[0] = rawValue(kind);
  putBigEndian32(out.data() + 1, payloadLength);
  return out;
}

std::vector<uint8_t> encodePacket(Kind kind, std::span<const uint8_t> payload) {
  auto out = packetWithRoom(kind, payload.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + headerSize, payload.data(), payload.size());
  return out;
}

std::vector<uint8_t> encodePacket(Kind kind, std::string_view payload) {
  return encodePacket(kind,
                      std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

// The length in the header covers the time as well as the access unit. For a 1000-byte unit with a
// time, the prefix is 8, the announced length 1008 and the buffer 1013 bytes, with the unit
// starting at offset 13.
std::vector<uint8_t> encodeMediaPacket(Kind kind, std::optional<double> presentationTime,
                                       std::span<const uint8_t> accessUnit) {
  const std::size_t prefix = presentationTime ? timedPrefixBytes : 0;
  auto out = packetWithRoom(kind, prefix + accessUnit.size());
  if (presentationTime) {
    const auto time = encodePresentationTime(*presentationTime);
    std::memcpy(out.data() + headerSize, time.data(), time.size());
  }
  if (!accessUnit.empty())
    std::memcpy(out.data() + headerSize + prefix, accessUnit.data(), accessUnit.size());
  return out;
}

// The views point at string literals, so they stay valid for the life of the program;
// WirePeer::handleRead copies the text into its close reason.
std::string_view description(ReadFailure failure) {
  switch (failure) {
    case ReadFailure::unknownKind:
      return "无法识别对端的监看协议";
    case ReadFailure::tooLong:
      return "监看消息超出限制";
  }
  return "无法识别对端的监看协议";
}

HeaderResult decodeHeader(std::span<const uint8_t, headerSize> bytes) {
  const auto kind = kindFromRaw(bytes[0]);
  if (!kind) return {std::nullopt, ReadFailure::unknownKind};
  // Each byte is widened to unsigned first: a plain uint8_t promotes to signed int, where a top
  // byte of 0x80 or more would not fit after the shift by 24. Length bytes 00 1E 84 80 give
  // 2000000, the largest keyframe still accepted.
  const uint32_t length = (uint32_t(bytes[1]) << 24) | (uint32_t(bytes[2]) << 16) |
                          (uint32_t(bytes[3]) << 8) | uint32_t(bytes[4]);
  if (length > payloadLimit(*kind)) return {std::nullopt, ReadFailure::tooLong};
  // The failure here is only a filler; callers must test header before looking at it.
  return {Header{*kind, length}, ReadFailure::unknownKind};
}

// Returns the same span until complete() is called, which lets WirePeer::handleRead compare its
// size with the bytes transferred after the read has finished.
std::span<uint8_t> PacketReader::next() {
  if (payloadKind_) return payload_;
  return header_;
}

PacketReader::Step PacketReader::complete() {
  // Every call after a failure reports unknownKind, even if the first failure was tooLong.
  if (failed_) return {std::nullopt, ReadFailure::unknownKind};
  if (payloadKind_) {
    Step step{Packet{*payloadKind_, std::move(payload_)}, std::nullopt};
    // Clearing the kind makes next() offer the header buffer again; the packet above has already
    // copied it.
    payloadKind_.reset();
    payload_ = {};
    return step;
  }
  const auto result = decodeHeader(header_);
  if (!result.header) {
    // After a refused header there is no telling where the next packet begins, so the failure is
    // permanent.
    failed_ = true;
    return {std::nullopt, result.failure};
  }
  // An empty payload completes the packet at once. Going on to a payload step with an empty target
  // would make feed() hold the packet back until later bytes arrived.
  if (result.header->payloadLength == 0) return {Packet{result.header->kind, {}}, std::nullopt};
  payloadKind_ = result.header->kind;
  payload_.assign(result.header->payloadLength, 0);
  return {};
}

std::optional<Hello> decodeHello(std::span<const uint8_t> payload) {
  const auto json = parseObject(payload);
  if (!json) return std::nullopt;
  const auto version = json->find("version");
  const auto id = json->find("id");
  const auto name = json->find("name");
  if (version == json->end() || id == json->end() || name == json->end()) return std::nullopt;
  Hello hello;
  const auto versionValue = integerMember(*version);
  // The string checks must precede get_ref and get below, which throw on another type.
  if (!versionValue || !id->is_string() || !name->is_string()) return std::nullopt;
  hello.version = *versionValue;
  const auto uuid = Uuid::parse(id->get_ref<const std::string&>());
  if (!uuid) return std::nullopt;
  hello.id = *uuid;
  hello.name = name->get<std::string>();
  if (const auto timed = json->find("timedVideo"); timed != json->end() && !timed->is_null()) {
    if (!timed->is_boolean()) return std::nullopt;
    hello.timedVideo = timed->get<bool>();
  }
  return hello;
}

std::string encodeHello(const Hello& hello) {
  Json json = {{"version", hello.version}, {"id", hello.id.string()}, {"name", hello.name}};
  if (hello.timedVideo) json["timedVideo"] = *hello.timedVideo;
  // Invalid UTF-8 in the name is written as replacement characters, so this does not throw for it,
  // whereas encodeVideoStatus uses the strict default and gives nothing.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> encodeVideoStatus(const VideoStatus& status) {
  Json json = {{"quality", status.quality}, {"width", status.width}, {"height", status.height}};
  if (status.pictureWidth) json["pictureWidth"] = *status.pictureWidth;
  if (status.pictureHeight) json["pictureHeight"] = *status.pictureHeight;
  if (status.sourceMessage) json["sourceMessage"] = *status.sourceMessage;
  try {
    return json.dump();
  } catch (const Json::exception&) {
    return std::nullopt;  // a note that is not UTF-8
  }
}

std::optional<VideoStatus> decodeVideoStatus(std::span<const uint8_t> payload) {
  const auto json = parseObject(payload);
  if (!json) return std::nullopt;
  VideoStatus status;
  auto required = [&](const char* key) -> std::optional<int64_t> {
    const auto it = json->find(key);
    if (it == json->end()) return std::nullopt;
    return integerMember(*it);
  };
  // False means present but not an integer, which fails the whole message; missing or null counts
  // as success and leaves the field unset.
  auto optional = [&](const char* key, std::optional<int64_t>& out) {
    const auto it = json->find(key);
    if (it == json->end() || it->is_null()) return true;
    out = integerMember(*it);
    return out.has_value();
  };
  const auto quality = required("quality");
  const auto width = required("width");
  const auto height = required("height");
  // The range is checked before the narrowing cast, which would turn 256 into 0. Width and height
  // are only required to be integers; zero and negative values pass.
  if (!quality || *quality < 0 || *quality > 255 || !width || !height) return std::nullopt;
  status.quality = static_cast<uint8_t>(*quality);
  status.width = *width;
  status.height = *height;
  if (!optional("pictureWidth", status.pictureWidth) ||
      !optional("pictureHeight", status.pictureHeight))
    return std::nullopt;
  if (const auto note = json->find("sourceMessage"); note != json->end() && !note->is_null()) {
    if (!note->is_string()) return std::nullopt;
    status.sourceMessage = note->get<std::string>();
  }
  return status;
}

// Sends the bit pattern of the double, most significant byte first, so the value survives exactly:
// 1.0 becomes 3F F0 followed by six zero bytes.
std::array<uint8_t, timedPrefixBytes> encodePresentationTime(double seconds) {
  const auto bits = std::bit_cast<uint64_t>(seconds);
  std::array<uint8_t, timedPrefixBytes> out{};
  for (std::size_t i = 0; i < timedPrefixBytes; ++i)
    out[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  return out;
}

// The access unit is a view into the payload, not a copy, so the payload must outlive the result.
// A payload of exactly 8 bytes gives a time and an empty unit, and the time may be any double,
// including NaN.
std::optional<TimedMedia> decodeTimedMedia(std::span<const uint8_t> payload) {
  if (payload.size() < timedPrefixBytes) return std::nullopt;
  uint64_t bits = 0;
  for (std::size_t i = 0; i < timedPrefixBytes; ++i) bits = (bits << 8) | payload[i];
  return TimedMedia{std::bit_cast<double>(bits), payload.subspan(timedPrefixBytes)};
}

}  // namespace vorne::Wire
