#include "platform/ProcFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vorne {

std::string readSmallFile(int fd, std::size_t limit) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();
      break;
    }
    if (n == 0) break;
    text.append(chunk, std::size_t(n));
    if (text.size() >= limit) {
      text.resize(limit);
      break;
    }
  }
  return text;
}

std::string readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text = readSmallFile(fd, kSmallFileLimit);
  ::close(fd);
  return text;
}

}  // namespace vorne
