/*
 * Hands out large anonymous mappings aligned to a huge page and recycles them through a small
 * table. takeRegion searches that table first and maps afresh only when nothing fits; keepRegion
 * puts a mapping back. One mutex guards the table and its count.
 */
#include <pthread.h>
#include <stdint.h>
#include <sys/mman.h>

#include "mapping_internal.h"

namespace {
// One for each large tree that is usually alive at once, per kind.
constexpr size_t keptMax = 8;
struct Kept {
  void* at;
  size_t len;
};
pthread_mutex_t keptLock = PTHREAD_MUTEX_INITIALIZER;
Kept kept[keptMax];
size_t keptCount = 0;
}  // namespace

void* Mapping::mapAligned(size_t len, bool noReserve) {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | (noReserve ? MAP_NORESERVE : 0);
  void* m = mmap(nullptr, len + hugePage, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  char* from = static_cast<char*>(m);
  // With 2 MiB huge pages, a len of 4 MiB and from at 3 MiB, at becomes 4 MiB; 1 MiB is then
  // unmapped in front and 1 MiB behind.
  char* at = reinterpret_cast<char*>(((uintptr_t)from + hugePage - 1) & ~(uintptr_t)(hugePage - 1));
  if (at > from) munmap(from, (size_t)(at - from));
  if (at + len < from + len + hugePage) munmap(at + len, (size_t)(from + hugePage - at));
#ifdef MADV_HUGEPAGE
  madvise(at, len, MADV_HUGEPAGE);  // a hint: without it the pages are small
#endif
  return at;
}

void* Mapping::takeRegion(size_t want, size_t most, size_t& got) {
  void* best = nullptr;
  pthread_mutex_lock(&keptLock);
  size_t pick = keptCount;
  for (size_t k = 0; k < keptCount; ++k) {
    size_t len = kept[k].len;
    // The smallest fit wins, which leaves longer regions for longer requests.
    if (len >= want && len <= most && (pick == keptCount || len < kept[pick].len)) pick = k;
  }
  if (pick < keptCount) {
    best = kept[pick].at;
    got = kept[pick].len;
    kept[pick] = kept[--keptCount];
  }
  pthread_mutex_unlock(&keptLock);
  if (best) return best;
  best = mapAligned(want, true);
  if (best) got = want;
  return best;
}

void Mapping::keepRegion(void* at, size_t len) {
#ifdef MADV_FREE
  if (madvise(at, len, MADV_FREE) != 0) {
    munmap(at, len);
    return;
  }
#else
  munmap(at, len);
  return;
#endif
  Kept out{nullptr, 0};
  pthread_mutex_lock(&keptLock);
  if (keptCount == keptMax) {
    out = kept[0];
    for (size_t k = 1; k < keptCount; ++k) kept[k - 1] = kept[k];
    --keptCount;
  }
  kept[keptCount++] = Kept{at, len};
  pthread_mutex_unlock(&keptLock);
  // Done after unlocking, so that other threads don't wait on the system call.
  if (out.at) munmap(out.at, out.len);
}
