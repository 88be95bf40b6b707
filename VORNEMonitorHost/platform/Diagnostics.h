// Diagnostic records: one line each on standard output, flushed at once, safe from any
// thread. Tests capture the lines instead.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorne {

void writeDiagnosticLine(std::string_view line);

// While alive, lines go into this object instead of standard output.
class DiagnosticCapture {
 public:
  DiagnosticCapture();
  ~DiagnosticCapture();
  DiagnosticCapture(const DiagnosticCapture&) = delete;
  DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;

  std::vector<std::string> lines() const;
  // Lines that begin with `tag` followed by a space or the end of the line.
  std::vector<std::string> linesTagged(std::string_view tag) const;
  void clear();

 private:
  friend void writeDiagnosticLine(std::string_view line);
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vorne
