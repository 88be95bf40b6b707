/*
 * Works out the computer's display name, keeps the timer slack lowered while activity tokens live,
 * and launches a settings program. readLocalizedHostName() gathers the two inputs and leaves the
 * choice between them to localizedHostNameFrom(), which works on its arguments alone. The tokens
 * share one count and one saved slack value behind a mutex.
 */
#include "platform/SystemServices.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

namespace vorne {
namespace {

// A value of a shell-style assignment file: unquoted, or in single or double quotes
// (with backslash escapes inside double quotes).
std::string unquote(const std::string& raw) {
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'')
    return raw.substr(1, raw.size() - 2);
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
      // Skips the backslash and keeps the next character, unless that one is the closing quote:
      // "a\"b" gives a"b, while a single backslash right before the closing quote stays in the
      // value.
      if (raw[i] == '\\' && i + 2 < raw.size()) ++i;
      out += raw[i];
    }
    return out;
  }
  return raw;
}

std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

std::string localizedHostNameFrom(const std::string& machineInfo, const std::string& hostName) {
  std::istringstream lines(machineInfo);
  std::string line, pretty;
  while (std::getline(lines, line)) {
    line = trim(line);
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    // A later assignment replaces an earlier one, so an empty last one falls back to the host
    // name.
    if (line.compare(0, kKey.size(), kKey) == 0)
      pretty = trim(unquote(trim(line.substr(kKey.size()))));
  }
  if (!pretty.empty()) return pretty;
  if (!hostName.empty()) return hostName;
  return "VORNE Mac";
}

std::string readLocalizedHostName(const std::string& machineInfoPath) {
  std::string machineInfo;
  if (std::ifstream file(machineInfoPath); file) {
    std::ostringstream text;
    text << file.rdbuf();
    machineInfo = text.str();
  }
  // The zeroed spare byte keeps the name terminated even if gethostname() cuts it off.
  char host[HOST_NAME_MAX + 1] = {};
  std::string hostName;
  if (gethostname(host, sizeof host - 1) == 0) hostName = host;
  return localizedHostNameFrom(machineInfo, hostName);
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
    // Only the first token saves the slack; a second one could read back the lowered 1 ns and lose
    // the original.
    if (gSlackTokens++ == 0) {
      gSavedSlack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
      prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    }
  }
  ~TimerSlackToken() override {
    std::lock_guard lock(gSlackMutex);
    // A failed read saved -1, which must not be written back as a huge unsigned value.
    if (--gSlackTokens == 0 && gSavedSlack > 0) {
      prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(gSavedSlack), 0, 0, 0);
    }
  }
};

}  // namespace

std::unique_ptr<ActivityToken> beginTimerSlackActivity() {
  return std::make_unique<TimerSlackToken>();
}

std::optional<int> startSettingsProgram(const std::vector<SettingsProgram>& programs) {
  for (const auto& program : programs) {
    // A program that is missing or fails to spawn passes the turn to the next one.
    if (access(program.executable.c_str(), X_OK) != 0) continue;
    ChildProcessOptions options;
    options.executable = program.executable;
    options.arguments = program.arguments;
    // Reaped when it ends: every click of the button starts one.
    if (auto pid = ChildProcess::spawnDetached(options)) return int(*pid);
  }
  return std::nullopt;
}

bool openDesktopPrivacySettings() {
  return startSettingsProgram(
             {{"/usr/bin/gnome-control-center", {"privacy"}}, {"/usr/bin/systemsettings", {}}})
      .has_value();
}

}  // namespace vorne
