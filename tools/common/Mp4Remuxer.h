// Records the host's H.264 stream into an MP4 file without re-encoding: access units in
// the wire's length-prefixed form go in as samples, the SPS and PPS of the first keyframe
// become the avcC record. The file is fragmented at each keyframe, so a recording cut
// short (the tool killed, the disk full) still plays up to its last fragment.
//
// A file's track has the size of its first keyframe. A later keyframe with other
// parameter sets of the same size keeps them in its sample, which libavcodec and most
// players follow. A keyframe of another picture size (the client asked for another level)
// cannot be played inside that track: the file is finished and the recording goes on in
// the next numbered file (clip.mp4, clip-2.mp4, clip-3.mp4, ...), each one playable on
// its own. Numbered files are overwritten like the first.
//
// Thread: one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace vorne {

class Mp4Remuxer {
 public:
  // Told each time the recording continues in a new file, with one line for the user;
  // by default the line goes to standard error.
  using Notice = std::function<void(const std::string& line)>;

  // Nothing, with a reason in `error`, when the file cannot be created.
  static std::unique_ptr<Mp4Remuxer> create(const std::string& path, std::string* error = nullptr,
                                            Notice notice = {});
  // Finishes the file if finish() was not called.
  ~Mp4Remuxer();
  Mp4Remuxer(const Mp4Remuxer&) = delete;
  Mp4Remuxer& operator=(const Mp4Remuxer&) = delete;

  // Adds one access unit with its presentation time in seconds. Access units before the
  // first keyframe are skipped (there is nothing to decode them against) and return true.
  // False, with a reason, for an access unit that is not length-prefixed H.264, a first
  // keyframe without SPS and PPS, or a failed write; the file stays usable up to the
  // previous fragment. A keyframe of a new picture size that cannot start the next file
  // is a failed write as well.
  bool write(std::span<const uint8_t> accessUnit, bool key, double presentationTime,
             std::string* error = nullptr);
  // Writes the last fragment and closes the file.
  bool finish(std::string* error = nullptr);

  // Over all files of the recording.
  int framesWritten() const { return framesWritten_; }
  // The file being written and the size of its track.
  const std::string& path() const { return path_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // The name of the recording's file number `index` (1 is `path` itself).
  static std::string numberedPath(const std::string& path, int index);

 private:
  struct State;
  Mp4Remuxer(std::string path, std::unique_ptr<State> state, Notice notice);
  bool start(std::span<const uint8_t> accessUnit, std::string* error);
  bool closeFile(std::string* error);
  bool continueInNextFile(std::string* error);

  const std::string firstPath_;
  std::string path_;
  std::unique_ptr<State> state_;
  Notice notice_;
  int fileIndex_ = 1;
  bool finished_ = false;
  int framesWritten_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace vorne
