/*
 * Queues lines per stream and writes them from a detached thread, so that callers only take short
 * locks. LineWriter::write appends to a shared State and wakes runWriter, which takes batches out
 * under the mutex and writes them without it. Both sides hold the State by shared_ptr, so a
 * blocked thread can outlive its LineWriter. writeDiagnosticLine hands a line to the active
 * capture, if there is one, before it reaches a queue.
 */
#include "platform/Diagnostics.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

namespace vorne {

struct LineWriter::State {
  int descriptor = -1;
  Limits limits;
  std::mutex mutex;
  std::condition_variable wake;     // the writer: lines or a flush wait
  std::condition_variable drained;  // flush(): the writer has caught up
  std::deque<std::string> queue;    // each with its line feed
  std::size_t queuedBytes = 0;
  int64_t unreported = 0;  // dropped since the last report line
  // Running total for droppedLines(); a drop report resets only `unreported`.
  int64_t dropped = 0;
  // True while a batch has left the queue but is not yet written; without it, an empty queue would
  // pass for a finished one.
  bool writing = false;
  bool broken = false;  // the reader has gone
  bool started = false;
  bool stopping = false;

  void push(std::string text) {
    queuedBytes += text.size();
    queue.push_back(std::move(text));
  }
  // The limits are not checked here, so the report itself is never dropped. The caller holds the
  // mutex.
  void pushDropReport() {
    push("VORNE_OUTPUT dropped=" + std::to_string(unreported) + "\n");
    unreported = 0;
  }
  // An outstanding drop report counts as work, except when the reader has gone and it can no
  // longer be delivered.
  bool idle() const { return queue.empty() && !writing && (unreported == 0 || broken); }
};

namespace {

// Everything or an error other than an interruption.
bool writeAll(int descriptor, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // write(2) may take only part of the text; the next round goes on from `done`.
    const ssize_t n = ::write(descriptor, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

void runWriter(std::shared_ptr<LineWriter::State> state) {
  // Signals belong to the threads that handle them; SIGPIPE here would end the host for a
  // reader that went away, which EPIPE reports just as well.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] {
      return !state->queue.empty() || (state->unreported > 0 && !state->broken) || state->stopping;
    });
    // With the queue empty there is no later line for the report to precede, so the writer queues
    // it itself.
    if (state->queue.empty() && state->unreported > 0 && !state->broken) state->pushDropReport();
    // Stopping takes effect only once the queue is empty, so lines queued earlier are still
    // written.
    if (state->queue.empty()) {
      state->drained.notify_all();
      if (state->stopping) return;
      continue;
    }
    std::string batch;
    // The size is tested before each line is added, so a batch can exceed 64 KiB by its last line,
    // and a single longer line still goes out.
    while (!state->queue.empty() && batch.size() < 64 * 1024) {
      batch += state->queue.front();
      state->queuedBytes -= state->queue.front().size();
      state->queue.pop_front();
    }
    state->writing = true;
    // The write may block as long as the reader does. Callers can queue meanwhile, and the batch
    // no longer counts against the limits.
    lock.unlock();
    const bool written = writeAll(state->descriptor, batch);
    lock.lock();
    state->writing = false;
    // Failure is final: write() ignores later lines, and idle() becomes true, so a waiting flush
    // returns instead of running into its timeout.
    if (!written) {
      state->broken = true;
      state->queue.clear();
      state->queuedBytes = 0;
    }
    if (state->idle()) state->drained.notify_all();
  }
}

bool waitIdle(LineWriter::State& state, double seconds) {
  std::unique_lock lock(state.mutex);
  state.wake.notify_all();
  return state.drained.wait_for(lock, std::chrono::duration<double>(seconds),
                                [&] { return state.idle(); });
}

}  // namespace

LineWriter::LineWriter(int descriptor, Limits limits) : state_(std::make_shared<State>()) {
  state_->descriptor = descriptor;
  state_->limits = limits;
}

LineWriter::~LineWriter() {
  if (!state_->started) return;
  // If this times out, the thread still finds `stopping` set when its write returns, and ends
  // after emptying the queue.
  waitIdle(*state_, 0.5);
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
}

void LineWriter::write(std::string_view line) {
  std::lock_guard lock(state_->mutex);
  if (state_->broken) return;
  // The line feed counts too. With the default limits, a line is dropped when 1024 are already
  // waiting or when it would take the queue past 262144 bytes.
  const std::size_t size = line.size() + 1;
  if (state_->queue.size() >= state_->limits.lines ||
      state_->queuedBytes + size > state_->limits.bytes) {
    ++state_->unreported;
    ++state_->dropped;
    return;
  }
  // The report goes where the lines are missing, ahead of the first line kept after them.
  if (state_->unreported > 0) state_->pushDropReport();
  std::string text(line);
  text += '\n';
  state_->push(std::move(text));
  // The thread starts with the first line kept, so an unused writer has none.
  if (!state_->started) {
    state_->started = true;
    std::thread(runWriter, state_).detach();
  }
  state_->wake.notify_one();
}

bool LineWriter::flush(double seconds) {
  if (!state_->started) return true;
  return waitIdle(*state_, seconds);
}

int64_t LineWriter::droppedLines() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}
DiagnosticCapture* activeCapture = nullptr;

// Left alive to the process's end: late lines from other threads may still come.
LineWriter& standardOutput() {
  static LineWriter* writer = new LineWriter(STDOUT_FILENO);
  return *writer;
}
LineWriter& standardError() {
  static LineWriter* writer = new LineWriter(STDERR_FILENO);
  return *writer;
}

}  // namespace

void writeDiagnosticLine(std::string_view line) {
  {
    // Held while the line is added, so the capture cannot finish its destruction in between. The
    // order is this mutex first, then the capture's own.
    std::lock_guard guard(sinkMutex());
    if (activeCapture) {
      std::lock_guard inner(activeCapture->mutex_);
      activeCapture->lines_.emplace_back(line);
      return;
    }
  }
  standardOutput().write(line);
}

void writeStatusLine(std::string_view line) { standardError().write(line); }

// Both streams share one deadline: if standard output takes 0.4 of 0.5 seconds, standard error
// gets 0.1. With nothing left, its state is still checked once.
bool flushOutput(double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const bool output = standardOutput().flush(seconds);
  const double left =
      std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
  const bool error = standardError().flush(std::max(0.0, left));
  return output && error;
}

DiagnosticCapture::DiagnosticCapture() {
  std::lock_guard guard(sinkMutex());
  activeCapture = this;
}

DiagnosticCapture::~DiagnosticCapture() {
  std::lock_guard guard(sinkMutex());
  // A capture that a later one has replaced must not switch the later one off.
  if (activeCapture == this) activeCapture = nullptr;
}

std::vector<std::string> DiagnosticCapture::lines() const {
  std::lock_guard guard(mutex_);
  return lines_;
}

// Works on the copy from lines(). The tag "VORNE_OUTPUT" matches "VORNE_OUTPUT dropped=3" but not
// "VORNE_OUTPUTS".
std::vector<std::string> DiagnosticCapture::linesTagged(std::string_view tag) const {
  std::vector<std::string> result;
  for (auto& line : lines()) {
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
