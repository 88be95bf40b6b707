// The reference pipelines' client for the latency benchmarks: accepts a peer's stream on
// a loopback TCP port, decodes it with libavcodec at low delay and reads the clock stamp
// of every picture with the same reader and meter as vorne-view --latency. The container
// is NUT (ffmpeg) or Matroska (GStreamer's matroskamux streamable=true): both carry each
// frame's size, so each packet is handed over as soon as it has arrived, without waiting
// for the next one as raw H.264 or MPEG-TS demuxing would.
//
//   vorne-clock-reader PORT CSV [SECONDS [FORMAT]]   (FORMAT nut or matroska, default nut;
//   ends when the sender does, or after SECONDS, 0 for no limit)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "LatencyMeter.h"
#include "common/ClockBarcode.h"
#include "encoding/FFmpegHandles.h"

using namespace vorne;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: vorne-clock-reader PORT CSV [SECONDS [FORMAT]]\n";
    return 2;
  }
  const std::string url = std::string("tcp://127.0.0.1:") + argv[1] + "?listen=1";
  const double seconds = argc > 3 ? std::atof(argv[3]) : 0;
  const std::string format = argc > 4 ? argv[4] : "nut";
  const AVInputFormat* demuxer = av_find_input_format(format.c_str());
  if (format != "nut" && format != "matroska") demuxer = nullptr;
  if (!demuxer) {
    std::cerr << "vorne-clock-reader: FORMAT is nut or matroska\n";
    return 2;
  }
  std::string error;
  auto meter = view::LatencyMeter::create(argv[2], &error);
  if (!meter) {
    std::cerr << "vorne-clock-reader: " << error << "\n";
    return 4;
  }

  AVDictionary* options = nullptr;
  av_dict_set(&options, "fflags", "nobuffer", 0);
  av_dict_set(&options, "probesize", "32", 0);
  av_dict_set(&options, "analyzeduration", "0", 0);
  AVFormatContext* opened = nullptr;
  const int status = avformat_open_input(&opened, url.c_str(), demuxer, &options);
  av_dict_free(&options);
  if (status < 0) {
    std::cerr << "vorne-clock-reader: cannot open " << url << "\n";
    return 4;
  }
  const ffmpeg::InputFormatPtr input(opened);
  int streamIndex = -1;
  for (unsigned i = 0; i < input->nb_streams; ++i)
    if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) streamIndex = int(i);
  if (streamIndex < 0) {
    std::cerr << "vorne-clock-reader: no video stream\n";
    return 4;
  }
  const AVCodec* codec = avcodec_find_decoder(input->streams[streamIndex]->codecpar->codec_id);
  const ffmpeg::CodecContextPtr decoder(codec ? avcodec_alloc_context3(codec) : nullptr);
  if (!decoder) return 4;
  avcodec_parameters_to_context(decoder.get(), input->streams[streamIndex]->codecpar);
  // As vorne-view's decoder: one picture out per access unit in.
  decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
  decoder->thread_count = 1;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return 4;

  const auto packet = ffmpeg::makePacket();
  const auto frame = ffmpeg::makeFrame();
  if (!packet || !frame) return 4;
  const auto started = std::chrono::steady_clock::now();
  int64_t pictures = 0;
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    const double before = clockstamp::nowMs();
    if (packet->stream_index == streamIndex &&
        avcodec_send_packet(decoder.get(), packet.get()) >= 0) {
      while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
        const double now = clockstamp::nowMs();
        meter->record(
            clockstamp::read(frame->data[0], frame->linesize[0], frame->width, frame->height), now,
            std::nullopt, now - before);
        ++pictures;
        av_frame_unref(frame.get());
      }
    }
    av_packet_unref(packet.get());
    if (seconds > 0 &&
        std::chrono::steady_clock::now() - started > std::chrono::duration<double>(seconds))
      break;
  }
  std::cout << "pictures=" << pictures << "\n"
            << view::formatSummary(meter->summary()) << std::endl;
  const auto problem = meter->finish();
  if (problem) {
    std::cerr << "vorne-clock-reader: " << *problem << "\n";
    return 4;
  }
  return 0;
}
