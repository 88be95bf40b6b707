// The format a VideoStream offers, as a SPA pod: raw video of one size in one of the
// 32-bit RGB layouts a compositor renders, a variable frame rate (0/1, as screen casts
// send) and a fixed maximum frame rate, which mutter takes as the virtual monitor's
// refresh rate. Pure: writes into the caller's builder.
#pragma once

#include <optional>

#include "platform/wayland/pipewire/VideoStream.h"

struct spa_pod;
struct spa_pod_builder;

namespace vorne::wayland::pipewire {

const spa_pod* buildVideoFormat(spa_pod_builder* builder, const VideoStreamOptions& options);
// The negotiated format, or nothing for a pod that is not raw video.
std::optional<VideoFormat> parseVideoFormat(const spa_pod* format);

}  // namespace vorne::wayland::pipewire
