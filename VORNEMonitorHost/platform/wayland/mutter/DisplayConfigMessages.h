// DisplayConfig's messages in and out of DisplayState: the GetCurrentState reply read, and
// the arguments of ApplyMonitorsConfig written.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/wayland/mutter/DisplayState.h"

struct sd_bus_message;

namespace vorne::wayland::mutter {

// Reads a reply of signature (ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}).
bool readDisplayState(sd_bus_message* reply, DisplayState* state);

// Appends (u serial, u method, a(iiduba(ssa{sv})) layout, a{sv} {}) to a method call.
bool appendMonitorsConfig(sd_bus_message* call, uint32_t serial, uint32_t method,
                          const std::vector<LogicalMonitorConfig>& layout);

inline constexpr uint32_t kApplyTemporarily = 1;

}  // namespace vorne::wayland::mutter
