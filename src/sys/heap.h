#pragma once
// Tuning of the allocator for a short process that allocates and frees large buffers in a loop.

namespace vyk {

// Keeps memory freed below 32 MiB in the heap instead of handing it back to the system, so that
// the next large buffer is not faulted in afresh. Peak memory is unchanged. For the whole process.
void retain_freed_heap();

}  // namespace vyk
