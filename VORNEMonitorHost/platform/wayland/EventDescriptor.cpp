/*
 * Gathers the descriptors in one epoll instance, which itself polls readable while one has input.
 */
#include "platform/wayland/EventDescriptor.h"

#include <sys/epoll.h>

namespace vorne::wayland {

FileDescriptor watchForInput(std::initializer_list<int> fds) {
  FileDescriptor epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (epoll.get() < 0) return {};
  for (const int fd : fds) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    // One refused descriptor fails the whole set.
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) return {};
  }
  return epoll;
}

}  // namespace vorne::wayland
