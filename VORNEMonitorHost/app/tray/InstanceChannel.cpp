/*
 * Finds a running copy through a Unix socket, or becomes the copy that serves it. claimInstance
 * loops: it takes a file lock, sends a fixed request, and lets nextInstanceStep turn the one-byte
 * answer into a step. When that step is to run and the socket can be bound, the descriptor travels
 * in a BoundChannel to InstanceChannel, whose State answers later starts on the main queue's
 * context. Both ends share the request text and answer bytes defined at the top.
 */
#include "app/tray/InstanceChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "platform/Dispatch.h"
#include "platform/FileDescriptor.h"

namespace vorne {
namespace {

constexpr char kRequest[] = "reopen\n";
// sizeof counts the closing NUL, so 7 bytes go over the wire, and State::serve reads exactly as
// many.
constexpr size_t kRequestSize = sizeof kRequest - 1;
constexpr char kShown = 'y';
constexpr char kQuitting = 'q';

using Clock = std::chrono::steady_clock;

// On the steady clock, so setting the system time neither cuts a time-out short nor stretches it.
// Going through duration<double> keeps fractions: 0.2 stays 200 ms.
Clock::time_point after(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Never below 0, because poll takes a negative time-out as "wait for ever".
int millisecondsUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

using Descriptor = FileDescriptor;

bool socketAddress(const std::string& path, sockaddr_un* address) {
  *address = {};
  address->sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux, so 107 characters still fit beside the NUL that the copy
  // below includes.
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// busy means the time ran out while another start held the lock; unusable means the file could not
// be opened or locked at all, which claimInstance does not take as a reason to stop.
enum class Lock { taken, busy, unusable };

// Held by one start from its question until its socket listens. Released with the file
// descriptor, also when the process dies.
Lock takeStartLock(const std::string& path, double timeout, Descriptor* held) {
  // O_CLOEXEC keeps a program started later from inheriting the descriptor, and the lock with it.
  // The file is left in place after use: flock belongs to the inode, so removing the name would
  // let two starts lock two different files.
  Descriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return Lock::unusable;
  const auto deadline = after(timeout);
  // Polled every 20 ms because flock itself has no time-out. The first try comes before the
  // deadline check, so a time-out of 0 still gets one attempt.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return Lock::unusable;
    if (Clock::now() >= deadline) return Lock::busy;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  held->reset(fd.release());
  return Lock::taken;
}

// Bound and listening at `path`, or -1 with errno.
int listenAt(const std::string& path) {
  sockaddr_un address;
  // No system call has failed here, so errno is set by hand for claimInstance, which reads it
  // after a -1.
  if (!socketAddress(path, &address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return -1;
  // bind fails with EADDRINUSE on any existing file, even a dead socket, hence the unlink before a
  // replacing start. Between bind and listen a connect is refused just as by a dead socket; the
  // start lock covers that gap.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0)
    return -1;
  return fd.release();
}

std::string pidText(pid_t pid) {
  return pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string();
}

}  // namespace

std::optional<std::string> instanceChannelPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  // Only a private directory: anyone who can enter it could otherwise pose as us.
  struct stat info {};
  // No permission bit for group or others may be set: 0700 passes, 0750 leaves 050 and is turned
  // down.
  if (stat(runtime, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
      (info.st_mode & 077) != 0)
    return std::nullopt;
  return std::string(runtime) + "/vorne-monitor-tray.sock";
}

// One deadline covers both the connection attempts and the wait for the answer.
InstanceAnswer askRunningInstance(const std::string& path, double timeout, pid_t* peer) {
  sockaddr_un address;
  if (!socketAddress(path, &address)) return InstanceAnswer::failed;
  // Non-blocking, so a full backlog shows up as EAGAIN instead of holding connect past the
  // deadline.
  Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return InstanceAnswer::failed;
  const auto deadline = after(timeout);
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    switch (errno) {
      case ENOENT:
        return InstanceAnswer::nobody;
      case ECONNREFUSED:
        return InstanceAnswer::refused;
      case EINTR:
        continue;
      case EAGAIN:
        // Its backlog is full: it has not accepted for a long while.
        if (Clock::now() >= deadline) return InstanceAnswer::silent;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      default:
        return InstanceAnswer::failed;
    }
  }
  // Written only once connected; on earlier returns *peer keeps the caller's value, which is why
  // claimInstance starts it at 0.
  if (peer) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    *peer = ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0
                ? credentials.pid
                : 0;
  }
  // MSG_NOSIGNAL makes a peer that has already closed an error here; SIGPIPE would by default end
  // this process.
  if (::send(fd.get(), kRequest, kRequestSize, MSG_NOSIGNAL) != ssize_t(kRequestSize))
    return errno == EAGAIN ? InstanceAnswer::silent : InstanceAnswer::hungUp;
  // An interrupted or empty wake-up polls again with only the time that is left, so signals cannot
  // lengthen the wait.
  for (;;) {
    pollfd wait{fd.get(), POLLIN, 0};
    const int ready = ::poll(&wait, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return InstanceAnswer::silent;
    char answer = 0;
    const ssize_t n = ::recv(fd.get(), &answer, 1, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // 0 bytes means the peer closed the connection without answering.
    if (n <= 0) return InstanceAnswer::hungUp;
    if (answer == kShown) return InstanceAnswer::reopened;
    if (answer == kQuitting) return InstanceAnswer::quitting;
    // Something else listens there; it is not ours to replace.
    return InstanceAnswer::silent;
  }
}

// The source is left with -1, so its destructor does not remove the socket file that now belongs
// to this object.
BoundChannel::BoundChannel(BoundChannel&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

BoundChannel& BoundChannel::operator=(BoundChannel&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

BoundChannel::~BoundChannel() { close(); }

// fd_ also marks ownership of the file: the name is removed only while the descriptor is still
// held.
void BoundChannel::close() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(std::exchange(fd_, -1));
}

int BoundChannel::release() { return std::exchange(fd_, -1); }

// Each round locks, asks and decides. The lock lives inside the loop body, so a return that runs
// lets go of it only after listenAt has finished.
InstanceClaim claimInstance(const std::string& path, const InstanceTimeouts& timeouts,
                            const std::function<void(const std::string&)>& onWaiting) {
  const std::string lockPath = path + ".lock";
  const auto started = Clock::now();
  bool toldWaiting = false;
  for (;;) {
    Descriptor lock;
    pid_t peer = 0;
    // Without a usable lock file two starts at once may both run, but a running copy is
    // still found.
    const InstanceAnswer answer = takeStartLock(lockPath, timeouts.lock, &lock) == Lock::busy
                                      ? InstanceAnswer::lockBusy
                                      : askRunningInstance(path, timeouts.ask, &peer);
    // Counted from before the first lock attempt and checked only between rounds: with a limit of
    // 30, a round ending at 29.9 still sleeps and asks once more.
    const double waited = std::chrono::duration<double>(Clock::now() - started).count();
    InstanceClaim claim;
    switch (const InstanceStep step = nextInstanceStep(answer, waited, timeouts.quitWait)) {
      case InstanceStep::replaceAndRun:
      case InstanceStep::run: {
        // Under the lock, so no other start can have bound a live socket here meanwhile.
        if (step == InstanceStep::replaceAndRun) ::unlink(path.c_str());
        const int fd = listenAt(path);
        // Set whatever listenAt gave: without a socket this copy still runs, with channel left
        // empty.
        claim.runs = true;
        if (fd >= 0) {
          claim.channel.emplace(fd, path);
        } else if (errno == EADDRINUSE) {
          // Something not ours sits at the path; run without the channel rather than
          // remove it.
          claim.message = "vorne-monitor: " + path +
                          " is taken; a later start will not find "
                          "this copy";
        }
        return claim;
      }
      case InstanceStep::runWithoutChannel:
        claim.runs = true;
        return claim;
      case InstanceStep::exitHandedOver:
        claim.exitCode = exitCodeFor(step);
        claim.message = "vorne-monitor: already running; its panel opens";
        return claim;
      case InstanceStep::giveUpSilent:
        claim.exitCode = exitCodeFor(step);
        claim.message =
            answer == InstanceAnswer::lockBusy
                ? "vorne-monitor: another copy is starting and has not got further for " +
                      std::to_string(int(timeouts.lock)) +
                      " s; not starting a second one. Try again once it runs or has ended"
                : "vorne-monitor: another copy" + pidText(peer) +
                      " is running but does not answer; not starting a second one. End it or "
                      "let it carry on (it may be stopped), then start again";
        return claim;
      case InstanceStep::giveUpQuitting:
        claim.exitCode = exitCodeFor(step);
        claim.message = "vorne-monitor: the running copy" + pidText(peer) +
                        " is still quitting after " + std::to_string(int(timeouts.quitWait)) +
                        " s; start again once it has ended";
        return claim;
      case InstanceStep::askAgain:
        if (!toldWaiting && onWaiting)
          onWaiting("vorne-monitor: the running copy" + pidText(peer) +
                    " is quitting; starting once it has ended");
        toldWaiting = true;
        // Leaves only the switch; the loop goes on to the next question.
        break;
    }
    // Let go of the lock while waiting: the quitting copy does not need it, but another
    // start may come to the same answer.
    lock.reset();
    std::this_thread::sleep_for(std::chrono::duration<double>(timeouts.retryEvery));
  }
}

// Handlers hold this weakly, so a pending accept or read does not keep it alive once
// InstanceChannel is gone.
struct InstanceChannel::State : std::enable_shared_from_this<State> {
  State(DispatchQueue& main, std::string p, std::function<bool()> reopen)
      : acceptor(main.context()), path(std::move(p)), onReopen(std::move(reopen)) {}

  asio::local::stream_protocol::acceptor acceptor;
  std::string path;
  std::function<bool()> onReopen;

  // Keeps one accept pending. serve only starts a read, so a slow peer does not hold up the next
  // one. Closing the acceptor completes the pending accept with an error, which ends the chain.
  void accept() {
    acceptor.async_accept([weak = weak_from_this()](const asio::error_code& error,
                                                    asio::local::stream_protocol::socket peer) {
      auto self = weak.lock();
      if (!self || error) return;
      self->serve(std::make_shared<asio::local::stream_protocol::socket>(std::move(peer)));
      self->accept();
    });
  }

  void serve(std::shared_ptr<asio::local::stream_protocol::socket> peer) {
    // The handler's captures keep buffer and socket alive until the read ends, which is when all 7
    // bytes are in or an error occurs.
    auto request = std::make_shared<std::array<char, kRequestSize>>();
    asio::async_read(
        *peer, asio::buffer(*request),
        [weak = weak_from_this(), peer, request](const asio::error_code& error, size_t) {
          auto self = weak.lock();
          // Anything but the one request is dropped unanswered.
          if (!self || error || std::string(request->data(), request->size()) != kRequest) return;
          // Static because async_write may read the byte after this handler has returned.
          static const char shown = kShown;
          static const char quitting = kQuitting;
          // Runs before the answer is sent, so the time it takes counts against the asker's
          // time-out.
          const bool reopened = self->onReopen();
          asio::async_write(*peer, asio::buffer(reopened ? &shown : &quitting, 1),
                            [peer](const asio::error_code&, size_t) {});
        });
  }
};

InstanceChannel::InstanceChannel(DispatchQueue& main, BoundChannel channel,
                                 std::function<bool()> onReopen)
    : state_(std::make_shared<State>(main, channel.path(), std::move(onReopen))) {
  // From here on BoundChannel no longer removes the socket file; the destructor below does.
  const int fd = channel.release();
  asio::error_code error;
  state_->acceptor.assign(asio::local::stream_protocol(), fd, error);
  // A failed assign has not taken the descriptor over, so it is closed here and nothing is
  // accepted.
  if (error) {
    ::close(fd);
    return;
  }
  // Not possible in State's own constructor: weak_from_this is empty until make_shared has
  // finished.
  state_->accept();
}

InstanceChannel::~InstanceChannel() {
  // The name goes first: a start that finds it gone may bind its own at once, and a later
  // unlink would take that one away.
  ::unlink(state_->path.c_str());
  // The overload with an error code does not throw, as a destructor needs.
  asio::error_code ignored;
  state_->acceptor.close(ignored);
}

}  // namespace vorne
