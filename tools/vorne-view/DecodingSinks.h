// The sinks that decode, remux or time what arrives: a PNG snapshot of the newest picture,
// an MP4 recording without re-encoding, and a log of frame ages.
#pragma once

#include <memory>
#include <string>

#include "FrameSink.h"

namespace vorne::view {

// Decodes every access unit; writes the newest picture to `path` as PNG at the end, and
// also every `everySeconds` seconds of stream time when that is above 0. Its figures are
// decoded pictures per second and the count of access units that failed to decode. Fails
// at once (nothing, with `error`) when `path` cannot be written.
std::unique_ptr<FrameSink> makeSnapshotSink(const std::string& path, double everySeconds,
                                            std::string* error);

// Remuxes the stream into an MP4 file, from the first keyframe on.
std::unique_ptr<FrameSink> makeMp4Sink(const std::string& path, std::string* error);

// Writes one line per timed frame: the milliseconds between the host handing the picture
// to its encoder and its arrival here. Both read the same uptime clock, so this holds on
// one machine only (benchmarks on loopback).
std::unique_ptr<FrameSink> makeFrameAgeSink(const std::string& path, std::string* error);

}  // namespace vorne::view
