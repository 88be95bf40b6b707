// The line protocol of the Resolve picture-size script, without I/O.
//
// The script writes UTF-8 lines ending in a line feed (a carriage return before it is
// tolerated): "VORNE_TICK" as a heartbeat, "VORNE_FORMAT W H" with the timeline's picture
// size (16...32768 each). Every other line is ignored.
//
// Thread: one owner (the observation's queue).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Geometry.h"

namespace vorne::ResolvePictureMetadata {

struct ScriptLine {
  // "VORNE_TICK", or any line that begins with "VORNE_FORMAT " (even a malformed one): the
  // script is alive.
  bool isHeartbeat = false;
  // A well-formed format line: exactly the tag and two integers within the limits.
  std::optional<Size> pictureSize;
  bool operator==(const ScriptLine&) const = default;
};

constexpr int minimumPictureDimension = 16;
constexpr int maximumPictureDimension = 32768;

// `line` is the bytes before the line feed. Invalid UTF-8 reads as replacement characters;
// surrounding white space (Unicode's, including CR) is ignored.
ScriptLine parseScriptLine(std::string_view line);

// Splits the byte stream into lines and remembers the last picture size reported, so a
// size is announced only when it changes.
class ScriptOutputReader {
 public:
  // More than this many bytes after the last line feed is not a line the script writes;
  // they are dropped so a runaway script cannot grow the buffer.
  static constexpr std::size_t maximumUnterminatedBytes = 4096;

  struct Result {
    bool sawHeartbeat = false;
    std::vector<Size> newSizes;  // in order; each differs from the one before it
  };

  Result read(std::string_view bytes);
  // For a new task: the partial line goes, the last size stays.
  void discardPartialLine() { buffer_.clear(); }

  const std::optional<Size>& lastSize() const { return lastSize_; }
  std::size_t bufferedBytes() const { return buffer_.size(); }

 private:
  std::string buffer_;
  std::optional<Size> lastSize_;
};

}  // namespace vorne::ResolvePictureMetadata
