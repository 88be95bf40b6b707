// Standard output shared by the window and the network thread: each thread writes through
// its own LineOutput, and every line reaches stdout whole, flushed at once (tests and
// scripts read these lines while the viewer runs).
#pragma once

#include <ostream>
#include <sstream>

namespace vorne::view {

class LineOutput : public std::ostream {
 public:
  LineOutput();

 private:
  class Buffer : public std::stringbuf {
   protected:
    int sync() override;
  };
  Buffer buffer_;
};

}  // namespace vorne::view
