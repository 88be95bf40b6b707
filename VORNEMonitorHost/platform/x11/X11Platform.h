// The X11 backend: the window list, applications from /proc, RandR monitors and capture
// streams on one shared X connection. No X header leaks from here.
//
// The connection opens at creation and, when it cannot be opened or breaks, again at the
// next call at most once a second; meanwhile permission reads as not granted and content
// fetches fail with a user-facing error.
#pragma once

#include <string>

#include "platform/Platform.h"

namespace vorne::x11 {

// `displayName` empty: $DISPLAY.
Platform makeX11Platform(const std::string& displayName = {});

}  // namespace vorne::x11
