// The compositor sessions of the test environment run as this user (scripts/env/sway.sh,
// mutter.sh); programs that join a session run as it too, as on a desktop: Xwayland shares
// images only with its own user, and the session's runtime directory is the user's.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace vorne::testing {

inline constexpr const char* kSessionUser = "vorne-session";

// An executable in `directory` that runs `program` as the session user with the caller's
// environment (its HOME the user's); `directory` must be readable by that user.
inline std::string asSessionUser(const std::filesystem::path& directory,
                                 const std::string& program) {
  const auto wrapper = directory / std::filesystem::path(program).filename();
  std::ofstream(wrapper) << "#!/bin/sh\n"
                         << "HOME=$(getent passwd " << kSessionUser << " | cut -d: -f6) exec "
                         << "setpriv --reuid=" << kSessionUser << " --regid=" << kSessionUser
                         << " --clear-groups " << program << " \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms(0755));
  return wrapper;
}

}  // namespace vorne::testing
