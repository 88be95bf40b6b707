// Switch time of the host model: from the user's choice (selectEditor on main) to the
// client's first decoded picture of the new source, over a real stream server on
// loopback with the x264 encoder, on the simulated desktop: Premiere Pro's full-screen
// output on the clean-feed display against Resolve's (another colour) or Jianying's
// player window; every iteration switches to the other one. Each iteration is one switch (manual
// time); median_ms and worst_ms are over all switches.
//
//   build/release/bench/model/model_switch_bench
//
// With the test environment's Xorg server (scripts/with-test-env.sh) it also measures the
// real executable with the Jianying and Premiere Pro demo editors on X11, switched by
// "select" lines on its standard input:
//
//   bash scripts/with-test-env.sh build/release/bench/model/model_switch_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include <benchmark/benchmark.h>

#include "model/HostModel.h"
#include "platform/Diagnostics.h"
#include "platform/sim/SimDesktop.h"
#include "tests/app/ModelHostHarness.h"
#include "tests/support/TestSocket.h"
#include "tools/common/H264Decoder.h"
#include "transport/Wire.h"

using namespace vorne;
using Steady = std::chrono::steady_clock;

namespace {

// A wire client on a blocking loopback socket.
class Client {
 public:
  bool connect(uint16_t port) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send(Wire::Kind kind, std::span<const uint8_t> payload = {}) {
    const auto bytes = Wire::encodePacket(kind, payload);
    [[maybe_unused]] auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void hello() {
    Wire::Hello h;
    h.id = Uuid::random();
    h.name = "Bench iPad";
    const std::string json = Wire::encodeHello(h);
    send(Wire::Kind::hello, std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  }
  std::optional<Wire::Packet> next(double seconds) {
    const auto until = Steady::now() + std::chrono::duration<double>(seconds);
    while (packets_.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left)) <= 0) continue;
      uint8_t buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      reader_.feed(std::span<const uint8_t>(buffer, std::size_t(n)),
                   [&](Wire::Packet packet) { packets_.push_back(std::move(packet)); });
    }
    auto packet = std::move(packets_.front());
    packets_.pop_front();
    return packet;
  }

 private:
  int fd_ = -1;
  Wire::PacketReader reader_;
  std::deque<Wire::Packet> packets_;
};

// Gives every new capture stream pictures at 30 Hz, as a running editor would.
class FrameFeeder {
 public:
  explicit FrameFeeder(sim::SimDesktop& desktop) : desktop_(desktop) {
    thread_ = std::thread([this] {
      std::set<const void*> fed;
      while (!stop_) {
        for (auto& stream : desktop_.streams()) {
          if (stream->hasOutput() && stream->isRunning() && fed.insert(stream.get()).second)
            stream->deliverEvery(1.0 / 30);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~FrameFeeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  sim::SimDesktop& desktop_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int greenOf(const PixelBuffer& bgra) {
  auto lock = bgra.lockReadOnly();
  return lock.row(bgra.height() / 2)[(bgra.width() / 2) * 4 + 1];
}

// Acknowledges media until `count` pictures have been decoded; the last one's size, or
// nothing when the stream went quiet for `seconds`.
std::optional<std::pair<int, int>> receivePictures(Client& client, H264Decoder& decoder, int count,
                                                   double seconds = 10) {
  std::optional<std::pair<int, int>> size;
  for (int got = 0; got < count;) {
    auto packet = client.next(seconds);
    if (!packet) return std::nullopt;
    if (!Wire::isMedia(packet->kind)) continue;
    client.send(Wire::Kind::ack);
    for (auto& picture : decoder.decode(packet->data)) {
      size = std::pair(picture.width(), picture.height());
      ++got;
    }
  }
  return size;
}

// The pictures decoded from the first media after the host's "switching" status, within
// `seconds`; empty when none came.
std::vector<DecodedPicture> picturesAfterSwitch(Client& client, H264Decoder& decoder,
                                                double seconds) {
  const auto deadline = Steady::now() + std::chrono::duration<double>(seconds);
  bool switched = false;
  while (Steady::now() < deadline) {
    auto packet = client.next(0.5);
    if (!packet) continue;
    if (packet->kind == Wire::Kind::status) {
      auto status = Wire::decodeVideoStatus(packet->data);
      if (status && status->sourceMessage == std::string("正在切换监看来源")) switched = true;
      continue;
    }
    if (!Wire::isMedia(packet->kind)) continue;
    client.send(Wire::Kind::ack);
    auto pictures = decoder.decode(packet->data);
    if (switched && !pictures.empty()) return pictures;
  }
  return {};
}

void reportSwitches(benchmark::State& state, std::vector<double> milliseconds) {
  std::sort(milliseconds.begin(), milliseconds.end());
  state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
  state.counters["worst_ms"] = milliseconds.back();
  state.counters["switches"] = double(milliseconds.size());
}

// range(0): the editor switched with Premiere Pro, 0 Resolve, 1 Jianying.
void BM_SwitchToFirstDecodedPicture(benchmark::State& state) {
  DiagnosticCapture quiet;
  sim::SimDesktop desktop;
  desktop.setScreenCaptureAccess(true);
  desktop.addDisplay(Rect(0, 0, 1920, 1080), true);
  const bool jianyingFirst = state.range(0) == 1;
  const MonitorEditor other = jianyingFirst ? MonitorEditor::jianying : MonitorEditor::resolve;
  const int32_t otherPID = desktop.addApplication(
      jianyingFirst ? "com.lemon.lvpro" : "com.blackmagic-design.DaVinciResolve");
  const int32_t premiere = desktop.addApplication("com.adobe.premierepro");
  if (jianyingFirst) {
    // The player's grey around an orange film picture.
    const uint32_t player = desktop.addWindow(otherPID, "Player", Rect(100, 50, 1280, 720));
    desktop.setWindowPainter(player, [](PixelBuffer& buffer) {
      const int w = buffer.width(), h = buffer.height();
      for (int y = 0; y < h; ++y) {
        uint8_t* row = buffer.mutableBytes() + std::size_t(y) * buffer.bytesPerRow();
        for (int x = 0; x < w; ++x) {
          const bool picture = x >= w / 10 && x < w * 9 / 10 && y >= h / 10 && y < h * 9 / 10;
          const uint8_t bgra[4] = {uint8_t(picture ? 40 : 39), uint8_t(picture ? 120 : 38),
                                   uint8_t(picture ? 200 : 37), 255};
          std::memcpy(row + 4 * x, bgra, 4);
        }
      }
    });
  }
  DispatchQueue main("bench-main");
  HostModelDependencies dependencies;
  dependencies.platform = desktop.platform();
  dependencies.port = 0;
  dependencies.advertisedName = "Bench Host";
  dependencies.serverOptions.makeAdvertiser = [] { return nullptr; };
  auto model = main.sync([&] { return HostModel::create(main, dependencies); });
  auto waitFor = [](auto condition, double seconds) {
    const auto until = Steady::now() + std::chrono::duration<double>(seconds);
    while (Steady::now() < until) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  };
  main.sync([&] { model->start(); });
  waitFor([&] { return main.sync([&] { return model->passesCompleted(); }) >= 1; }, 10);
  // Premiere Pro first: its pass starts the clean-feed display.
  main.sync([&] { model->selectEditor(MonitorEditor::premiere); });
  std::optional<Screen> feed;
  waitFor(
      [&] {
        for (const Screen& s : desktop.platform().windowServer->screens())
          if (s.isOwnVirtualDisplay) feed = s;
        return feed.has_value();
      },
      10);
  if (!feed) return state.SkipWithError("no clean-feed display");
  if (!jianyingFirst) {
    const uint32_t red = desktop.addWindow(otherPID, "Resolve Output", feed->bounds);
    desktop.setWindowPainter(red, sim::solidPainter(0, 0, 220));
  }
  const uint32_t green = desktop.addWindow(premiere, "Premiere Output", feed->bounds);
  desktop.setWindowPainter(green, sim::solidPainter(0, 220, 0));
  main.sync([&] { model->selectEditor(other); });
  FrameFeeder feeder(desktop);
  const auto ready = [&] { return main.sync([&] { return model->listeningPort(); }) != 0; };
  if (!waitFor(ready, 10)) return state.SkipWithError("the host did not bind");

  Client client;
  if (!client.connect(main.sync([&] { return model->listeningPort(); })))
    return state.SkipWithError("cannot connect");
  client.hello();
  auto decoder = H264Decoder::create();
  // Streams the first source until pictures arrive.
  if (!receivePictures(client, *decoder, 10))
    return state.SkipWithError("no pictures from the first source");

  std::vector<double> milliseconds;
  bool toPremiere = true;
  for (auto _ : state) {
    const MonitorEditor target = toPremiere ? MonitorEditor::premiere : other;
    const auto started = Steady::now();
    main.sync([&] { model->selectEditor(target); });
    const auto pictures = picturesAfterSwitch(client, *decoder, 10);
    if (pictures.empty()) return state.SkipWithError("no picture after the switch");
    for (const auto& picture : pictures) {
      const bool isPremiere = greenOf(*picture.toBGRA()) > 160;
      if (isPremiere != toPremiere) return state.SkipWithError("old source after the switch");
    }
    const double seconds = std::chrono::duration<double>(Steady::now() - started).count();
    state.SetIterationTime(seconds);
    milliseconds.push_back(seconds * 1000);
    toPremiere = !toPremiere;
    // Lets the new source settle before the next switch, as a user would.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  reportSwitches(state, milliseconds);

  std::promise<void> stopped;
  main.sync([&] { model->shutdown([&] { stopped.set_value(); }); });
  stopped.get_future().wait();
  main.sync([&] { model.reset(); });
}

// The real host on X11: Jianying's player window and Premiere Pro's output on the
// clean-feed display, switched from standard input.
void BM_X11JianyingPremiereSwitch(benchmark::State& state) {
  const char* display = std::getenv("VORNE_TEST_XORG_DISPLAY");
  if (!display) return state.SkipWithError("needs VORNE_TEST_XORG_DISPLAY");
  test::DemoEditor jianying(VORNE_DEMO_EDITOR_EXECUTABLE, display,
                            {"jianying", "--size", "1280x768", "--position", "40,40"});
  test::DemoEditor premiere(VORNE_DEMO_EDITOR_EXECUTABLE, display, {"premiere"}, false);
  const uint16_t port = vorne::testing::freePort();
  test::ModelHost host(VORNE_MONITOR_EXECUTABLE, display, port, "Bench Host", {}, false);
  if (!host.running()) return state.SkipWithError("the host did not start");
  if (!host.waitForStatus("检测到多个剪辑软件，请选择监看来源", 15))
    return state.SkipWithError("the host did not see both editors");
  host.command("select jianying");
  if (!host.waitForStatus("已就绪 · 等待 iPad 自动连接", 20))
    return state.SkipWithError("Jianying was not bound");
  // The listener opens just after the binding's status line.
  Client client;
  bool connected = false;
  for (int i = 0; i < 100 && !connected; ++i) {
    connected = client.connect(port);
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!connected) return state.SkipWithError("cannot connect");
  client.hello();
  auto decoder = H264Decoder::create();
  // Each source is told by its picture's size: Jianying's player picture against Premiere
  // Pro's whole 1920 × 1080 output.
  const auto size = receivePictures(client, *decoder, 10);
  if (!size) return state.SkipWithError("no pictures from Jianying");
  const std::pair<int, int> jianyingSize = *size;
  if (jianyingSize == std::pair(1920, 1080))
    return state.SkipWithError("Jianying's picture has the output's size");
  std::vector<double> milliseconds, toPremiere, toJianying;
  bool towardsPremiere = true;
  for (auto _ : state) {
    const auto started = Steady::now();
    host.command(towardsPremiere ? "select premiere" : "select jianying");
    const auto pictures = picturesAfterSwitch(client, *decoder, 15);
    if (pictures.empty()) {
      const auto statuses = host.statusLines();
      const std::string last = statuses.empty() ? "" : statuses.back();
      return state.SkipWithError(("no picture after the switch; status: " + last).c_str());
    }
    for (const auto& picture : pictures) {
      const bool isJianying = std::pair(picture.width(), picture.height()) == jianyingSize;
      if (isJianying == towardsPremiere)
        return state.SkipWithError("the old source's picture after the switch");
    }
    const double seconds = std::chrono::duration<double>(Steady::now() - started).count();
    state.SetIterationTime(seconds);
    milliseconds.push_back(seconds * 1000);
    (towardsPremiere ? toPremiere : toJianying).push_back(seconds * 1000);
    towardsPremiere = !towardsPremiere;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // The first switch also starts the clean-feed display; later ones find it there, as
  // Premiere Pro keeps running.
  state.counters["first_ms"] = milliseconds.front();
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["to_premiere_median_ms"] = median(toPremiere);
  state.counters["to_jianying_median_ms"] = median(toJianying);
  reportSwitches(state, milliseconds);
  host.command("quit");
  host.waitForExit(15);
}

BENCHMARK(BM_X11JianyingPremiereSwitch)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SwitchToFirstDecodedPicture)
    ->ArgName("jianying")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
