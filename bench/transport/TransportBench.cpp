// Costs of the stream transport: the send path per frame and the reader per packet (no
// kernel), sustained loopback throughput with a client that acknowledges every frame, and
// what the server holds when its client stops reading.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "transport/FrameDelivery.h"
#include "transport/StreamServer.h"
#include "transport/Wire.h"

using namespace vorne;

namespace {

// Measures three layers separately: FrameDelivery and Wire encoding without a socket,
// Wire::PacketReader over a prepared byte stream, and a running StreamServer with a LoopbackClient
// on a TCP socket. The server benchmarks start the server, wait for its port, connect the client
// and wait for admission before their timed loops, so setup is not timed. A reading client
// acknowledges media from its own thread, which is what brings the frames in flight back to zero.
// Frames are constant bytes made up front, so no video encoding enters the figures.
EncodedFrame makeFrame(std::size_t bytes, bool key) {
  EncodedFrame frame;
  frame.width = 1920;
  frame.height = 1080;
  frame.key = key;
  frame.data.assign(bytes, 0x42);
  frame.presentationTime = 1.0;
  return frame;
}

// Header build and bookkeeping for one frame, acknowledged at once so the window stays open.
void BM_SendPathPerFrame(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const bool buildBuffer = state.range(1) != 0;
  FrameDelivery delivery;
  const Uuid generation = Uuid::random();
  delivery.beginSource(generation, std::nullopt, true);
  const auto key = makeFrame(bytes, true);
  const auto delta = makeFrame(bytes, false);
  double now = 0;
  int64_t index = 0;
  for (auto _ : state) {
    // Frames 0, 30, 60 and so on are key frames, so the sequence starts with one.
    const auto& frame = index++ % 30 == 0 ? key : delta;
    const auto decision = delivery.offer(frame, generation, true, true, now);
    if (buildBuffer) {
      auto message =
          Wire::encodeMediaPacket(decision.mediaKind, frame.presentationTime, frame.data);
      // Nothing else uses the message, so without this the compiler could drop the work being
      // timed.
      benchmark::DoNotOptimize(message.data());
    } else {
      // Builds the header alone, leaving the frame's bytes untouched. The announced length is 8
      // more than the frame: 100,008 for 100,000 bytes.
      auto header = Wire::encodeHeader(decision.mediaKind, static_cast<uint32_t>(bytes + 8));
      benchmark::DoNotOptimize(header);
    }
    // Simulated time: each acknowledgement comes 1 ms after its offer, and no clock call is added
    // to the loop.
    now += 0.001;
    delivery.acknowledge(true, now);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SendPathPerFrame)
    ->ArgNames({"bytes", "buffer"})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Args({1'000'000, 1});

// The reader over a stream of media packets, each followed by an ack, as a client sees it
// (or the host, for the acks).
void BM_ReaderPerPacket(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  std::vector<uint8_t> stream;
  constexpr int packets = 64;
  const std::vector<uint8_t> payload(bytes, 0x42);
  for (int i = 0; i < packets; ++i) {
    auto media = Wire::encodePacket(Wire::Kind::delta, payload);
    stream.insert(stream.end(), media.begin(), media.end());
  }
  for (auto _ : state) {
    // A new reader each iteration, so no partial packet or grown buffer carries over from the last
    // one.
    Wire::PacketReader reader;
    std::size_t seen = 0;
    // 64 KB pieces, as a socket read would hand them over.
    for (std::size_t at = 0; at < stream.size(); at += 65536) {
      // The last piece may be shorter. With a 5-byte header, 64 packets of 100,000 bytes make
      // 6,400,320 bytes: 97 full pieces and one of 43,328. Packets then straddle pieces, so the
      // reader has to join them.
      const auto n = std::min<std::size_t>(65536, stream.size() - at);
      reader.feed(std::span(stream).subspan(at, n), [&](Wire::Packet p) { seen += p.data.size(); });
    }
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(state.iterations() * packets);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_ReaderPerPacket)->ArgName("bytes")->Arg(0)->Arg(1000)->Arg(100'000);

// A loopback client that acknowledges every media packet (or stops reading at once).
class LoopbackClient {
 public:
  // The hello is written before the thread starts, so it cannot interleave with an
  // acknowledgement. If connect fails, neither happens and accepted stays false.
  LoopbackClient(uint16_t port, bool reads) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    // Acknowledgements are tiny; without this option TCP could hold them back to merge them, and
    // the delay would lower the measured throughput.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    Wire::Hello hello;
    hello.id = Uuid::random();
    hello.name = "bench";
    write(Wire::encodePacket(Wire::Kind::hello, Wire::encodeHello(hello)));
    if (reads) thread_ = std::thread([this] { readLoop(); });
  }
  ~LoopbackClient() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above wakes a blocked recv, which lets the thread end. Joining before the close
    // keeps the descriptor valid for as long as the thread uses it.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // Written by the reading thread and read by the benchmark's thread, hence atomic.
  std::atomic<int64_t> mediaPackets{0};
  std::atomic<bool> accepted{false};

 private:
  void write(const std::vector<uint8_t>& bytes) {
    ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void readLoop() {
    std::vector<uint8_t> buffer(1 << 16);
    Wire::PacketReader reader;
    const auto ack = Wire::encodePacket(Wire::Kind::ack, std::span<const uint8_t>());
    while (true) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      // Zero means the connection was closed or shut down, a negative value an error; both end the
      // thread.
      if (n <= 0) return;
      // The reader lives across recv calls because TCP keeps no packet boundaries: one call may
      // complete several packets or none.
      reader.feed(std::span(buffer.data(), static_cast<std::size_t>(n)), [&](Wire::Packet p) {
        if (p.kind == Wire::Kind::accepted) accepted = true;
        if (Wire::isMedia(p.kind)) {
          write(ack);
          ++mediaPackets;
        }
      });
    }
  }
  int fd_ = -1;
  std::thread thread_;
};

StreamServerOptions benchOptions() {
  StreamServerOptions options;
  options.makeAdvertiser = nullptr;
  return options;
}

// Polls without a time limit, so the condition must be one that another thread will make true.
void waitUntil(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// As many 100 KB frames as the flow control lets through, with every one acknowledged.
void BM_LoopbackThroughputWithAcks(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  StreamServer server([](StreamQuality) {}, [](StreamServer::Status) {}, benchOptions());
  // Port 0 lets the system pick a free port, which is why the number is read back from
  // listeningPort.
  server.start("bench", 0);
  waitUntil([&] { return server.listeningPort() != 0; });
  LoopbackClient client(server.listeningPort(), true);
  waitUntil([&] { return client.accepted.load(); });
  const auto key = makeFrame(bytes, true);
  const auto delta = makeFrame(bytes, false);
  int64_t sent = 0;
  for (auto _ : state) {
    while (!server.canEncodeFrame()) std::this_thread::yield();
    // Reached only once canEncodeFrame allows it, so the loop runs at the pace of the client's
    // acknowledgements.
    server.send(sent % 30 == 0 ? key : delta, std::nullopt);
    ++sent;
  }
  // Lets the last acknowledgements arrive before the figures are read.
  waitUntil([&] { return server.figures().framesInFlight == 0; });
  const auto figures = server.figures();
  // Counts what the client received rather than what was handed to the server; kIsRate divides it
  // by the elapsed time.
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(client.mediaPackets), benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(figures.droppedFrames);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  server.stop();
}
BENCHMARK(BM_LoopbackThroughputWithAcks)->ArgName("bytes")->Arg(100'000)->UseRealTime();

// A client that connects and then never reads or acknowledges: the server's hold on frames
// stays within 15 frames and 2,000,000 bytes however many it is handed.
void BM_HeldWhenClientStopsReading(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  StreamServer server([](StreamQuality) {}, [](StreamServer::Status) {}, benchOptions());
  server.start("bench", 0);
  waitUntil([&] { return server.listeningPort() != 0; });
  LoopbackClient client(server.listeningPort(), false);
  // Asks the server about admission, because this client has no reading thread to set its accepted
  // flag.
  waitUntil([&] { return server.figures().admitted; });
  const auto key = makeFrame(bytes, true);
  std::size_t maxQueued = 0, maxInFlight = 0, maxFrames = 0;
  for (auto _ : state) {
    // Sends without asking canEncodeFrame, so the server is offered far more than it may hold.
    server.send(key, std::nullopt);
    // Sampled after each send to catch the peaks, which a single reading at the end could miss.
    const auto figures = server.figures();
    maxQueued = std::max(maxQueued, figures.bytesQueuedForSocket);
    maxInFlight = std::max(maxInFlight, figures.bytesInFlight);
    maxFrames = std::max(maxFrames, figures.framesInFlight);
  }
  const auto figures = server.figures();
  state.counters["max_frames_held"] = static_cast<double>(maxFrames);
  state.counters["max_bytes_in_flight"] = static_cast<double>(maxInFlight);
  state.counters["max_bytes_queued_for_socket"] = static_cast<double>(maxQueued);
  state.counters["dropped"] = static_cast<double>(figures.droppedFrames);
  state.counters["sent"] = static_cast<double>(figures.sentFrames);
  server.stop();
}
// The two sizes reach different limits: 15 frames of 100,000 bytes are 1,500,000 bytes, so the
// frame limit comes first, while 5 frames of 400,000 already make 2,000,000. The fixed 2000
// iterations offer 200 MB and 800 MB.
BENCHMARK(BM_HeldWhenClientStopsReading)
    ->ArgName("bytes")
    ->Arg(100'000)
    ->Arg(400'000)
    ->Iterations(2000)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
