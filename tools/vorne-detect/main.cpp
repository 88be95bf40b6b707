/*
 * Hands the arguments after the program name to runDetect and returns its exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tools/vorne-detect/DetectCommand.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return vorne::detect::runDetect(arguments, std::cout, std::cerr);
}
