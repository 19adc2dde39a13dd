// Large anonymous mappings that the library's decoders share: aligned to a
// huge page and asked to be backed by huge ones, and kept for reuse once
// let go of. Not installed.
#ifndef VORN_MAPPING_INTERNAL_H
#define VORN_MAPPING_INTERNAL_H
#include <stddef.h>

namespace Mapping {
constexpr size_t hugePage = (size_t)2 << 20;

// A fresh mapping of len bytes (a multiple of hugePage), aligned to
// hugePage and marked for huge pages; null when none can be had.
// noReserve maps it without swap accounting (for room mostly never
// touched).
void* mapAligned(size_t len, bool noReserve);

// A mapping of at least want bytes (a multiple of hugePage) and at most
// most, its length in got: one kept by keepRegion when one fits, else a
// fresh one reserved without swap accounting. Null when none can be had.
void* takeRegion(size_t want, size_t most, size_t& got);

// Lets go of a mapping from takeRegion. A tree of tens of megabytes writes
// hundreds of megabytes, and memory the kernel has to find, clear and
// later unmap costs several times what writing it does, so a few are kept
// (the oldest unmapped when there are more), marked MADV_FREE: the kernel
// takes their pages back when memory runs short and leaves them in place
// (no fault on the next write) otherwise. Any thread may call both.
void keepRegion(void* at, size_t len);
}  // namespace Mapping

#endif
