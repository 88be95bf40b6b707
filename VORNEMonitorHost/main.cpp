#include <malloc.h>

#include "app/ProcessEntry.h"

int main(int argc, char** argv) {
  // Picture-sized blocks come and go with every session; a fixed threshold keeps them in
  // mappings that are returned when freed instead of heaps that stay resident.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  return vorne::runProcess(argc, argv);
}
