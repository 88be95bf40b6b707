/*
 * Checks the sway IPC protocol from its bytes up to the provider. The codec tests compare encoded
 * messages with bytes built by hand, and decode buffers cut at chosen places. The client and
 * provider tests then connect to a socket that takes connections and never replies, and measure
 * that the call comes back in time. The time limits are upper bounds with room for a slow machine,
 * not expected durations.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/wayland/sway/SwayIpc.h"
#include "platform/wayland/sway/SwayIpcClient.h"
#include "platform/wayland/sway/SwayOutputProvider.h"

namespace vorne::wayland::sway {
namespace {

// Builds the 14 bytes before a payload (6 of magic, 4 of length, 4 of type) without the encoder,
// so a mistake there cannot hide in the expected value. The integers are copied as they lie in
// memory, which is host order.
std::string header(uint32_t length, uint32_t type) {
  std::string bytes = "i3-ipc";
  bytes.append(reinterpret_cast<const char*>(&length), 4);
  bytes.append(reinterpret_cast<const char*>(&type), 4);
  return bytes;
}

TEST(SwayIpc, EncodesMagicLengthTypeInHostOrder) {
  EXPECT_EQ(encodeIpcMessage(IpcType::getOutputs, ""), header(0, 3));
  EXPECT_EQ(encodeIpcMessage(IpcType::runCommand, "create_output"),
            header(13, 0) + "create_output");
  // The layout itself, byte by byte, on this (little-endian) machine.
  const std::string bytes = encodeIpcMessage(uint32_t(0x80000003), "{}");
  // Length 2 is stored as 02 00 00 00 and type 0x80000003 as 03 00 00 80; with magic and payload
  // that makes 16 bytes.
  const unsigned char expected[] = {'i', '3', '-',  'i', 'p', 'c',  2,   0,
                                    0,   0,   0x03, 0,   0,   0x80, '{', '}'};
  ASSERT_EQ(bytes.size(), sizeof expected);
  EXPECT_EQ(std::memcmp(bytes.data(), expected, sizeof expected), 0);
}

TEST(SwayIpc, DecodesOnlyWholeMessagesAndRefusesBrokenStreams) {
  using Status = IpcDecodeResult::Status;
  // 14 bytes of header and 2 of payload. The cuts below at 13 and 15 each stop one byte short, of
  // the header and of the payload.
  const std::string reply = header(2, 3) + "[]";
  struct Case {
    const char* what;
    std::string buffer;
    Status status;
    IpcMessage message;
    std::size_t consumed;
  };
  // The consumed count covers one message only, so bytes of the next one stay for a later call. A
  // length over the limit is refused from the header alone, while one exactly at the limit just
  // waits for more.
  const Case cases[] = {
      {"empty", "", Status::needMore, {}, 0},
      {"part of the magic", "i3-", Status::needMore, {}, 0},
      {"wrong magic seen early", "i4-", Status::invalid, {}, 0},
      {"header cut short", reply.substr(0, 13), Status::needMore, {}, 0},
      {"payload cut short", reply.substr(0, 15), Status::needMore, {}, 0},
      {"whole", reply, Status::complete, {3, "[]"}, 16},
      {"whole, then the next one's start", reply + "i3-i", Status::complete, {3, "[]"}, 16},
      {"empty payload", header(0, 7), Status::complete, {7, ""}, 14},
      {"event", header(4, 0x80000006) + "{\"a\"", Status::complete, {0x80000006, "{\"a\""}, 18},
      {"length over the limit, before any payload",
       header(kIpcMaxPayload + 1, 4),
       Status::invalid,
       {},
       0},
      {"length at the limit waits", header(kIpcMaxPayload, 4), Status::needMore, {}, 0},
  };
  for (const Case& c : cases) {
    const auto result = decodeIpcMessage(c.buffer);
    EXPECT_EQ(result.status, c.status) << c.what;
    // Message and consumed count are compared only for a complete message; in the other rows they
    // are fillers.
    if (c.status != Status::complete) continue;
    EXPECT_EQ(result.message, c.message) << c.what;
    EXPECT_EQ(result.consumed, c.consumed) << c.what;
  }
  // The high bit makes an event: 0x80000006 is one, while a plain 6 is the type of an ordinary
  // message.
  EXPECT_TRUE((IpcMessage{0x80000006, ""}.isEvent(IpcEvent::shutdown)));
  EXPECT_FALSE((IpcMessage{6, ""}.isEvent()));
}

// A socket that accepts connections (the kernel does, into its queue) but never answers:
// a compositor that stalls.
class SilentSocket {
 public:
  SilentSocket() {
    char pattern[] = "/tmp/vorne-sway-silent.XXXXXX";
    directory_ = ::mkdtemp(pattern);
    path_ = directory_ + "/sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  // rmdir() removes only an empty directory, so the socket file has to go first.
  ~SilentSocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
    ::rmdir(directory_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string directory_, path_;
  int fd_ = -1;
};

TEST(SwayIpcClient, StalledCompositorTimesOutInsteadOfHanging) {
  SilentSocket silent;
  std::string error;
  // Connecting works although nobody accepts, so the failure below comes from the request.
  auto client = SwayIpcClient::connect(silent.path(), 1.0, &error);
  ASSERT_TRUE(client) << error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->request(IpcType::getVersion, "", 0.3), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // After a timeout the connection is given up: a late reply could otherwise be taken for the
  // answer to the next request.
  EXPECT_TRUE(client->closed());
}

TEST(SwayProvider, UnreachableOrSilentCompositorIsUnsupported) {
  SilentSocket silent;
  // The first path fails on connecting; the second connects and then gets no answer. The caller
  // must see the same result for both, "unsupported" and not "refused".
  for (const std::string& socket : {std::string("/nonexistent/sway-ipc.sock"), silent.path()}) {
    SwayProviderOptions options;
    options.socketPath = socket;
    options.stateDirectory = "/nonexistent/state";
    DisplayError error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(makeSwayOutputProvider(options)->create(error), nullptr) << socket;
    EXPECT_EQ(error.errorDescription, DisplayErrorText::unsupported) << socket;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << socket;
  }
}

}  // namespace
}  // namespace vorne::wayland::sway
