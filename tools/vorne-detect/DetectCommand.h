// vorne-detect: runs one picture detector on a screenshot and prints what it found, so
// that a user (or support) can see why the host does not find a picture.
//
//   vorne-detect jianying --window-size WxH [--content-rect X,Y,W,H] FILE
//   vorne-detect premiere FILE
//   vorne-detect finalcut --window-height H FILE
//   vorne-detect visible FILE
//   vorne-detect --help | --version
//
// FILE is a PNG, or raw BGRA bytes named *.bgra with --size WxH.
#pragma once

#include <ostream>
#include <span>
#include <string>

namespace vorne::detect {

// Exit status: 0 when the detector ran (also when it found nothing), 2 for bad arguments
// or an unreadable file (with one line on `err`).
inline constexpr int kExitRan = 0;
inline constexpr int kExitUsage = 2;

// Prints exactly one line on `out`: "X Y W H" with six decimals or "none"; for `visible`,
// "true" or "false". `arguments` excludes the program name.
int runDetect(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);

}  // namespace vorne::detect
