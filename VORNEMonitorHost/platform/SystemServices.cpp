#include "platform/SystemServices.h"

#include <unistd.h>

#include <climits>
#include <fstream>

namespace vorne {
namespace {

// machine-info is a shell-style assignment file; values may be quoted.
std::string unquoted(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

}  // namespace

std::string readLocalizedHostName(const std::string& machineInfoPath) {
  std::ifstream file(machineInfoPath);
  std::string line;
  while (std::getline(file, line)) {
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    if (line.rfind(kKey, 0) != 0) continue;
    const std::string name = unquoted(line.substr(kKey.size()));
    if (!name.empty()) return name;
  }
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  return "VORNE Mac";
}

}  // namespace vorne

#include <sys/prctl.h>

#include <mutex>

#include "platform/ChildProcess.h"

namespace vorne {
namespace {

std::mutex gSlackMutex;
int gSlackTokens = 0;
long gSavedSlack = 0;

class TimerSlackToken final : public ActivityToken {
 public:
  TimerSlackToken() {
    std::lock_guard lock(gSlackMutex);
    if (gSlackTokens++ == 0) {
      gSavedSlack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
      prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    }
  }
  ~TimerSlackToken() override {
    std::lock_guard lock(gSlackMutex);
    if (--gSlackTokens == 0 && gSavedSlack > 0) {
      prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(gSavedSlack), 0, 0, 0);
    }
  }
};

}  // namespace

std::unique_ptr<ActivityToken> beginTimerSlackActivity() {
  return std::make_unique<TimerSlackToken>();
}

bool openDesktopPrivacySettings() {
  const std::pair<const char*, std::vector<std::string>> candidates[] = {
      {"/usr/bin/gnome-control-center", {"privacy"}},
      {"/usr/bin/systemsettings", {}},
  };
  for (const auto& [path, arguments] : candidates) {
    if (access(path, X_OK) != 0) continue;
    ChildProcessOptions options;
    options.executable = path;
    options.arguments = arguments;
    if (ChildProcess::spawn(options)) return true;
  }
  return false;
}

}  // namespace vorne
