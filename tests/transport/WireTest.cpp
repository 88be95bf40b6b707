/*
 * Checks the wire format in memory, without sockets. A packet is one kind byte, a four-byte
 * big-endian length and the payload; the tests go from kinds and headers through PacketReader to
 * the JSON and media payloads. The reader is exercised in two ways: feed, which takes chunks of
 * any size and hands out packets, and the pair next and complete, where the caller fills the span
 * it is given and then reports it full. Most expectations are literal bytes or JSON text, so a
 * change in the format fails here even if encoder and decoder still agree.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/Wire.h"

using namespace vorne;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Feeds the stream in pieces of chunk bytes, the last one shorter if need be, and stops at the
// first failure. The chunk must not be zero, or the loop would never advance. The failure output
// is set to nullopt when the whole stream was accepted.
std::vector<Wire::Packet> readAll(const Bytes& stream, std::size_t chunk,
                                  std::optional<Wire::ReadFailure>* failure = nullptr) {
  Wire::PacketReader reader;
  std::vector<Wire::Packet> packets;
  std::optional<Wire::ReadFailure> stop;
  for (std::size_t i = 0; i < stream.size() && !stop; i += chunk) {
    const auto n = std::min(chunk, stream.size() - i);
    stop = reader.feed(std::span(stream).subspan(i, n),
                       [&](Wire::Packet p) { packets.push_back(std::move(p)); });
  }
  if (failure) *failure = stop;
  return packets;
}

}  // namespace

TEST(WireKind, RawValuesFollowTheTableAndOthersAreNotKinds) {
  const std::vector<std::pair<uint8_t, std::optional<Wire::Kind>>> cases = {
      {0, std::nullopt},
      {1, Wire::Kind::hello},
      {2, Wire::Kind::accepted},
      {3, Wire::Kind::rejected},
      {4, Wire::Kind::quality},
      {5, Wire::Kind::status},
      {6, Wire::Kind::ping},
      {7, Wire::Kind::pong},
      {8, Wire::Kind::keyframe},
      {9, Wire::Kind::delta},
      {10, Wire::Kind::ack},
      {11, Wire::Kind::busy},
      {12, Wire::Kind::timedKeyframe},
      {13, Wire::Kind::timedDelta},
      {14, std::nullopt},
      {255, std::nullopt}};
  // The cast to int makes a failure print the number; a uint8_t would print as a character.
  for (auto [raw, kind] : cases) EXPECT_EQ(Wire::kindFromRaw(raw), kind) << int(raw);
}

TEST(WireHeader, EncodesKindAndBigEndianLength) {
  struct Case {
    Wire::Kind kind;
    uint32_t length;
    Bytes bytes;
  };
  // 2,000,000 is 0x001E8480. The last row is far above what timedDelta may carry, yet is encoded
  // as given: limits are enforced when decoding.
  const std::vector<Case> cases = {
      {Wire::Kind::hello, 0, {0x01, 0, 0, 0, 0}},
      {Wire::Kind::status, 0x1234, {0x05, 0, 0, 0x12, 0x34}},
      {Wire::Kind::keyframe, 2'000'000, {0x08, 0x00, 0x1E, 0x84, 0x80}},
      {Wire::Kind::timedDelta, 0x01020304, {0x0D, 0x01, 0x02, 0x03, 0x04}},
  };
  for (const auto& c : cases) {
    const auto header = Wire::encodeHeader(c.kind, c.length);
    EXPECT_EQ(Bytes(header.begin(), header.end()), c.bytes);
  }
  EXPECT_EQ(Wire::encodePacket(Wire::Kind::ping, std::string_view("ab")),
            (Bytes{0x06, 0, 0, 0, 2, 'a', 'b'}));
}

TEST(WireHeader, DecodeEnforcesTheKindsLimitsInclusively) {
  struct Case {
    Bytes bytes;
    bool accepted;
    Wire::ReadFailure failure;
  };
  using F = Wire::ReadFailure;
  // The timed kinds allow 2,000,008 bytes, eight more than the untimed ones, which leaves room for
  // the leading double. The last row must be read as unsigned: as a signed number it would be -1
  // and slip under the limit.
  const std::vector<Case> cases = {
      {{0x00, 0, 0, 0, 0}, false, F::unknownKind},
      {{0x0E, 0, 0, 0, 0}, false, F::unknownKind},
      {{0xFF, 0, 0, 0, 0}, false, F::unknownKind},
      {{0x08, 0x00, 0x1E, 0x84, 0x80}, true, {}},           // keyframe 2,000,000
      {{0x08, 0x00, 0x1E, 0x84, 0x81}, false, F::tooLong},  // one more
      {{0x09, 0x00, 0x1E, 0x84, 0x81}, false, F::tooLong},
      {{0x0D, 0x00, 0x1E, 0x84, 0x88}, true, {}},  // timedDelta 2,000,008
      {{0x0C, 0x00, 0x1E, 0x84, 0x89}, false, F::tooLong},
      {{0x01, 0, 0, 0x04, 0x00}, true, {}},           // hello 1024
      {{0x01, 0, 0, 0x04, 0x01}, false, F::tooLong},  // hello 1025
      {{0x0A, 0xFF, 0xFF, 0xFF, 0xFF}, false, F::tooLong},
  };
  for (const auto& c : cases) {
    // The span has a fixed size of five, so each row must hold exactly one whole header.
    const auto result = Wire::decodeHeader(std::span<const uint8_t, 5>(c.bytes.data(), 5));
    EXPECT_EQ(result.header.has_value(), c.accepted) << int(c.bytes[0]);
    // Accepted rows carry a placeholder failure, which is not compared.
    if (!c.accepted) {
      EXPECT_EQ(result.failure, c.failure) << int(c.bytes[0]);
    }
  }
  EXPECT_EQ(Wire::description(F::unknownKind), "无法识别对端的监看协议");
  EXPECT_EQ(Wire::description(F::tooLong), "监看消息超出限制");
}

TEST(WirePacketReader, DeliversPacketsInOrderWhateverTheChunking) {
  Bytes stream = {0x06, 0, 0, 0, 0,                   // ping, empty
                  0x04, 0, 0, 0, 1, 0x03,             // quality 3
                  0x0A, 0, 0, 0, 3, 'x',  'y', 'z'};  // ack with ignored content
  const std::vector<Wire::Packet> expected = {
      {Wire::Kind::ping, {}}, {Wire::Kind::quality, {3}}, {Wire::Kind::ack, {'x', 'y', 'z'}}};
  // The stream has 19 bytes. Chunks of 1 split every header, 5 ends exactly on the first one, 7
  // takes the ping and two bytes of the next header, and 100 delivers everything at once.
  for (std::size_t chunk : {1u, 2u, 5u, 7u, 100u}) EXPECT_EQ(readAll(stream, chunk), expected);
}

TEST(WirePacketReader, StopsAtTheFirstBadHeaderBeforeAnyPayload) {
  std::optional<Wire::ReadFailure> failure;
  // In chunks of 3, the bad header is completed by the first byte of the fourth chunk, and the
  // brace arrives in that same chunk. It must be ignored, leaving the ping as the one packet.
  Bytes stream = {0x06, 0, 0, 0, 0, 0x01, 0, 0, 0x04, 0x01, '{'};
  auto packets = readAll(stream, 3, &failure);
  EXPECT_EQ(packets.size(), 1u);
  EXPECT_EQ(failure, Wire::ReadFailure::tooLong);

  Wire::PacketReader reader;
  // Writes into the reader's own buffer. The temporary lives until the end of the full expression,
  // so its iterator stays valid during the copy.
  std::copy_n(Bytes{0x00, 0, 0, 0, 0}.begin(), 5, reader.next().begin());
  EXPECT_EQ(reader.complete().failure, Wire::ReadFailure::unknownKind);
  EXPECT_TRUE(reader.failed());
}

TEST(WirePacketReader, AsksForExactlyTheAnnouncedPayload) {
  Wire::PacketReader reader;
  EXPECT_EQ(reader.next().size(), 5u);
  const Bytes header = {0x08, 0x00, 0x1E, 0x84, 0x80};
  std::copy(header.begin(), header.end(), reader.next().begin());
  // Completing a header with a payload to follow yields no packet; it just makes next ask for the
  // announced bytes.
  EXPECT_FALSE(reader.complete().packet);
  EXPECT_EQ(reader.next().size(), 2'000'000u);
  // Nothing was written to the payload span: complete takes the caller's word that it is full.
  auto step = reader.complete();
  ASSERT_TRUE(step.packet);
  EXPECT_EQ(step.packet->data.size(), 2'000'000u);
  EXPECT_EQ(reader.next().size(), 5u);
}

TEST(WireHello, DecodesTheMembersAndIgnoresUnknownOnes) {
  const std::string id = "\"id\":\"6BA7B810-9DAD-11D1-80B4-00C04FD430C8\"";
  struct Case {
    std::string json;
    bool decodes;
    std::optional<bool> timedVideo;
  };
  // Version, id and name are required and must have the right type. A null timedVideo counts as
  // absent, while a number there fails the whole hello. Member order and unknown members do not
  // matter. Version 2 decodes, but 1.5 and 18446744073709551615, the largest unsigned 64-bit
  // value, do not.
  const std::vector<Case> cases = {
      {"{\"version\":1," + id + ",\"name\":\"iPad\"}", true, std::nullopt},
      {"{\"version\":1," + id + ",\"name\":\"iPad\",\"timedVideo\":true}", true, true},
      {"{\"timedVideo\":false,\"name\":\"iPad\"," + id + ",\"version\":1}", true, false},
      {"{\"version\":1," + id + ",\"name\":\"iPad\",\"timedVideo\":null}", true, std::nullopt},
      {"{\"version\":1," + id + ",\"name\":\"iPad\",\"extra\":[1,{}]}", true, std::nullopt},
      {"{\"version\":2," + id + ",\"name\":\"iPad\"}", true,
       std::nullopt},  // checked by the server
      {"{" + id + ",\"name\":\"iPad\"}", false, std::nullopt},
      {"{\"version\":1,\"name\":\"iPad\"}", false, std::nullopt},
      {"{\"version\":1," + id + "}", false, std::nullopt},
      {"{\"version\":\"1\"," + id + ",\"name\":\"iPad\"}", false, std::nullopt},
      {"{\"version\":1.5," + id + ",\"name\":\"iPad\"}", false, std::nullopt},
      {"{\"version\":1,\"id\":\"not-a-uuid\",\"name\":\"iPad\"}", false, std::nullopt},
      {"{\"version\":1,\"id\":7,\"name\":\"iPad\"}", false, std::nullopt},
      {"{\"version\":1," + id + ",\"name\":null}", false, std::nullopt},
      {"{\"version\":1," + id + ",\"name\":\"iPad\",\"timedVideo\":1}", false, std::nullopt},
      {"{\"version\":18446744073709551615," + id + ",\"name\":\"x\"}", false, std::nullopt},
      {"[1,2]", false, std::nullopt},
      {"hello", false, std::nullopt},
      {"{\"version\":1," + id + ",\"name\":\"\xFF\"}", false, std::nullopt},  // not UTF-8
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto hello = Wire::decodeHello(bytesOf(c.json));
    EXPECT_EQ(hello.has_value(), c.decodes) << c.json;
    if (hello && c.decodes) {
      // Every row that decodes uses this name and id, so a new one must do the same.
      EXPECT_EQ(hello->name, "iPad");
      EXPECT_EQ(hello->timedVideo, c.timedVideo) << c.json;
      EXPECT_EQ(hello->id.string(), "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
    }
  }
}

TEST(WireHello, EncodeRoundTripsAndLeavesAbsentOptionalsOut) {
  Wire::Hello hello;
  // Parsed from lower case, but written in upper case below. The version is not set here, so the 1
  // in the JSON comes from the default.
  hello.id = *Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  hello.name = "我的 iPad";
  EXPECT_EQ(
      Wire::encodeHello(hello),
      "{\"id\":\"6BA7B810-9DAD-11D1-80B4-00C04FD430C8\",\"name\":\"我的 iPad\",\"version\":1}");
  hello.timedVideo = true;
  const auto text = Wire::encodeHello(hello);
  EXPECT_EQ(Wire::decodeHello(bytesOf(text)), hello);
}

// Builds a status in one expression for the tables below. Arguments left out stay absent, which is
// different from zero or empty text; note becomes sourceMessage.
Wire::VideoStatus videoStatus(uint8_t quality, int64_t width, int64_t height,
                              std::optional<int64_t> pictureWidth = {},
                              std::optional<int64_t> pictureHeight = {},
                              std::optional<std::string> note = {}) {
  Wire::VideoStatus status;
  status.quality = quality;
  status.width = width;
  status.height = height;
  status.pictureWidth = pictureWidth;
  status.pictureHeight = pictureHeight;
  status.sourceMessage = std::move(note);
  return status;
}

TEST(WireVideoStatus, EncodesExactlyThePresentMembers) {
  struct Case {
    Wire::VideoStatus status;
    std::string json;
  };
  // Members come out in alphabetical order and absent ones are omitted, not written as null, so
  // the text can be compared exactly.
  const std::vector<Case> cases = {
      {videoStatus(2, 1920, 1080), R"({"height":1080,"quality":2,"width":1920})"},
      {videoStatus(1, 1280, 720, 3840, 2160),
       R"({"height":720,"pictureHeight":2160,"pictureWidth":3840,"quality":1,"width":1280})"},
      {videoStatus(4, 1728, 1080, {}, {}, "检测到画面"),
       R"({"height":1080,"quality":4,"sourceMessage":"检测到画面","width":1728})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Wire::encodeVideoStatus(c.status), c.json);
    EXPECT_EQ(Wire::decodeVideoStatus(bytesOf(c.json)), c.status);
  }
  // 0xC3 opens a two-byte UTF-8 sequence that never ends. Text that is not valid UTF-8 makes
  // encoding return nullopt.
  const auto bad = videoStatus(2, 16, 16, {}, {}, std::string("\xC3"));
  EXPECT_EQ(Wire::encodeVideoStatus(bad), std::nullopt);
}

TEST(WireVideoStatus, EqualityTreatsAbsentAsEqualOnlyToAbsent) {
  const auto a = videoStatus(2, 100, 50);
  auto b = a;
  EXPECT_EQ(a, b);
  // Empty text and, below, a width of 0 are present values, so neither may equal an absent member.
  b.sourceMessage = "";
  EXPECT_NE(a, b);
  b = a;
  b.pictureWidth = 0;
  EXPECT_NE(a, b);
}

TEST(WireMedia, TimedPayloadStartsWithTheBigEndianDouble) {
  const Bytes accessUnit = {0, 0, 0, 2, 0x65, 0x88};
  const auto packet = Wire::encodeMediaPacket(Wire::Kind::timedKeyframe, 1.5, accessUnit);
  // The length 14 is 8 bytes of time plus the 6 of the access unit. 1.5 as a big-endian double is
  // 3F F8 followed by six zero bytes.
  const Bytes expected = {0x0C, 0, 0, 0, 14, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x65, 0x88};
  EXPECT_EQ(packet, expected);
  // Decoding takes the payload alone, so the five header bytes are skipped.
  const auto timed = Wire::decodeTimedMedia(std::span(packet).subspan(5));
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->presentationTime, 1.5);
  EXPECT_EQ(Bytes(timed->accessUnit.begin(), timed->accessUnit.end()), accessUnit);

  // Without a time the payload is the access unit alone, and the length is 6.
  EXPECT_EQ(Wire::encodeMediaPacket(Wire::Kind::delta, std::nullopt, accessUnit),
            (Bytes{0x09, 0, 0, 0, 6, 0, 0, 0, 2, 0x65, 0x88}));
  // Seven bytes are one short of the double, so there is no time to read.
  EXPECT_FALSE(Wire::decodeTimedMedia(Bytes(7, 0)));
}
