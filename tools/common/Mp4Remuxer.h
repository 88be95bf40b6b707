// Records the host's H.264 stream into an MP4 file without re-encoding: access units in
// the wire's length-prefixed form go in as samples, the SPS and PPS of the first keyframe
// become the avcC record. The file is fragmented at each keyframe, so a recording cut
// short (the tool killed, the disk full) still plays up to its last fragment.
//
// The track has the size of the first keyframe; a later keyframe with other parameter
// sets (the client asked for another level) keeps them in its sample, which libavcodec
// and most players follow.
//
// Thread: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vorne {

class Mp4Remuxer {
 public:
  // Nothing, with a reason in `error`, when the file cannot be created.
  static std::unique_ptr<Mp4Remuxer> create(const std::string& path, std::string* error = nullptr);
  // Finishes the file if finish() was not called.
  ~Mp4Remuxer();
  Mp4Remuxer(const Mp4Remuxer&) = delete;
  Mp4Remuxer& operator=(const Mp4Remuxer&) = delete;

  // Adds one access unit with its presentation time in seconds. Access units before the
  // first keyframe are skipped (there is nothing to decode them against) and return true.
  // False, with a reason, for an access unit that is not length-prefixed H.264, a first
  // keyframe without SPS and PPS, or a failed write; the file stays usable up to the
  // previous fragment.
  bool write(std::span<const uint8_t> accessUnit, bool key, double presentationTime,
             std::string* error = nullptr);
  // Writes the last fragment and closes the file.
  bool finish(std::string* error = nullptr);

  int framesWritten() const { return framesWritten_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  struct State;
  Mp4Remuxer(std::string path, std::unique_ptr<State> state);
  bool start(std::span<const uint8_t> accessUnit, std::string* error);

  std::string path_;
  std::unique_ptr<State> state_;
  int framesWritten_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace vorne
