// Bad input for the reader and the JSON decoders: arbitrary bytes as a packet stream (in
// pieces of varying size) and as a hello and a status payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "transport/Wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace vorne;
  const std::span<const uint8_t> input(data, size);
  (void)Wire::decodeHello(input);
  (void)Wire::decodeVideoStatus(input);
  (void)Wire::decodeTimedMedia(input);

  Wire::PacketReader reader;
  std::size_t offset = 0, piece = size ? (data[0] % 17) + 1 : 1;
  while (offset < size && !reader.failed()) {
    const std::size_t n = std::min(piece, size - offset);
    reader.feed(input.subspan(offset, n), [](Wire::Packet packet) {
      if (packet.data.size() > Wire::payloadLimit(packet.kind)) std::abort();
      if (packet.kind == Wire::Kind::hello) (void)Wire::decodeHello(packet.data);
      if (packet.kind == Wire::Kind::status) (void)Wire::decodeVideoStatus(packet.data);
    });
    offset += n;
    piece = piece * 3 % 23 + 1;
  }
  // A reader never wants more than the largest payload a kind allows.
  if (reader.next().size() > Wire::payloadLimit(Wire::Kind::timedKeyframe)) std::abort();
  return 0;
}
