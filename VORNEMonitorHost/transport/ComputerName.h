// The computer's name as the host advertises it and shows it.
#pragma once

#include <string>

namespace vorne {

// PRETTY_HOSTNAME from /etc/machine-info, else the host name, else "VORNE Mac".
std::string localComputerName();
// The same rule for a given machine-info text and host name (empty: none).
std::string computerNameFrom(const std::string& machineInfo, const std::string& hostName);

}  // namespace vorne
