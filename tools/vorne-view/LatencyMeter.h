// Screen-to-client latency from the editor's clock stamp (vorne-demo-editor --clock): the
// wall clock when a picture is decoded here minus the stamp read from that picture. Keeps
// every reading for the percentiles, optionally writes one CSV line per picture.
//
// Thread: one at a time (the viewer's network thread; the window reads through the feed).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "FrameSink.h"

namespace vorne {
class DecodedPicture;
}

namespace vorne::view {

struct LatencySummary {
  int64_t read = 0;    // pictures whose stamp was read
  int64_t unread = 0;  // pictures without a readable stamp
  double medianMs = 0, p90Ms = 0, p99Ms = 0;
};

// The nearest-rank percentile (0 < p ≤ 100) of `values`, which it sorts; 0 when empty.
double percentile(std::vector<double>& values, double p);

// "latency read=N unread=M median=… p90=… p99=… ms"
std::string formatSummary(const LatencySummary& summary);

class LatencyMeter {
 public:
  // `csv` (taken over, may be null) gets one line per picture:
  // "picture,clock_ms,stamp_ms,latency_ms,frame_age_ms,decode_ms" (empty when unknown).
  explicit LatencyMeter(std::FILE* csv = nullptr);
  ~LatencyMeter();
  LatencyMeter(const LatencyMeter&) = delete;
  LatencyMeter& operator=(const LatencyMeter&) = delete;

  // Nothing, with `error`, when the CSV file cannot be created.
  static std::unique_ptr<LatencyMeter> create(const std::string& csvPath, std::string* error);

  // Reads the stamp of a picture decoded at `nowMs` (the stamp's clock); the latency, or
  // nothing when the picture carries no readable stamp.
  // `frameAgeMs` (the host's timed video) and `decodeMs` only go to the CSV, where they
  // split the latency into before the encoder, encode and send, and decode.
  std::optional<double> measure(const DecodedPicture& picture, double nowMs,
                                std::optional<double> frameAgeMs = std::nullopt,
                                std::optional<double> decodeMs = std::nullopt);
  // The same for a stamp already read (or not), for pictures from other decoders.
  std::optional<double> record(std::optional<uint64_t> stampMs, double nowMs,
                               std::optional<double> frameAgeMs = std::nullopt,
                               std::optional<double> decodeMs = std::nullopt);

  LatencySummary summary() const;
  // The median of the readings since the last call, for a once-a-second figure.
  std::optional<double> recentMedian();
  // Flushes the CSV; a message when it could not be written.
  std::optional<std::string> finish();

 private:
  std::FILE* csv_;
  bool csvFailed_ = false;
  int64_t pictures_ = 0, unread_ = 0;
  std::vector<double> readings_;
  std::size_t recentFrom_ = 0;
};

// Decodes every access unit and measures each picture; its figures are the last second's
// median latency and the unread count, and at the end it writes the summary to `out`.
std::unique_ptr<FrameSink> makeLatencySink(LatencyMeter& meter, std::ostream& out,
                                           std::string* error);

}  // namespace vorne::view
