#include "platform/ChildProcess.h"

// Placeholder until the implementation lands; every spawn fails.

namespace vorne {

std::unique_ptr<ChildProcess> ChildProcess::spawn(const ChildProcessOptions&, std::string* error) {
  if (error) *error = "child processes are not implemented yet";
  return nullptr;
}
ChildProcess::~ChildProcess() = default;
void ChildProcess::closeStandardInput() {}
void ChildProcess::closeStandardOutput() {}
bool ChildProcess::sendSignal(int) { return false; }
std::optional<int> ChildProcess::tryWait() { return status_; }
int ChildProcess::wait() { return status_.value_or(0); }

}  // namespace vorne
