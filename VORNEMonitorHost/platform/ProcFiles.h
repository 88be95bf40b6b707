// Reading the small text files of /proc. A process can end between opening its file and
// reading it (the read then fails with ESRCH); that must read as "nothing known", never
// as an exception that takes the whole window scan down.
#pragma once

#include <cstddef>
#include <string>

namespace vorne {

inline constexpr std::size_t kSmallFileLimit = 1 << 20;

// The whole text of a small file (at most 1 MiB), or "" when it cannot be opened or a read
// fails part-way.
std::string readSmallFile(const std::string& path);
// The same from a descriptor opened by the caller (who closes it), at most `limit` bytes.
std::string readSmallFile(int fd, std::size_t limit);

}  // namespace vorne
