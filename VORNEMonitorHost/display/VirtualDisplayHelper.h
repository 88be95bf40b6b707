// The helper role of the executable ("--virtual-display-helper"): holds the clean-feed
// display for the host that started it.
//
// Creates the display, writes its id (or the failure text) and a line feed to standard
// output, then holds the display until standard input reaches end of file, the parent
// dies (PR_SET_PDEATHSIG → SIGTERM), or SIGTERM, SIGINT or SIGHUP arrives; then removes
// the display. Diagnostics go to standard error: standard output carries only the line.
#pragma once

namespace vorne {

// The process's exit status: 0 after an orderly end, 1 after a failure.
int runVirtualDisplayHelper();

}  // namespace vorne
