/*
 * Computes what the window draws and how long the loop waits between attempts. The window takes
 * its picture rectangle, figure rows, banner, title and scale from here, and the monitor loop asks
 * ReconnectPolicy for its delays. NoteTracker and ReconnectPolicy carry a little state from call
 * to call; the free functions keep nothing and work from their arguments.
 */
#include "MonitorModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vorne::view {
namespace {

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

const char* qualityName(uint8_t raw) {
  switch (raw) {
    case 1:
      return "light";
    case 2:
      return "balanced";
    case 3:
      return "detail";
    case 4:
      return "ultra";
    default:
      return "?";
  }
}

}  // namespace

Rect fitPicture(int pictureWidth, int pictureHeight, int boxWidth, int boxHeight) {
  if (pictureWidth <= 0 || pictureHeight <= 0 || boxWidth <= 0 || boxHeight <= 0) return {};
  // Compare the aspect ratios in integers: exact, and no rounding at a 1-pixel box edge.
  const int64_t wide = int64_t(pictureWidth) * boxHeight;
  const int64_t tall = int64_t(pictureHeight) * boxWidth;
  Rect rect;
  // 1920x1080 in a 1000x1000 box compares 1920000 with 1080000, so the width fills the box and the
  // height is (1000 * 1080 + 960) / 1920 = 563. Adding half the divisor rounds to the nearest
  // pixel. y then becomes 218.
  if (wide >= tall) {
    rect.width = boxWidth;
    rect.height =
        static_cast<int>((int64_t(boxWidth) * pictureHeight + pictureWidth / 2) / pictureWidth);
  } else {
    rect.height = boxHeight;
    rect.width =
        static_cast<int>((int64_t(boxHeight) * pictureWidth + pictureHeight / 2) / pictureHeight);
  }
  // A very flat picture can round to nothing: 10000x1 in a 100x100 box gives height 0, raised here
  // to 1.
  rect.width = std::clamp(rect.width, 1, boxWidth);
  rect.height = std::clamp(rect.height, 1, boxHeight);
  rect.x = (boxWidth - rect.width) / 2;
  rect.y = (boxHeight - rect.height) / 2;
  return rect;
}

// A new note cancels a pending clear; otherwise the next keyframe would take down a note that is
// still current.
void NoteTracker::onStatus(const Wire::VideoStatus& status) {
  if (status.sourceMessage) {
    note_ = status.sourceMessage;
    clearAtKeyframe_ = false;
  } else if (note_) {
    clearAtKeyframe_ = true;
  }
}

void NoteTracker::onKeyframe() {
  if (!clearAtKeyframe_) return;
  note_.reset();
  clearAtKeyframe_ = false;
}

void NoteTracker::reset() {
  note_.reset();
  clearAtKeyframe_ = false;
}

std::string bannerText(Phase phase, const std::string& hostName, bool everConnected) {
  switch (phase) {
    case Phase::browsing:
      return "正在查找监看主机…";
    case Phase::noDiscovery:
      return "自动发现不可用（mDNS 服务未运行）· 用 vorne-view --host 地址 [--port 端口] 直接连接";
    case Phase::choosing:
      return "找到多台监看主机，请选择";
    case Phase::connecting:
      return "正在连接 " + hostName + "…";
    case Phase::waiting:
      return "已连接 " + hostName + " · 等待画面";
    case Phase::showing:
      return {};
    case Phase::busy:
      return hostName + " 正在为另一台设备监看 · 稍后自动重试";
    case Phase::lost:
      return everConnected ? "与 " + hostName + " 的连接已断开 · 正在重新连接…"
                           : "无法连接 " + hostName + " · 正在重试…";
    case Phase::unanswered:
      return hostName + " 已停止响应 · 正在重新连接…";
  }
  return {};
}

// Each row is a label, at least two spaces and a value. The window's drawTable() splits at the
// first double space, so a label must not contain one.
std::vector<std::string> figureRows(const FigureInputs& in) {
  std::vector<std::string> rows;
  rows.push_back("fps      " + format("%.1f", in.displayedFps) + " shown, " +
                 format("%.1f", in.decodedFps) + " decoded");
  rows.push_back("data     " + format("%.0f", in.kilobitsPerSecond) + " kbit/s");
  rows.push_back("age      " + (in.frameAgeMs ? format("%.1f", *in.frameAgeMs) + " ms"
                                              : std::string("n/a (host on another machine)")));
  rows.push_back("rtt      " +
                 (in.roundTripMs ? format("%.1f", *in.roundTripMs) + " ms" : std::string("n/a")));
  rows.push_back("drops    " + std::to_string(in.skipped) + " skipped, " +
                 std::to_string(in.decodeErrors) + " decode errors");
  // A status before any picture (the host telling what it waits for) carries no size.
  if (in.status && in.status->width > 0 && in.status->height > 0) {
    std::string picture =
        "picture  " + std::to_string(in.status->width) + "×" + std::to_string(in.status->height);
    if (in.status->pictureWidth && in.status->pictureHeight)
      picture += " (source " + std::to_string(*in.status->pictureWidth) + "×" +
                 std::to_string(*in.status->pictureHeight) + ")";
    rows.push_back(picture);
  } else {
    rows.push_back("picture  -");
  }
  std::string quality = "quality  ";
  quality += in.status ? std::to_string(in.status->quality) + " " + qualityName(in.status->quality)
                       : std::string("-");
  // The asked level shows until a status reports the same one: 3 in the status and 4 asked gives
  // "3 detail (asked 4)".
  if (in.requestedQuality && (!in.status || in.status->quality != *in.requestedQuality))
    quality += " (asked " + std::to_string(*in.requestedQuality) + ")";
  quality += "   keys 1-4";
  rows.push_back(quality);
  if (in.latencyMs) rows.push_back("latency  " + format("%.1f", *in.latencyMs) + " ms");
  if (!in.host.empty()) rows.push_back("host     " + in.host);
  return rows;
}

std::optional<double> plausibleFrameAgeMs(double ageSeconds) {
  // A frame is never from the future, and nothing sits a minute in a 15-frame pipe.
  if (ageSeconds < -0.001 || ageSeconds > 60) return std::nullopt;
  return std::max(0.0, ageSeconds) * 1000;
}

std::optional<double> xftDpiFrom(const std::string& resources) {
  constexpr std::string_view kKey = "Xft.dpi:";
  std::size_t at = 0;
  while ((at = resources.find(kKey, at)) != std::string::npos) {
    // The key counts only at the start of a line, so a longer resource name that ends in it is
    // passed over. The first such line decides: without a positive, finite number there the result
    // is empty.
    if (at == 0 || resources[at - 1] == '\n') {
      const char* start = resources.c_str() + at + kKey.size();
      char* end = nullptr;
      const double dpi = std::strtod(start, &end);
      if (end != start && std::isfinite(dpi) && dpi > 0) return dpi;
      return std::nullopt;
    }
    at += kKey.size();
  }
  return std::nullopt;
}

double interfaceScale(std::optional<double> dpi, double pixelsPerPoint) {
  double scale = (dpi ? *dpi / 96.0 : 1.0) * (pixelsPerPoint > 0 ? pixelsPerPoint : 1.0);
  // Has to come before the clamp, which would let a NaN through.
  if (!std::isfinite(scale)) scale = 1;
  // 110 dpi at one pixel per point is 1.146; times 4 is 4.58, rounded to 5, which gives 1.25. 72
  // dpi gives 0.75 and is raised to 1.
  return std::clamp(std::round(scale * 4) / 4, 1.0, 4.0);
}

std::string windowTitle(const std::string& hostName) {
  return hostName.empty() ? "vorne-view" : hostName + " · vorne-view";
}

double ReconnectPolicy::next(Outcome outcome) {
  // Both kinds of failure share one counter. Dropped sessions in a row wait 0.5, 1, 2, 4, 8, 8 s;
  // unreachable ones 0.25, 0.5, 1, 1 s. A drop right after one unreachable attempt is the second
  // failure and waits 1 s. The exponent stops at 16, which keeps the power small however long the
  // host is away.
  const auto backOff = [this](double first, double ceiling) {
    ++failuresInARow_;
    return std::min(ceiling, first * std::pow(2.0, std::min(failuresInARow_ - 1, 16)));
  };
  switch (outcome) {
    case Outcome::progressed:
      failuresInARow_ = 0;
      return 0.25;
    case Outcome::busy:
      // Clearing the count also keeps shouldRebrowse() false, so a busy host is asked again where
      // it was.
      failuresInARow_ = 0;
      return 3.0;
    case Outcome::unreachable:
      return backOff(0.25, 1.0);
    case Outcome::dropped:
      return backOff(0.5, 8.0);
  }
  return 1.0;
}

ReconnectPolicy::Outcome ReconnectPolicy::outcomeOf(bool busy, bool connected, int64_t pictures,
                                                    double admittedSeconds) {
  // Tested first, so a busy host counts neither as progress nor as a failure, whatever the other
  // values say.
  if (busy) return Outcome::busy;
  if (pictures > 0 || admittedSeconds >= kSettledSeconds) return Outcome::progressed;
  // An answered hello alone is not progress: a host can admit and drop at once.
  return connected ? Outcome::dropped : Outcome::unreachable;
}

}  // namespace vorne::view
