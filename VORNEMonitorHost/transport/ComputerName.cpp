/*
 * Finds a display name for this computer. localComputerName gathers the machine-info text and the
 * host name from the system, and computerNameFrom applies the order of preference to plain
 * strings, without system access.
 */
#include "transport/ComputerName.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vorne {
namespace {

// A value of an environment-style file: unquoted, or in single or double quotes (with
// backslash escapes inside double quotes).
std::string unquote(const std::string& raw) {
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'')
    return raw.substr(1, raw.size() - 2);
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
      // The bound keeps the closing quote from being taken as escaped: "A\"B" gives A"B, while in
      // "A\" the backslash stays as text.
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

std::string computerNameFrom(const std::string& machineInfo, const std::string& hostName) {
  std::istringstream lines(machineInfo);
  std::string line, pretty;
  // The last matching line wins, even when its value is empty, which then leads to the host name.
  while (std::getline(lines, line)) {
    line = trim(line);
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (line.compare(0, key.size(), key) == 0)
      pretty = trim(unquote(trim(line.substr(key.size()))));
  }
  if (!pretty.empty()) return pretty;
  if (!hostName.empty()) return hostName;
  return "VORNE Mac";
}

std::string localComputerName() {
  std::string machineInfo;
  if (std::ifstream file("/etc/machine-info"); file) {
    std::ostringstream text;
    text << file.rdbuf();
    machineInfo = text.str();
  }
  char host[256] = {};
  std::string hostName;
  // The last byte of the zeroed array is held back, so the name is terminated even if gethostname
  // truncates it.
  if (gethostname(host, sizeof host - 1) == 0) hostName = host;
  return computerNameFrom(machineInfo, hostName);
}

}  // namespace vorne
