#include "encoding/VideoEncoder.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include "encoding/H264Bitstream.h"
#include "encoding/H264Repeat.h"
#include "encoding/KeyframeSchedule.h"
#include "encoding/PictureConverter.h"
#include "platform/Dispatch.h"

namespace vorne {
namespace {

constexpr int kTicksPerSecond = 90000;
// libavutil's AVERROR(e) is -e; the codes below are the ones it would give.
constexpr int32_t kInvalidArgument = -EINVAL;
constexpr int32_t kOutOfMemory = -ENOMEM;
constexpr int32_t kTryAgain = -EAGAIN;
// Buffers a caller redraws whose conversion is kept: the capture cycles through at most
// as many as it has encodes in flight, plus one.
constexpr std::size_t kMaxKeptSources = 4;

// The codec's pictures and threads come and go with each encoder; their memory returns to
// the allocator but not to the system (glibc keeps freed pages in its heaps and raises its
// mmap threshold after the first large free), so every new session would grow the process.
struct ReturnFreedMemory {
  bool enabled = true;
  ~ReturnFreedMemory() {
    if (enabled) malloc_trim(0);
  }
};

}  // namespace

struct VideoEncoder::Pipeline {
  Pipeline(std::unique_ptr<CompressionSession> session, const SessionConfig& config)
      : trim{config.returnMemoryOnRelease},
        session(std::move(session)),
        width(config.width),
        height(config.height),
        quality(config.quality),
        converter(config.width, config.height,
                  config.conversionBands > 0
                      ? config.conversionBands
                      : defaultConversionBands(std::thread::hardware_concurrency())),
        schedule(config.maxKeyframeInterval, 1.0),
        repeater(h264::PictureRepeater::forStream(this->session->parameterSets())),
        repeats(repeater.has_value()) {}

  struct Job {
    std::unique_ptr<SessionPicture> picture;
    int64_t ticks = 0;
    double seconds = 0;
    uint64_t index = 0;
    bool forceKeyframe = false;
    bool repeat = false;                      // no picture: repeat the last one out
    const PixelBuffer* keptSource = nullptr;  // the picture is kept for this buffer
    Completion completion;
  };
  // A buffer the caller redraws, and the conversion of its last submission once the codec
  // has let go of it.
  struct Kept {
    const PixelBuffer* source = nullptr;
    std::weak_ptr<PixelBuffer> alive;  // tells a reused address from the same buffer
    PixelRect region;
    uint64_t lastIndex = 0;
    std::unique_ptr<SessionPicture> picture;
    uint64_t lastUse = 0;
  };
  struct Pending {
    int64_t ticks = 0;
    double seconds = 0;
    uint64_t index = 0;
    Completion completion;
  };

  void run();
  // Under `mutex`: the codec wants strictly increasing timestamps; equal uptimes are nudged
  // by a tick.
  int64_t nextTicks(double presentationTime) {
    int64_t ticks = std::llround(std::clamp(presentationTime * kTicksPerSecond, -9e15, 9e15));
    if (anySubmitted && ticks <= lastTicks) ticks = lastTicks + 1;
    lastTicks = ticks;
    anySubmitted = true;
    return ticks;
  }
  // Output thread: the job's completion gets a repeat of the last picture out, if that can
  // follow what the codec gave back so far; false once the encoder is released.
  bool repeatLast(Job& job);
  // Under `mutex`: the entry of `image`, if it is still the same buffer.
  Kept* keptFor(const PixelBufferRef& image);
  void keepReturned(Job& job);
  Outcome outcomeFor(const CompressedPicture& compressed, const Pending& pending);
  // False once the encoder is released; the completion is then not called.
  bool deliver(Completion& completion, Outcome outcome);

  // Destroyed last, after the codec and the converter.
  ReturnFreedMemory trim;
  const std::unique_ptr<CompressionSession> session;
  const int width;
  const int height;
  const StreamQuality quality;

  // The submitting side; one caller at a time, guarded all the same.
  std::mutex conversionMutex;
  PictureConverter converter;

  std::mutex mutex;
  std::condition_variable changed;
  KeyframeSchedule schedule;
  int64_t lastTicks = 0;
  bool anySubmitted = false;
  std::deque<Job> jobs;
  std::vector<Kept> kept;
  uint64_t keptUses = 0;
  bool released = false;
  bool completing = false;
  std::thread::id completingThread;
  // The last submission: a buffer whose unchanged picture may be repeated without the codec.
  struct Latest {
    const PixelBuffer* source = nullptr;
    std::weak_ptr<PixelBuffer> alive;
    PixelRect region;
  };
  std::optional<Latest> latest;

  // Output thread only: pictures inside the codec, oldest first.
  std::deque<Pending> pending;
  // Writes the repeats and renumbers the codec's pictures after them; absent when the
  // codec's stream leaves no room for them (every picture is then encoded).
  std::optional<h264::PictureRepeater> repeater;
  bool lastOutUsable = false;  // the last picture out became a frame
  const bool repeats;          // fixed at creation; read by the submitting side
};

void VideoEncoder::Pipeline::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return released || !jobs.empty(); });
      if (released) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    if (job.repeat) {
      if (!repeatLast(job)) return;
      continue;
    }
    pending.push_back({job.ticks, job.seconds, job.index, std::move(job.completion)});
    auto outputs = session->encode(*job.picture, job.ticks, job.forceKeyframe);
    if (job.keptSource) keepReturned(job);
    job.picture.reset();  // back to the pool, outside the lock
    for (const auto& compressed : outputs) {
      // Without reordering, output comes in submission order; pictures passed over got
      // nothing from the codec.
      while (!pending.empty() && pending.front().ticks < compressed.presentationTicks) {
        Pending skipped = std::move(pending.front());
        pending.pop_front();
        lastOutUsable = false;
        if (!deliver(skipped.completion, NoFrame{})) return;
      }
      if (pending.empty() || pending.front().ticks != compressed.presentationTicks) continue;
      Pending done = std::move(pending.front());
      pending.pop_front();
      if (compressed.status == 0 && compressed.key) {
        std::lock_guard lock(mutex);
        schedule.noteKeyframe(done.index, done.seconds);
      }
      if (!deliver(done.completion, outcomeFor(compressed, done))) return;
    }
  }
}

bool VideoEncoder::Pipeline::repeatLast(Job& job) {
  // Only right behind a picture that reached the caller: the repeat copies it.
  Outcome outcome = NoFrame{};
  if (repeater && pending.empty() && lastOutUsable && repeater->canRepeat()) {
    EncodedFrame frame;
    frame.quality = quality;
    frame.width = width;
    frame.height = height;
    frame.key = false;
    h264::appendLengthPrefixed(frame.data, repeater->repeat());
    frame.presentationTime = job.seconds;
    outcome = std::move(frame);
  } else {
    lastOutUsable = false;
  }
  return deliver(job.completion, std::move(outcome));
}

VideoEncoder::Pipeline::Kept* VideoEncoder::Pipeline::keptFor(const PixelBufferRef& image) {
  for (auto& entry : kept) {
    if (entry.source == image.get() && entry.alive.lock() == image) return &entry;
  }
  return nullptr;
}

void VideoEncoder::Pipeline::keepReturned(Job& job) {
  if (job.picture->inUse()) return;
  std::lock_guard lock(mutex);
  for (auto& entry : kept) {
    // Only the newest submission of the buffer matches what the caller will redraw.
    if (entry.source == job.keptSource && entry.lastIndex == job.index && !entry.picture) {
      entry.picture = std::move(job.picture);
      return;
    }
  }
}

VideoEncoder::Outcome VideoEncoder::Pipeline::outcomeFor(const CompressedPicture& compressed,
                                                         const Pending& done) {
  lastOutUsable = false;
  if (compressed.status != 0) return EncoderError::frame(compressed.status);
  std::vector<uint8_t> sample;
  if (repeater) {
    const auto renumbered = repeater->renumber(compressed.annexB);
    if (!renumbered) return NoFrame{};
    // Keyframes carry the repeats' parameter set, so a client may join at any of them.
    if (compressed.key) h264::appendLengthPrefixed(sample, repeater->pictureParameterSet());
    const auto units = h264::annexBToLengthPrefixed(*renumbered);
    sample.insert(sample.end(), units.begin(), units.end());
  } else {
    sample = h264::annexBToLengthPrefixed(compressed.annexB);
  }
  auto data = h264::wireAccessUnit(sample, compressed.key, &session->parameterSets());
  if (!data) return NoFrame{};
  lastOutUsable = true;
  EncodedFrame frame;
  frame.quality = quality;
  frame.width = width;
  frame.height = height;
  frame.key = compressed.key;
  frame.data = std::move(*data);
  frame.presentationTime = done.seconds;
  return frame;
}

bool VideoEncoder::Pipeline::deliver(Completion& completion, Outcome outcome) {
  {
    std::lock_guard lock(mutex);
    if (released) return false;
    completing = true;
    completingThread = std::this_thread::get_id();
  }
  if (completion) completion(std::move(outcome));
  completion = nullptr;
  {
    std::lock_guard lock(mutex);
    completing = false;
  }
  changed.notify_all();
  return true;
}

std::shared_ptr<VideoEncoder> VideoEncoder::create(int width, int height, StreamQuality quality,
                                                   EncoderError* error) {
  return create(width, height, quality, makeX264Session, SessionConfig{}, error);
}

std::shared_ptr<VideoEncoder> VideoEncoder::create(int width, int height, StreamQuality quality,
                                                   const CompressionSessionFactory& makeSession,
                                                   SessionConfig config, EncoderError* error) {
  config.width = width;
  config.height = height;
  config.quality = quality;
  EncoderError failure = EncoderError::setup(EncoderStage::createEncoder, kInvalidArgument);
  auto session = makeSession ? makeSession(config, &failure) : nullptr;
  if (!session) {
    if (error) *error = failure;
    return nullptr;
  }
  auto pipeline = std::make_shared<Pipeline>(std::move(session), config);
  std::shared_ptr<VideoEncoder> encoder(new VideoEncoder(width, height, quality, pipeline));
  try {
    encoder->output_ = std::thread([pipeline] { pipeline->run(); });
  } catch (const std::system_error&) {
    if (error) *error = EncoderError::setup(EncoderStage::prepare, kTryAgain);
    return nullptr;
  }
  return encoder;
}

VideoEncoder::VideoEncoder(int width, int height, StreamQuality quality,
                           std::shared_ptr<Pipeline> pipeline)
    : width_(width), height_(height), quality_(quality), pipeline_(std::move(pipeline)) {}

VideoEncoder::~VideoEncoder() {
  std::deque<Pipeline::Job> dropped;
  {
    std::unique_lock lock(pipeline_->mutex);
    pipeline_->released = true;
    dropped.swap(pipeline_->jobs);
    pipeline_->changed.notify_all();
    // A completion running elsewhere finishes first, so none runs after release returns;
    // one running on this thread is the caller itself.
    if (pipeline_->completing && pipeline_->completingThread != std::this_thread::get_id()) {
      pipeline_->changed.wait(lock, [&] { return !pipeline_->completing; });
    }
  }
  // The output thread finishes the picture in hand, if any, then frees the codec and ends.
  // Release must not wait for that picture (and may run on that very thread, from a
  // completion), so a process queue joins the thread: none is left detached holding the
  // codec.
  if (!output_.joinable()) return;
  auto output = std::make_shared<std::thread>(std::move(output_));
  processQueue("vorne.encoder.retire").async([output] { output->join(); });
}

std::optional<EncoderError> VideoEncoder::encode(const PixelBufferRef& image,
                                                 double presentationTime, bool forceKeyframe,
                                                 const Rect& rect, Completion completion,
                                                 std::optional<RowRange> changedRows) {
  if (!image || image->formatCode() != PixelBuffer::kFormatBGRA ||
      !std::isfinite(presentationTime)) {
    return EncoderError::frame(kInvalidArgument);
  }
  const auto region = cropRegion(image->width(), image->height(), rect);
  if (!region) return EncoderError::frame(kInvalidArgument);

  Pipeline& p = *pipeline_;
  // The picture last submitted, unchanged: a repeat unless a keyframe is due.
  std::optional<KeyframeSchedule::Decision> decided;
  if (changedRows && changedRows->first >= changedRows->end && p.repeats && !forceKeyframe) {
    std::unique_lock lock(p.mutex);
    if (p.latest && p.latest->source == image.get() && p.latest->alive.lock() == image &&
        p.latest->region == *region) {
      decided = p.schedule.submit(presentationTime, false);
      if (!decided->forceKeyframe) {
        Pipeline::Job job;
        job.repeat = true;
        job.seconds = presentationTime;
        job.index = decided->index;
        job.ticks = p.nextTicks(presentationTime);
        job.completion = std::move(completion);
        p.jobs.push_back(std::move(job));
        lock.unlock();
        p.changed.notify_all();
        return std::nullopt;
      }
    }
  }
  std::unique_ptr<SessionPicture> picture;
  std::unique_ptr<SessionPicture> stale;  // freed outside the lock
  std::optional<PictureConverter::Rows> rows = PictureConverter::Rows{0, height_};
  if (changedRows) {
    std::lock_guard lock(p.mutex);
    if (auto* entry = p.keptFor(image); entry && entry->picture) {
      if (entry->region == *region) {
        picture = std::move(entry->picture);
        rows = p.converter.outputRowsFor(*region, changedRows->first, changedRows->end);
      } else {
        stale = std::move(entry->picture);
      }
    }
  }
  if (!picture) {
    int32_t status = kOutOfMemory;
    picture = p.session->makePicture(&status);
    if (!picture) return EncoderError::frame(status);
    rows = PictureConverter::Rows{0, height_};
  }
  if (rows) {
    std::lock_guard lock(p.conversionMutex);
    const auto pixels = image->lockReadOnly();
    p.converter.convert(pixels.bytes(), image->bytesPerRow(), *region, picture->planes(),
                        rows->first, rows->end);
  }

  Pipeline::Job job;
  job.picture = std::move(picture);
  job.seconds = presentationTime;
  job.completion = std::move(completion);
  {
    std::lock_guard lock(pipeline_->mutex);
    job.ticks = pipeline_->nextTicks(presentationTime);
    const auto decision =
        decided ? *decided : pipeline_->schedule.submit(presentationTime, forceKeyframe);
    pipeline_->latest = Pipeline::Latest{image.get(), image, *region};
    job.index = decision.index;
    job.forceKeyframe = decision.forceKeyframe;
    if (changedRows) {
      auto* entry = pipeline_->keptFor(image);
      if (!entry) {
        auto& kept = pipeline_->kept;
        std::erase_if(kept, [](const Pipeline::Kept& k) { return k.alive.expired(); });
        if (kept.size() >= kMaxKeptSources) {
          auto oldest =
              std::min_element(kept.begin(), kept.end(),
                               [](const auto& a, const auto& b) { return a.lastUse < b.lastUse; });
          stale = std::move(oldest->picture);
          kept.erase(oldest);
        }
        entry = &kept.emplace_back();
        entry->source = image.get();
        entry->alive = image;
      }
      // A conversion of an older submission that came back meanwhile no longer matches.
      if (entry->picture && !stale) stale = std::move(entry->picture);
      entry->picture.reset();
      entry->region = *region;
      entry->lastIndex = decision.index;
      entry->lastUse = ++pipeline_->keptUses;
      job.keptSource = image.get();
    } else if (auto* entry = pipeline_->keptFor(image)) {
      // Converted whole this time without a promise: what is kept no longer follows it.
      stale = std::move(entry->picture);
      std::erase_if(pipeline_->kept, [&](const Pipeline::Kept& k) { return &k == entry; });
    }
    pipeline_->jobs.push_back(std::move(job));
  }
  pipeline_->changed.notify_all();
  return std::nullopt;
}

}  // namespace vorne
