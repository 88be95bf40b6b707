// What tests read about other processes from /proc: a process's arguments, parent and state,
// and the living children of one.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ProcFiles.h"

namespace vorne::testing {

// The argument vector of a process, empty when it is gone.
inline std::vector<std::string> processArguments(pid_t pid) {
  const std::string text = readSmallFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\0', start);
    arguments.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return arguments;
}

// The state letter and parent of a process from its stat line; false when it is gone.
inline bool processStateAndParent(pid_t pid, char* state, pid_t* parent) {
  // A process may end while its file is read; that reads as gone rather than throwing.
  const std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces and parentheses; the fields after it do not.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  int p = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", state, &p) != 2) return false;
  *parent = p;
  return true;
}

inline pid_t parentOf(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  return processStateAndParent(pid, &state, &parent) ? parent : 0;
}

// True once the process has ended and been reaped (or is a zombie).
inline bool processGone(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  return !processStateAndParent(pid, &state, &parent) || state == 'Z';
}

// Every process whose parent is `parent`, in /proc's order.
inline std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (parentOf(pid) == parent) found.push_back(pid);
  }
  return found;
}

// The children of `parent` that have not ended (zombies left out).
inline std::vector<pid_t> livingChildrenOf(pid_t parent) {
  std::vector<pid_t> found;
  for (const pid_t pid : childrenOf(parent)) {
    char state = 0;
    pid_t p = 0;
    if (processStateAndParent(pid, &state, &p) && p == parent && state != 'Z') found.push_back(pid);
  }
  return found;
}

}  // namespace vorne::testing
