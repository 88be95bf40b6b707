/*
 * Turns arriving access units into a PNG picture, an MP4 file or a text log of delays. Each
 * factory returns null when its setup fails, so a sink that exists is ready to receive. The
 * snapshot sink keeps only the newest decoded picture, the MP4 sink passes units on undecoded, and
 * the age sink uses nothing but the timestamp. finish() has to be the last call on a sink, as it
 * closes or completes the output.
 */
#include "DecodingSinks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/H264Decoder.h"
#include "common/Mp4Remuxer.h"
#include "common/PngWriter.h"
#include "platform/Clock.h"

namespace vorne::view {
namespace {

// Seconds on a monotonic clock, so a change of the wall clock cannot disturb the intervals or the
// arrival times given to the MP4.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class SnapshotSink final : public FrameSink {
 public:
  SnapshotSink(std::unique_ptr<H264Decoder> decoder, std::string path, double every)
      : decoder_(std::move(decoder)), path_(std::move(path)), every_(every) {}

  void onAccessUnit(bool, std::span<const uint8_t> accessUnit, std::optional<double>) override {
    // One unit may yield no picture or several; each replaces the one before, but all are counted.
    for (auto& picture : decoder_->decode(accessUnit)) {
      latest_ = std::move(picture);
      ++decoded_;
    }
    // Measured on the local clock as units arrive: with every_ at 5, a picture decoded 3 s after
    // the last write stays in latest_ until a unit arrives at 5 s or later.
    if (every_ > 0 && latest_ && now() - lastWrite_ >= every_) {
      lastWrite_ = now();
      write();
    }
  }

  std::string figures() override {
    const double t = now();
    // The first call has no earlier reading and reports 0. After that, 60 pictures at one call and
    // 120 at the next, 2 s later, give 30.0.
    const double span = lastFigures_ > 0 ? t - lastFigures_ : 0;
    const double fps = span > 0 ? (decoded_ - decodedAtFigures_) / span : 0;
    lastFigures_ = t;
    decodedAtFigures_ = decoded_;
    char text[96];
    std::snprintf(text, sizeof text, "decoded=%lld decodedFps=%.1f decodeErrors=%d",
                  static_cast<long long>(decoded_), fps, decoder_->decodeErrors());
    return text;
  }

  std::optional<std::string> finish() override {
    // Pictures the decoder still holds back come out here, so the final snapshot shows the last
    // one.
    for (auto& picture : decoder_->flush()) latest_ = std::move(picture), ++decoded_;
    if (!latest_) return "no picture was decoded; no snapshot written";
    return write();
  }

 private:
  std::optional<std::string> write() {
    auto bgra = latest_->toBGRA();
    if (!bgra) return "the picture could not be converted for the snapshot";
    std::string error;
    if (!writePng(path_, *bgra, &error)) return "snapshot: " + error;
    return std::nullopt;
  }

  std::unique_ptr<H264Decoder> decoder_;
  std::string path_;
  double every_;
  std::optional<DecodedPicture> latest_;
  int64_t decoded_ = 0;
  double lastWrite_ = 0;
  double lastFigures_ = 0;
  int64_t decodedAtFigures_ = 0;
};

class Mp4Sink final : public FrameSink {
 public:
  explicit Mp4Sink(std::unique_ptr<Mp4Remuxer> remuxer) : remuxer_(std::move(remuxer)) {}

  void onAccessUnit(bool key, std::span<const uint8_t> accessUnit,
                    std::optional<double> presentationTime) override {
    if (failed_) return;
    // Untimed streams get arrival times, which is what the viewer saw.
    const double time = presentationTime.value_or(now());
    // Later units are skipped after a failure, so error_ keeps the first reason for finish().
    if (!remuxer_->write(accessUnit, key, time, &error_)) failed_ = true;
  }

  std::optional<std::string> finish() override {
    if (failed_) return "mp4: " + error_;
    if (!remuxer_->finish(&error_)) return "mp4: " + error_;
    if (remuxer_->framesWritten() == 0) return "mp4: no keyframe arrived; the file is empty";
    return std::nullopt;
  }

 private:
  std::unique_ptr<Mp4Remuxer> remuxer_;
  bool failed_ = false;
  std::string error_;
};

class FrameAgeSink final : public FrameSink {
 public:
  explicit FrameAgeSink(std::FILE* file) : file_(file) {}
  ~FrameAgeSink() override {
    if (file_) std::fclose(file_);
  }
  void onAccessUnit(bool, std::span<const uint8_t>, std::optional<double> time) override {
    // Frames without a time leave no line. An uptime of 100.020 and a stamp of 100.000 give
    // "20.000".
    if (time) std::fprintf(file_, "%.3f\n", (systemUptime() - *time) * 1000);
  }
  std::optional<std::string> finish() override {
    const bool failed = std::fclose(file_) != 0;
    // Cleared even when the close failed: the stream is gone either way, and the destructor must
    // not close it again.
    file_ = nullptr;
    if (failed) return "frame ages: the file could not be written";
    return std::nullopt;
  }

 private:
  std::FILE* file_;
};

}  // namespace

std::unique_ptr<FrameSink> makeFrameAgeSink(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (!file) {
    if (error) *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<FrameAgeSink>(file);
}

std::unique_ptr<FrameSink> makeSnapshotSink(const std::string& path, double everySeconds,
                                            std::string* error) {
  // The same rule as every other output file: a path that cannot be written fails before
  // anything is received, not with a warning after the session. An existing file is kept
  // until the first picture replaces it; a probe file of our own is removed again.
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  // There is no O_TRUNC, so probing leaves an existing picture's bytes alone. The existence check
  // has to come before this call, which creates a missing file.
  const int probe = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (probe < 0) {
    if (error) *error = "cannot write the snapshot " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  ::close(probe);
  if (!existed) ::unlink(path.c_str());
  auto decoder = H264Decoder::create(error);
  if (!decoder) return nullptr;
  return std::make_unique<SnapshotSink>(std::move(decoder), path, everySeconds);
}

std::unique_ptr<FrameSink> makeMp4Sink(const std::string& path, std::string* error) {
  auto remuxer = Mp4Remuxer::create(path, error);
  if (!remuxer) return nullptr;
  return std::make_unique<Mp4Sink>(std::move(remuxer));
}

}  // namespace vorne::view
