// Stream metadata read from an arbitrary header packet, then written,
// printed, indexed into and read back.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "diag.h"
#include "qxsc.h"
#include "qxscmeta.h"

namespace {
std::string written(QXSC::Meta& m) {
  std::string out(m.getSendLen(false, {}) + 8, '\x55');
  m.writeTo(&out[0]);
  // getSendLen is exact: the writer stops where it said it would.
  if (out.compare(out.size() - 8, 8, std::string(8, '\x55'))) abort();
  out.resize(out.size() - 8);
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Util::DebugLevel::printDebugLevel = 0;  // messages are expected here
  // An exactly sized copy, so that a read past the end is caught.
  std::vector<char> bytes(data, data + size);
  QXSC::Packet p(bytes.empty() ? nullptr : bytes.data(), (unsigned int)size, true);
  QXSC::Meta m(p);
  const std::string first = written(m);
  // What the writer made reads back as the same header.
  QXSC::Packet again(first.data(), (unsigned int)first.size(), true);
  QXSC::Meta back(again);
  if (written(back) != first) abort();

  std::ostringstream text;
  m.toPrettyString(text, 0, 7);
  (void)m.toJSON();
  // Hostile lists (key numbers, parts counts) must not lead the index code
  // outside them.
  for (auto& it : m.tracks) {
    QXSC::Track& t = it.second;
    for (QXSC::Fragment& f : t.fragments) {
      for (QXSC::PartIter pi(t, f); pi; ++pi) (void)pi->getSize();
    }
    (void)t.timeToKeynum(1000);
    (void)t.timeToFragnum(1000);
    (void)t.biggestFragment();
    (void)t.secsSinceFirstFragmentInsert();
    t.finalize();
    // In unsigned arithmetic: a hostile lastms may sit at the top of the range.
    t.update((long long)(t.lastms + 40), 0, 10, 0, true, 50, 1000);
    t.update((long long)(t.lastms + 40), 0, 10, 0, false, 50, 1000);
    t.removeFirstKey();
    (void)written(m);
  }
  return 0;
}
