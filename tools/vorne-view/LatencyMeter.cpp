/*
 * Turns decoded pictures into latency readings. The sink at the bottom decodes each access unit
 * and passes its pictures to measure, which looks for a clock stamp and leaves the arithmetic,
 * counting and CSV row to record. Accepted readings stay in arrival order in one growing vector,
 * from which summary takes figures for the whole run and recentMedian those for the newest
 * stretch. The closing order matters: pictures still held by the decoder are flushed and measured
 * before the summary is printed and the CSV is finished.
 */
#include "LatencyMeter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/ClockBarcode.h"
#include "common/H264Decoder.h"
#include "platform/Clock.h"

namespace vorne::view {

// Nearest rank returns a value that really occurred and never averages two. With 10 values, p = 90
// gives rank 9 and so index 8; with 4 values, p = 50 gives rank 2, the lower of the two middle
// ones. The clamp keeps the rank within 1 and the size, so the index stays in range.
double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = std::size_t(std::ceil(p / 100.0 * double(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::string formatSummary(const LatencySummary& s) {
  char text[160];
  std::snprintf(text, sizeof text, "latency read=%lld unread=%lld median=%.1f p90=%.1f p99=%.1f ms",
                static_cast<long long>(s.read), static_cast<long long>(s.unread), s.medianMs,
                s.p90Ms, s.p99Ms);
  return text;
}

LatencyMeter::LatencyMeter(std::FILE* csv) : csv_(csv) {
  if (csv_) std::fputs("picture,clock_ms,stamp_ms,latency_ms,frame_age_ms,decode_ms\n", csv_);
}

LatencyMeter::~LatencyMeter() {
  if (csv_) std::fclose(csv_);
}

std::unique_ptr<LatencyMeter> LatencyMeter::create(const std::string& csvPath, std::string* error) {
  std::FILE* csv = nullptr;
  if (!csvPath.empty()) {
    csv = std::fopen(csvPath.c_str(), "w");
    if (!csv) {
      if (error) *error = csvPath + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  return std::make_unique<LatencyMeter>(csv);
}

// Only YUV 4:2:0 pictures are searched for a stamp, in their first plane. Any other layout still
// goes through record, so it counts as unread and gets its CSV row.
std::optional<double> LatencyMeter::measure(const DecodedPicture& picture, double nowMs,
                                            std::optional<double> frameAgeMs,
                                            std::optional<double> decodeMs) {
  std::optional<uint64_t> stamp;
  if (picture.isYuv420())
    stamp =
        clockstamp::read(picture.plane(0), picture.stride(0), picture.width(), picture.height());
  return record(stamp, nowMs, frameAgeMs, decodeMs);
}

// Each call adds to exactly one of unread_ and readings_, so the two together always equal the
// number of pictures. The limit applies to the magnitude, so a small negative difference remains a
// reading.
std::optional<double> LatencyMeter::record(std::optional<uint64_t> stampMs, double nowMs,
                                           std::optional<double> frameAgeMs,
                                           std::optional<double> decodeMs) {
  const int64_t index = pictures_++;
  std::optional<double> latency;
  if (stampMs) {
    latency = clockstamp::elapsedMs(nowMs, *stampMs);
    // A stamp a minute off is a misread or another clock, not a latency.
    if (std::fabs(*latency) > 60000) latency.reset();
  }
  if (!latency) {
    ++unread_;
  } else {
    readings_.push_back(*latency);
  }
  // After one failed write no more rows are attempted; the readings go on, and finish reports the
  // failure.
  if (csv_ && !csvFailed_) {
    auto field = [](std::optional<double> value, const char* format) {
      char text[32] = "";
      if (value) std::snprintf(text, sizeof text, format, *value);
      return std::string(text);
    };
    // A rejected stamp is left blank together with its latency. An unread picture 7 at clock 123
    // with a frame age of 4.2 ms and no decode time becomes "7,123.000,,,4.200,".
    const std::string stampText = latency ? std::to_string(*stampMs) : std::string();
    const int written =
        std::fprintf(csv_, "%lld,%.3f,%s,%s,%s,%s\n", static_cast<long long>(index), nowMs,
                     stampText.c_str(), field(latency, "%.3f").c_str(),
                     field(frameAgeMs, "%.3f").c_str(), field(decodeMs, "%.3f").c_str());
    if (written < 0) csvFailed_ = true;
  }
  return latency;
}

LatencySummary LatencyMeter::summary() const {
  LatencySummary s;
  s.read = int64_t(readings_.size());
  s.unread = unread_;
  // percentile sorts its argument, so it gets a copy: readings_ must stay in arrival order for
  // recentFrom_ to mark a point in time.
  std::vector<double> values = readings_;
  s.medianMs = percentile(values, 50);
  s.p90Ms = percentile(values, 90);
  s.p99Ms = percentile(values, 99);
  return s;
}

// Each call uses up its readings: with 50 stored and recentFrom_ at 30, it takes the median of the
// last 20 and moves the mark to 50. A second caller would therefore take readings away from the
// first.
std::optional<double> LatencyMeter::recentMedian() {
  if (recentFrom_ >= readings_.size()) return std::nullopt;
  std::vector<double> recent(readings_.begin() + std::ptrdiff_t(recentFrom_), readings_.end());
  recentFrom_ = readings_.size();
  return percentile(recent, 50);
}

std::optional<std::string> LatencyMeter::finish() {
  if (!csv_) return std::nullopt;
  // Closing is part of the check because buffered rows may fail only when they are written out.
  const bool failed = csvFailed_ || std::fclose(csv_) != 0;
  csv_ = nullptr;
  if (failed) return "latency: the CSV file could not be written";
  return std::nullopt;
}

namespace {

// Holds the meter and the stream by reference, so both must outlive the sink.
class LatencySink final : public FrameSink {
 public:
  LatencySink(LatencyMeter& meter, std::ostream& out, std::unique_ptr<H264Decoder> decoder)
      : meter_(meter), out_(out), decoder_(std::move(decoder)) {}

  // The age is taken before decoding and so leaves decode time out. One clock reading after
  // decoding serves all pictures of the unit, so if two come out, both get the same time and the
  // same decode duration, that of the whole unit.
  void onAccessUnit(bool, std::span<const uint8_t> accessUnit,
                    std::optional<double> presentationTime) override {
    std::optional<double> age;
    if (presentationTime) age = (systemUptime() - *presentationTime) * 1000;
    const double before = clockstamp::nowMs();
    auto pictures = decoder_->decode(accessUnit);
    const double now = clockstamp::nowMs();
    for (auto& picture : pictures) meter_.measure(picture, now, age, now - before);
  }

  // The median covers the time since the previous call, while the unread count runs from the
  // start.
  std::string figures() override {
    const auto recent = meter_.recentMedian();
    const auto s = meter_.summary();
    char text[96];
    if (recent) {
      std::snprintf(text, sizeof text, "latencyMs=%.1f latencyUnread=%lld", *recent,
                    static_cast<long long>(s.unread));
    } else {
      std::snprintf(text, sizeof text, "latencyMs=n/a latencyUnread=%lld",
                    static_cast<long long>(s.unread));
    }
    return text;
  }

  std::optional<std::string> finish() override {
    // Flushed pictures have no access unit of their own here, so their age and decode time stay
    // blank.
    for (auto& picture : decoder_->flush()) meter_.measure(picture, clockstamp::nowMs());
    out_ << formatSummary(meter_.summary()) << std::endl;
    if (auto error = meter_.finish()) return error;
    if (meter_.summary().read == 0)
      return "latency: no picture carried the clock stamp (vorne-demo-editor --clock)";
    return std::nullopt;
  }

 private:
  LatencyMeter& meter_;
  std::ostream& out_;
  std::unique_ptr<H264Decoder> decoder_;
};

}  // namespace

std::unique_ptr<FrameSink> makeLatencySink(LatencyMeter& meter, std::ostream& out,
                                           std::string* error) {
  auto decoder = H264Decoder::create(error);
  if (!decoder) return nullptr;
  return std::make_unique<LatencySink>(meter, out, std::move(decoder));
}

}  // namespace vorne::view
