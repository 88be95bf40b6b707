// Which output the helper made in which sway instance. Sway cannot remove an output it
// made, so the next helper reuses it; the record names the instance (its socket and its
// process, pid with start time) so that a restarted sway's output of the same name, maybe
// the user's own, is never taken for ours.
//
// The records are pure values with a text form; RememberedOutputFile keeps them in a file
// of mode 0600 inside a directory of mode 0700.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorne::wayland::sway {

struct SwayInstance {
  std::string socketPath;
  int64_t pid = 0;
  uint64_t startTime = 0;  // clock ticks after boot, /proc/PID/stat field 22
  bool operator==(const SwayInstance&) const = default;
};

struct RememberedOutput {
  SwayInstance instance;
  std::string outputName;
  bool operator==(const RememberedOutput&) const = default;
};

// Other sway instances' records are kept (nested or parallel sessions share the file),
// the newest first, at most this many.
inline constexpr std::size_t kMaxRememberedOutputs = 8;

// One record a line: "PID STARTTIME OUTPUT SOCKETPATH". Lines that do not read as a record
// (or name an output isPlainOutputName() refuses) are dropped.
std::vector<RememberedOutput> parseRememberedOutputs(const std::string& text);
std::string formatRememberedOutputs(const std::vector<RememberedOutput>& records);

// The output remembered for exactly this instance.
std::optional<std::string> rememberedOutputOf(const std::vector<RememberedOutput>& records,
                                              const SwayInstance& instance);
// The records with `outputName` as this instance's output, first.
std::vector<RememberedOutput> withRememberedOutput(std::vector<RememberedOutput> records,
                                                   const SwayInstance& instance,
                                                   const std::string& outputName);

// The instance behind a socket whose peer is `pid`, read from /proc; nothing when the
// process cannot be read.
std::optional<SwayInstance> swayInstanceOf(const std::string& socketPath, pid_t pid);

// The file "sway-outputs" in a state directory. The directory is made 0700 (an existing one
// must belong to this user and is set to 0700); the file is replaced atomically, 0600. An
// exclusive lock on the directory keeps two helpers from making an output each.
class RememberedOutputFile {
 public:
  // Nothing when the directory cannot be made safe; `error` says why.
  static std::optional<RememberedOutputFile> open(const std::string& directory, std::string* error);
  RememberedOutputFile(RememberedOutputFile&&) noexcept;
  RememberedOutputFile& operator=(RememberedOutputFile&&) = delete;
  ~RememberedOutputFile();  // releases the lock

  std::vector<RememberedOutput> load() const;
  bool store(const std::vector<RememberedOutput>& records, std::string* error) const;

 private:
  RememberedOutputFile(std::string directory, int lockFd);
  std::string directory_;
  int lockFd_ = -1;
};

}  // namespace vorne::wayland::sway
