#include "platform/wayland/sway/RememberedOutput.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/ProcFiles.h"
#include "platform/wayland/sway/SwayOutputs.h"

namespace vorne::wayland::sway {
namespace {

constexpr const char* kFileName = "sway-outputs";
constexpr const char* kTemporaryName = "sway-outputs.new";
constexpr std::size_t kMaxFileBytes = 64 * 1024;
constexpr double kLockTimeout = 3.0;  // seconds; a create() takes less

bool readRecord(const std::string& line, RememberedOutput* record) {
  std::istringstream in(line);
  int64_t pid = 0;
  uint64_t startTime = 0;
  std::string name;
  if (!(in >> pid >> startTime >> name) || pid <= 0 || !isPlainOutputName(name)) return false;
  if (in.get() != ' ') return false;
  std::string path;
  std::getline(in, path, '\0');
  if (path.empty() || path.front() != '/') return false;
  *record = {{path, pid, startTime}, name};
  return true;
}

}  // namespace

std::vector<RememberedOutput> parseRememberedOutputs(const std::string& text) {
  std::vector<RememberedOutput> records;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line) && records.size() < kMaxRememberedOutputs) {
    RememberedOutput record;
    if (readRecord(line, &record)) records.push_back(std::move(record));
  }
  return records;
}

std::string formatRememberedOutputs(const std::vector<RememberedOutput>& records) {
  std::string text;
  for (const RememberedOutput& record : records) {
    const std::string& path = record.instance.socketPath;
    if (!isPlainOutputName(record.outputName) || path.empty() || path.front() != '/' ||
        path.find('\n') != std::string::npos || record.instance.pid <= 0)
      continue;
    text += std::to_string(record.instance.pid) + " " + std::to_string(record.instance.startTime) +
            " " + record.outputName + " " + path + "\n";
  }
  return text;
}

std::optional<std::string> rememberedOutputOf(const std::vector<RememberedOutput>& records,
                                              const SwayInstance& instance) {
  for (const RememberedOutput& record : records)
    if (record.instance == instance) return record.outputName;
  return std::nullopt;
}

std::vector<RememberedOutput> withRememberedOutput(std::vector<RememberedOutput> records,
                                                   const SwayInstance& instance,
                                                   const std::string& outputName) {
  // One sway listens on a path at a time: an older record for the same path is a sway
  // that ended.
  std::erase_if(records, [&](const RememberedOutput& record) {
    return record.instance.socketPath == instance.socketPath;
  });
  records.insert(records.begin(), RememberedOutput{instance, outputName});
  if (records.size() > kMaxRememberedOutputs) records.resize(kMaxRememberedOutputs);
  return records;
}

std::optional<SwayInstance> swayInstanceOf(const std::string& socketPath, pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces and parentheses; the fields follow the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  for (int index = 3; index < 22; ++index)
    if (!(fields >> field)) return std::nullopt;
  uint64_t startTime = 0;
  if (!(fields >> startTime)) return std::nullopt;
  return SwayInstance{socketPath, pid, startTime};
}

std::optional<RememberedOutputFile> RememberedOutputFile::open(const std::string& directory,
                                                               std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<RememberedOutputFile> {
    if (error) *error = directory + ": " + why;
    return std::nullopt;
  };
  if (directory.empty() || directory.front() != '/') return fail("not an absolute path");
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid()) {
    ::close(fd);
    return fail("not this user's directory");
  }
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(std::strerror(e));
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(kLockTimeout);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int e = errno;
      ::close(fd);
      return fail(std::string("lock: ") + std::strerror(e));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return fail("another helper holds the lock");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return RememberedOutputFile(directory, fd);
}

RememberedOutputFile::RememberedOutputFile(std::string directory, int lockFd)
    : directory_(std::move(directory)), lockFd_(lockFd) {}

RememberedOutputFile::RememberedOutputFile(RememberedOutputFile&& other) noexcept
    : directory_(std::move(other.directory_)), lockFd_(std::exchange(other.lockFd_, -1)) {}

RememberedOutputFile::~RememberedOutputFile() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

std::vector<RememberedOutput> RememberedOutputFile::load() const {
  const int fd = ::openat(lockFd_, kFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  const std::string text = readSmallFile(fd, kMaxFileBytes);
  ::close(fd);
  return parseRememberedOutputs(text);
}

bool RememberedOutputFile::store(const std::vector<RememberedOutput>& records,
                                 std::string* error) const {
  const std::string text = formatRememberedOutputs(records);
  ::unlinkat(lockFd_, kTemporaryName, 0);
  const int fd =
      ::openat(lockFd_, kTemporaryName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = directory_ + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  bool ok = ::fchmod(fd, 0600) == 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += std::size_t(n);
  }
  const int e = errno;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::renameat(lockFd_, kTemporaryName, lockFd_, kFileName) == 0) return true;
  if (error) *error = directory_ + ": " + std::strerror(ok ? errno : e);
  ::unlinkat(lockFd_, kTemporaryName, 0);
  return false;
}

}  // namespace vorne::wayland::sway
