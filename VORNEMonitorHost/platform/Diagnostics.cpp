/*
 * Sends each diagnostic line either to standard output or to the capture registered last, under
 * one process-wide mutex held for the whole write, so lines never interleave and a capture cannot
 * finish its destructor while a line is being added to it.
 */
#include "platform/Diagnostics.h"

#include <cstdio>

namespace vorne {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}
DiagnosticCapture* activeCapture = nullptr;

}  // namespace

void writeDiagnosticLine(std::string_view line) {
  std::lock_guard guard(sinkMutex());
  if (activeCapture) {
    std::lock_guard inner(activeCapture->mutex_);
    activeCapture->lines_.emplace_back(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

DiagnosticCapture::DiagnosticCapture() {
  std::lock_guard guard(sinkMutex());
  activeCapture = this;
}

DiagnosticCapture::~DiagnosticCapture() {
  std::lock_guard guard(sinkMutex());
  // A capture made later may have replaced this one, and its registration must stay.
  if (activeCapture == this) activeCapture = nullptr;
}

std::vector<std::string> DiagnosticCapture::lines() const {
  std::lock_guard guard(mutex_);
  return lines_;
}

std::vector<std::string> DiagnosticCapture::linesTagged(std::string_view tag) const {
  std::vector<std::string> result;
  for (auto& line : lines()) {
    // The character after the tag is checked too: "net" matches "net up" but not "network up".
    if (line.size() >= tag.size() && line.compare(0, tag.size(), tag) == 0 &&
        (line.size() == tag.size() || line[tag.size()] == ' '))
      result.push_back(line);
  }
  return result;
}

void DiagnosticCapture::clear() {
  std::lock_guard guard(mutex_);
  lines_.clear();
}

}  // namespace vorne
