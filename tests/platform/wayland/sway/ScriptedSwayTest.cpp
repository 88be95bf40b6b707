// The provider against a scripted compositor on a socket of the test's own: what it does
// when sway refuses, ends or shuts down, which the shared headless sway cannot show.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/wayland/sway/SwayIpc.h"
#include "platform/wayland/sway/SwayOutputProvider.h"

namespace vorne::wayland {
namespace {

using nlohmann::json;
using namespace sway;

// Answers as sway 1.7 with the headless backend does: a made output cannot be disabled
// (the command "succeeds", the output stays on).
class ScriptedSway {
 public:
  // Makes create_output answer with a failure and add nothing. Atomic, as the test's thread sets
  // it while the serving thread reads it.
  std::atomic<bool> refuseCreate{false};
  // Drops the position from an output command, which still reports success; a mode in the same
  // command is applied.
  std::atomic<bool> ignorePosition{false};

  // The socket listens and the first output exists before the thread starts. A client may
  // therefore connect as soon as the constructor returns, and outputs_ needs no lock here.
  ScriptedSway() {
    char pattern[] = "/tmp/vorne-scripted-sway.XXXXXX";
    directory_ = ::mkdtemp(pattern);
    path_ = directory_ + "/sway-ipc.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has 45 characters, well within the 108 bytes Linux gives sun_path.
    std::strcpy(address.sun_path, path_.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    outputs_ = json::array({output("HEADLESS-1", 0)});
    thread_ = std::thread([this] { serve(); });
  }
  // The thread must be joined before the members it uses are destroyed, so stop() comes first.
  ~ScriptedSway() {
    stop();
    std::filesystem::remove_all(directory_);
  }

  const std::string& path() const { return path_; }
  const std::string& directory() const { return directory_; }

  // Closes every connection, as a compositor that ended.
  void stop() {
    // serve() sees the flag after its current round, which polls for 10 ms at most, and closes the
    // sockets itself. The joinable() check lets the destructor call this again after a test has
    // done so.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Only queues the event: serve() sends it in a later round, to the clients that have subscribed
  // by then. The event bit in the type tells it from a reply.
  void sendEvent(IpcEvent event, const std::string& payload) {
    std::lock_guard lock(mutex_);
    outgoingEvents_.push_back(encodeIpcMessage(kIpcEventBit | uint32_t(event), payload));
  }
  // Returns a copy made under the lock, so a test can read it while the thread goes on, or after
  // stop().
  json outputs() {
    std::lock_guard lock(mutex_);
    return outputs_;
  }

 private:
  static json output(const std::string& name, int x) {
    return {{"name", name},
            {"active", true},
            {"rect", {{"x", x}, {"y", 0}, {"width", 1920}, {"height", 1080}}}};
  }

  // Runs on the serving thread and holds mutex_ throughout. runCommands() and runCommand() rely on
  // that to change outputs_ and must not lock it again, since std::mutex is not recursive.
  std::string answer(uint32_t type, const std::string& payload, bool& subscribed) {
    std::lock_guard lock(mutex_);
    switch (IpcType(type)) {
      case IpcType::getVersion:
        return R"({"major": 1, "minor": 7, "patch": 0})";
      case IpcType::getOutputs:
        return outputs_.dump();
      case IpcType::getTree:
        return R"({"id": 1, "type": "root", "nodes": []})";
      case IpcType::subscribe:
        // The flag belongs to the asking client. The payload is not read, so one subscription
        // brings whatever event a test sends.
        subscribed = true;
        return R"({"success": true})";
      case IpcType::runCommand:
        return runCommands(payload);
      default:
        return "{}";
    }
  }

  // Answers with one result per part between semicolons. For "a; b" the parts are "a" and " b",
  // then begin is 5, past the size of 4, and the loop ends. A semicolon within quotes would split
  // as well.
  std::string runCommands(const std::string& payload) {
    json results = json::array();
    std::size_t begin = 0;
    // With <= an empty payload, or the end after a final semicolon, still counts as one empty
    // command, which is answered with a failure.
    while (begin <= payload.size()) {
      std::size_t end = payload.find(';', begin);
      if (end == std::string::npos) end = payload.size();
      results.push_back(runCommand(payload.substr(begin, end - begin)));
      begin = end + 1;
    }
    return results.dump();
  }

  json runCommand(std::string command) {
    command.erase(0, command.find_first_not_of(' '));
    if (command == "create_output") {
      if (refuseCreate) return {{"success", false}, {"error", "no headless backend"}};
      // Numbered by how many exist: the first one made is HEADLESS-2. It starts at x 0, on top of
      // HEADLESS-1, so it stands to the right only once a position command has worked.
      outputs_.push_back(output("HEADLESS-" + std::to_string(outputs_.size() + 1), 0));
      return {{"success", true}};
    }
    // output "NAME" WORDS...
    const std::string prefix = "output \"";
    // The search begins behind the opening quote. Its result counts only if the prefix also
    // matches, which the next line checks.
    const auto close = command.find('"', prefix.size());
    if (command.rfind(prefix, 0) != 0 || close == std::string::npos) return {{"success", false}};
    const std::string name = command.substr(prefix.size(), close - prefix.size());
    const std::string rest = command.substr(close + 1);
    for (json& o : outputs_) {
      if (o["name"] != name) continue;
      int x = 0, y = 0;
      const auto pos = rest.find(" pos ");
      // Both numbers must be read before either is stored, so half a position changes nothing.
      if (!ignorePosition && pos != std::string::npos &&
          std::sscanf(rest.c_str() + pos, " pos %d %d", &x, &y) == 2) {
        o["rect"]["x"] = x;
        o["rect"]["y"] = y;
      }
      int width = 0, height = 0;
      const auto mode = rest.find(" mode ");
      if (mode != std::string::npos &&
          std::sscanf(rest.c_str() + mode, " mode %dx%d", &width, &height) == 2) {
        o["rect"]["width"] = width;
        o["rect"]["height"] = height;
      }
      // A known name succeeds whatever its words are. "disable" has neither a position nor a mode,
      // so the output stays as it was, still active.
      return {{"success", true}};
    }
    return {{"success", false}, {"error", "Unknown output"}};
  }

  void serve() {
    struct Client {
      int fd;
      // Bytes received but not yet decoded; a message may arrive in pieces.
      std::string buffer;
      bool subscribed = false;
    };
    std::vector<Client> clients;
    while (!stopping_) {
      // The listener is entry 0 and clients[i] is entry i + 1. New clients are added only after
      // the loop over them, which keeps the two lists in step. The 10 ms limit on the poll lets
      // stopping_ and queued events be noticed when no client sends.
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 10);
      for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
        Client& c = clients[i];
        if (!(fds[i + 1].revents & (POLLIN | POLLHUP))) continue;
        char chunk[4096];
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
        // A client that hung up stays in the list, so the indexes hold; its descriptor is closed
        // when serve() ends.
        if (n <= 0) continue;
        c.buffer.append(chunk, std::size_t(n));
        // One read may hold several requests or part of one: whole ones are answered in order, and
        // the rest waits in the buffer.
        for (;;) {
          const auto decoded = decodeIpcMessage(c.buffer);
          if (decoded.status != IpcDecodeResult::Status::complete) break;
          c.buffer.erase(0, decoded.consumed);
          // The reply carries the type of its request. MSG_NOSIGNAL keeps a client that has
          // already closed from ending the test with SIGPIPE.
          const std::string reply =
              encodeIpcMessage(decoded.message.type,
                               answer(decoded.message.type, decoded.message.payload, c.subscribed));
          ::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) clients.push_back({fd, ""});
      }
      std::vector<std::string> events;
      {
        // The queue is swapped out under the lock and sent after its release, so sendEvent() never
        // waits for a socket.
        std::lock_guard lock(mutex_);
        events.swap(outgoingEvents_);
      }
      for (const std::string& event : events)
        for (const Client& c : clients)
          if (c.subscribed) ::send(c.fd, event.data(), event.size(), MSG_NOSIGNAL);
    }
    for (const Client& c : clients) ::close(c.fd);
    ::close(listener_);
  }

  std::string directory_, path_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  json outputs_;                             // guarded by mutex_
  std::vector<std::string> outgoingEvents_;  // guarded by mutex_
};

// The state directory lies within the scripted sway's own, so it starts empty for each instance
// and is removed with it. The short interval lets the timer fire several times in the 200 ms that
// the first test watches.
SwayProviderOptions optionsFor(const ScriptedSway& sway) {
  SwayProviderOptions options;
  options.socketPath = sway.path();
  options.stateDirectory = sway.directory() + "/state";
  options.xDisplay = "/nonexistent:9";  // no X: nothing to place
  options.placementInterval = 0.05;
  return options;
}

// Waits for the descriptor and services it, until serviceEvents() answers false.
bool endsWithin(VirtualOutput& output, int milliseconds) {
  // A round counts as 10 ms even if poll() returns early, so the limit bounds the time spent
  // polling and is not an exact wait.
  for (int waited = 0; waited < milliseconds; waited += 10) {
    pollfd p{output.eventFileDescriptor(), POLLIN, 0};
    if (::poll(&p, 1, 10) > 0 && !output.serviceEvents()) return true;
  }
  return false;
}

TEST(SwayScripted, MakesPlacesAndOnACompositorThatEndsReportsTheOutputGone) {
  ScriptedSway sway;
  DisplayError error;
  auto made = makeSwayOutputProvider(optionsFor(sway))->create(error);
  ASSERT_TRUE(made) << error.errorDescription;
  EXPECT_EQ(made->name(), "HEADLESS-2");
  // HEADLESS-1 covers x 0 to 1919, so the new output belongs at 1920.
  EXPECT_EQ(made->area(), (OutputArea{1920, 0, 1920, 1080}));
  EXPECT_FALSE(endsWithin(*made, 200));  // the timer fires; the output lives on
  sway.stop();
  EXPECT_TRUE(endsWithin(*made, 2000));
  made.reset();  // giving back to a compositor that is gone does not wait
}

TEST(SwayScripted, ShutdownEventEndsTheOutputAndGivingBackParksIt) {
  ScriptedSway sway;
  DisplayError error;
  auto made = makeSwayOutputProvider(optionsFor(sway))->create(error);
  ASSERT_TRUE(made) << error.errorDescription;
  sway.sendEvent(IpcEvent::shutdown, R"({"change": "exit"})");
  EXPECT_TRUE(endsWithin(*made, 2000));
  // The compositor still answers after its shutdown event, so the commands for giving back reach
  // it, and their effect can be read as soon as reset() returns.
  made.reset();
  // "disable" did nothing (as on wlroots 0.15): parked, a few pixels right of the user's.
  const json parked = sway.outputs()[1];
  EXPECT_EQ(parked["rect"], json({{"x", 1920}, {"y", 0}, {"width", 8}, {"height", 8}}));
}

TEST(SwayScripted, ACompositorThatRefusesIsRefused) {
  // Two ways to fail: the output is never made, or it is made but stays at x 0 over HEADLESS-1.
  // Both must give no output and the same error text. A fresh compositor each time keeps the first
  // case out of the second.
  for (bool refuseCreate : {true, false}) {
    ScriptedSway sway;
    sway.refuseCreate = refuseCreate;
    sway.ignorePosition = !refuseCreate;  // made, but never where asked
    DisplayError error;
    EXPECT_EQ(makeSwayOutputProvider(optionsFor(sway))->create(error), nullptr) << refuseCreate;
    EXPECT_EQ(error.errorDescription, DisplayErrorText::refused) << refuseCreate;
  }
}

}  // namespace
}  // namespace vorne::wayland
