// One descriptor that is readable whenever one of several is: what a VirtualOutput gives
// the helper to poll beside its own.
#pragma once

#include <initializer_list>

#include "platform/FileDescriptor.h"

namespace vorne::wayland {

// An epoll descriptor watching `fds` for input; none (get() < 0) when one cannot be added.
FileDescriptor watchForInput(std::initializer_list<int> fds);

}  // namespace vorne::wayland
