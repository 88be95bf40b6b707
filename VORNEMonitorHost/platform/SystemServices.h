// Process-wide services: screen-recording permission, the activity token that keeps the
// system from throttling the host while it serves, the computer's name and the settings
// page for the permission.
//
// Thread: any, unless a method says otherwise.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorne {

// Held while the activity lasts; destroying it ends the activity.
class ActivityToken {
 public:
  virtual ~ActivityToken() = default;
};

class SystemServices {
 public:
  virtual ~SystemServices() = default;

  // True when capture is possible now; never asks the user.
  virtual bool preflightScreenCaptureAccess() = 0;
  // May ask the user; the answer is the state after asking.
  virtual bool requestScreenCaptureAccess() = 0;
  // While access is missing: the user-facing reason when no permission would help (there
  // is no display to capture from), nothing when it is a matter of permission.
  virtual std::optional<std::string> captureUnavailableReason() { return std::nullopt; }
  virtual std::unique_ptr<ActivityToken> beginActivity(const std::string& reason) = 0;
  // The computer's user-visible name (the service name the host advertises).
  virtual std::string localizedHostName() = 0;
  // Opens the desktop's settings for screen recording; false when nothing could be opened.
  virtual bool openScreenRecordingSettings() = 0;
};

// The Linux parts every backend shares.
//
// An activity token that lowers the timer slack to 1 ns while at least one token lives,
// so timers fire on time. Linux keeps the slack per thread: the first token lowers it for
// the thread that begins it and the threads that thread starts afterwards (they inherit
// it); the last token restores the saved value on the thread that ends it.
std::unique_ptr<ActivityToken> beginTimerSlackActivity();

// Starts the desktop's privacy settings (GNOME or KDE) without waiting; false when no
// settings program is installed.
bool openDesktopPrivacySettings();

struct SettingsProgram {
  std::string executable;  // absolute path
  std::vector<std::string> arguments;
};
// Starts the first of `programs` that is installed, without waiting; it is reaped when it
// ends. Its process id, or nothing when none could be started.
std::optional<int> startSettingsProgram(const std::vector<SettingsProgram>& programs);

// The computer's name as Linux users set it: PRETTY_HOSTNAME from `machineInfoPath`, else
// the host name, else "VORNE Mac".
std::string readLocalizedHostName(const std::string& machineInfoPath = "/etc/machine-info");
// The same rule for a given machine-info text and host name (empty: none).
std::string localizedHostNameFrom(const std::string& machineInfo, const std::string& hostName);

}  // namespace vorne
