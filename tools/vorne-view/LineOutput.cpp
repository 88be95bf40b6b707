/*
 * Collects a thread's text in its own buffer and, on flush, writes it to stdout under a
 * process-wide lock. Text without a flush stays in the buffer.
 */
#include "LineOutput.h"

#include <cstdio>
#include <mutex>

namespace vorne::view {
namespace {
std::mutex stdoutMutex;
}

LineOutput::LineOutput() : std::ostream(&buffer_) {}

int LineOutput::Buffer::sync() {
  const std::string text = str();
  str({});
  if (text.empty()) return 0;
  std::lock_guard lock(stdoutMutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace vorne::view
