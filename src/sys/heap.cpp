#include "sys/heap.h"

#include <malloc.h>

namespace vyk {

void retain_freed_heap() {
    // Without this, each transcript line's parse grows the heap top past the trim threshold and
    // every free shrinks it again: one brk pair and a page-fault storm per large line.
    constexpr int kRetain = 32 << 20;
    (void)::mallopt(M_MMAP_THRESHOLD, kRetain);
    (void)::mallopt(M_TRIM_THRESHOLD, kRetain);
}

}  // namespace vyk
