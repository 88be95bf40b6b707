// The window's reconnect loop against stand-in hosts on loopback: one that takes every
// connection and drops it (with or without admitting the client first) is tried less and
// less often, and one that falls silent is shown as a host that stopped answering.
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MonitorFeed.h"
#include "MonitorLoop.h"
#include "transport/Wire.h"

using namespace vorne;
using namespace vorne::view;
using namespace std::chrono_literals;

namespace {

// Listens on a free loopback port and does one thing with every connection.
class StandInHost {
 public:
  enum class Manner { closeAtOnce, admitThenClose, sayNothing };

  explicit StandInHost(Manner manner) : manner_(manner) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StandInHost() {
    stop_ = true;
    thread_.join();
    for (int fd : kept_) ::close(fd);
    ::close(listener_);
  }

  uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      ++connections_;
      switch (manner_) {
        case Manner::closeAtOnce:
          ::close(peer);
          break;
        case Manner::admitThenClose: {
          // Takes the hello, says accepted, and goes.
          pollfd hello{peer, POLLIN, 0};
          ::poll(&hello, 1, 500);
          char buffer[512];
          (void)::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
          const auto accepted = Wire::encodePacket(Wire::Kind::accepted, std::string_view());
          (void)::send(peer, accepted.data(), accepted.size(), MSG_NOSIGNAL);
          ::shutdown(peer, SHUT_WR);
          ::close(peer);
          break;
        }
        case Manner::sayNothing:
          kept_.push_back(peer);
          break;
      }
    }
  }

  Manner manner_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<int> kept_;
  std::thread thread_;
};

MonitorLoopOptions loopTo(uint16_t port) {
  MonitorLoopOptions options;
  options.hostGiven = true;
  options.session.host = "127.0.0.1";
  options.session.port = port;
  return options;
}

// The loop on its own thread, as the window runs it, until the test quits it.
struct RunningLoop {
  explicit RunningLoop(MonitorLoopOptions options) : options_(std::move(options)) {
    thread_ = std::thread([this] { runMonitorLoop(options_, feed, sinks_, out_); });
  }
  ~RunningLoop() { stop(); }
  void stop() {
    feed.quit();
    if (thread_.joinable()) thread_.join();
  }
  std::string transcript() {
    stop();
    return out_.str();
  }

  MonitorFeed feed;

 private:
  MonitorLoopOptions options_;
  std::vector<std::unique_ptr<FrameSink>> sinks_;
  std::ostringstream out_;
  std::thread thread_;
};

}  // namespace

TEST(MonitorLoop, AHostThatTakesTheConnectionAndDropsItIsTriedLessAndLessOften) {
  StandInHost closing(StandInHost::Manner::closeAtOnce);
  StandInHost admitting(StandInHost::Manner::admitThenClose);
  RunningLoop toClosing(loopTo(closing.port()));
  RunningLoop toAdmitting(loopTo(admitting.port()));
  std::this_thread::sleep_for(4s);
  toClosing.stop();
  toAdmitting.stop();
  // Waits of 0.5, 1 and 2 s after the first three attempts: a fifth cannot start within
  // 4 s however fast the machine is; a slow one makes fewer.
  for (const auto* host : {&closing, &admitting}) {
    EXPECT_LE(host->connections(), 4) << (host == &closing ? "closing" : "admitting");
    EXPECT_GE(host->connections(), 2) << (host == &closing ? "closing" : "admitting");
  }
  const std::string transcript = toAdmitting.transcript();
  EXPECT_NE(transcript.find("accepted"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("again in 1.00 s"), std::string::npos) << transcript;
}

TEST(MonitorLoop, AHostThatFallsSilentIsShownAsNotAnswering) {
  StandInHost silent(StandInHost::Manner::sayNothing);
  auto options = loopTo(silent.port());
  options.session.pingInterval = 0.05;
  options.session.silenceLimit = 0.3;
  RunningLoop loop(options);
  std::set<std::string> banners;
  const std::string expected = "127.0.0.1 已停止响应 · 正在重新连接…";
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!banners.count(expected) && std::chrono::steady_clock::now() < until) {
    const auto snapshot = loop.feed.take();
    banners.insert(bannerText(snapshot.phase, snapshot.hostName, snapshot.everConnected));
    std::this_thread::sleep_for(5ms);
  }
  std::string seen;
  for (const auto& banner : banners) seen += "\n  " + banner;
  EXPECT_TRUE(banners.count(expected)) << "banners seen:" << seen;
  EXPECT_FALSE(banners.count("无法连接 127.0.0.1 · 正在重试…")) << "banners seen:" << seen;
  const std::string transcript = loop.transcript();
  EXPECT_NE(transcript.find("disconnected the host stopped answering"), std::string::npos)
      << transcript;
}

// No mDNS daemon answers: the search screen says that automatic discovery is off and how
// to reach the host with --host, and keeps looking in case a daemon starts.
TEST(MonitorLoop, WithoutAnMdnsDaemonTheSearchSaysHowToPassTheHost) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vorne-test-bus", 1);
  MonitorLoopOptions options;
  options.browseTimeout = 0.5;
  RunningLoop loop(options);
  std::set<std::string> banners;
  const std::string expected = bannerText(Phase::noDiscovery, "", false);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!banners.count(expected) && std::chrono::steady_clock::now() < until) {
    const auto snapshot = loop.feed.take();
    banners.insert(bannerText(snapshot.phase, snapshot.hostName, snapshot.everConnected));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(banners.count(expected));
  EXPECT_NE(expected.find("--host"), std::string::npos) << expected;
  const std::string transcript = loop.transcript();
  EXPECT_NE(transcript.find("automatic discovery is off; pass --host ADDRESS [--port N]"),
            std::string::npos)
      << transcript;
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}
