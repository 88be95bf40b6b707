// The host's output lines: diagnostic records on standard output, status lines on standard
// error, one line each, from any thread. No caller ever waits for the reader of a stream:
// each stream has one writer thread that empties a bounded queue. While the reader does
// not keep up, lines that do not fit are dropped and counted, and once the writer can
// write again the stream carries "VORNE_OUTPUT dropped=N" where the N lines are missing.
// The order of the lines of one stream is kept; a reader that has gone (EPIPE) no longer
// gets anything and does not end the host. Tests capture the diagnostic lines instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorne {

// Standard output (or the active DiagnosticCapture).
void writeDiagnosticLine(std::string_view line);
// Standard error.
void writeStatusLine(std::string_view line);
// Waits at most `seconds` until what both streams hold has been written; false when a
// reader is still stuck. For the end of the process.
bool flushOutput(double seconds);

// One stream's writer: lines queued by any thread, written by a thread of its own.
class LineWriter {
 public:
  struct Limits {
    std::size_t lines = 1024;
    std::size_t bytes = 256 * 1024;
  };
  // Does not own `descriptor`.
  explicit LineWriter(int descriptor, Limits limits);
  explicit LineWriter(int descriptor) : LineWriter(descriptor, Limits{}) {}
  // Waits briefly for the queue to drain; a writer stuck on its reader is left behind
  // (it holds what it needs) and ends with the process.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Never blocks on the descriptor. `line` carries no line feed.
  void write(std::string_view line);
  bool flush(double seconds);
  // Lines dropped so far, reported or not.
  int64_t droppedLines() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// While alive, diagnostic lines go into this object instead of standard output.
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
