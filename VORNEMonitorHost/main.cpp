#include <malloc.h>
#include <sys/prctl.h>

#include "app/ProcessEntry.h"

int main(int argc, char** argv) {
  // Picture-sized blocks come and go with every session; a fixed threshold keeps them in
  // mappings that are returned when freed instead of heaps that stay resident.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // x264 asks for huge pages for its frame pools; a 2 MB page that is mostly unused stays
  // resident all the same (15 MB of a 1080p host), for no measurable CPU gain. Inherited by
  // the helper process.
  prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  return vorne::runProcess(argc, argv);
}
