#include "platform/wayland/pipewire/VideoFormatParams.h"

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

namespace vorne::wayland::pipewire {

const spa_pod* buildVideoFormat(spa_pod_builder* builder, const VideoStreamOptions& options) {
  const spa_rectangle size = SPA_RECTANGLE(uint32_t(options.width), uint32_t(options.height));
  const spa_fraction variable = SPA_FRACTION(0, 1);
  const spa_fraction maximum = SPA_FRACTION(uint32_t(options.maxFramerate), 1);
  spa_pod_frame frame;
  spa_pod_builder_push_object(builder, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), 0);
  spa_pod_builder_add(builder, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
  spa_pod_builder_add(
      builder, SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      0);
  // One size only: the producer must not pick another.
  spa_pod_builder_add(builder, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), 0);
  spa_pod_builder_add(builder, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable), 0);
  spa_pod_builder_add(builder, SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_Fraction(&maximum), 0);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(builder, &frame));
}

std::optional<VideoFormat> parseVideoFormat(const spa_pod* format) {
  if (!format) return std::nullopt;
  uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(format, &mediaType, &mediaSubtype) < 0 ||
      mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
    return std::nullopt;
  spa_video_info_raw raw{};
  if (spa_format_video_raw_parse(format, &raw) < 0) return std::nullopt;
  return VideoFormat{int(raw.size.width), int(raw.size.height), int(raw.max_framerate.num),
                     int(raw.max_framerate.denom)};
}

}  // namespace vorne::wayland::pipewire
