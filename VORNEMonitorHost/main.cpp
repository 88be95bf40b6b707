#include "app/ProcessEntry.h"

int main(int argc, char** argv) { return vorne::runProcess(argc, argv); }
