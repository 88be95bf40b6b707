/*
 * Appends each access unit to a stdio file after swapping its NAL length prefixes for start codes.
 * The factory opens the file and the sink owns it from then on. Errors met while recording are
 * held back until finish() closes the file and returns one message.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "FrameSink.h"
#include "encoding/H264Bitstream.h"

namespace vorne::view {
namespace {

class AnnexBRecorder final : public FrameSink {
 public:
  AnnexBRecorder(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
  ~AnnexBRecorder() override {
    if (file_) std::fclose(file_);
  }

  void onAccessUnit(bool key, std::span<const uint8_t> accessUnit, std::optional<double>) override {
    if (!file_ || failed_) return;
    if (!started_ && !key) return;  // a player needs the parameter sets first
    started_ = true;
    const auto annexB = h264::lengthPrefixedToAnnexB(accessUnit);
    if (!annexB) {
      ++malformed_;
      return;
    }
    // A short write latches the failure: later units are dropped, and the reason is copied now
    // because later calls may change errno.
    if (std::fwrite(annexB->data(), 1, annexB->size(), file_) != annexB->size()) {
      failed_ = true;
      error_ = std::strerror(errno);
    }
  }

  std::optional<std::string> finish() override {
    // fclose() flushes what stdio still buffers, so a full disk may show up only here; an earlier
    // write error keeps its own message.
    if (file_ && std::fclose(file_) != 0 && !failed_) {
      failed_ = true;
      error_ = std::strerror(errno);
    }
    file_ = nullptr;
    if (failed_) return "cannot write " + path_ + ": " + error_;
    if (malformed_) return std::to_string(malformed_) + " malformed access units not recorded";
    return std::nullopt;
  }

 private:
  std::FILE* file_;
  std::string path_;
  bool started_ = false;
  bool failed_ = false;
  int malformed_ = 0;
  std::string error_;
};

}  // namespace

std::unique_ptr<FrameSink> makeAnnexBRecorder(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    if (error) *error = "cannot create " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<AnnexBRecorder>(file, path);
}

}  // namespace vorne::view
