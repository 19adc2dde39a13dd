// QXMI decoding of arbitrary bytes, as a packet reader walks them: values
// one after another until the buffer ends, each re-encoded, copied and
// taken apart (a child moved out, replaced and added to the copy), so that
// parts of decoded trees live on and go apart from their tree; then the
// same bytes as the body of a "QXP2" packet.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "diag.h"
#include "json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Util::DebugLevel::printDebugLevel = DIAG_NONE;  // unknown markers are common here
  unsigned int len = (unsigned int)size;
  unsigned int i = 0;
  while (i < len) {
    unsigned int before = i;
    JSON::Value v;
    JSON::fromQXMI(data, len, i, v);
    if (i > len) abort();
    if (v.packedSize() != v.toPacked().size()) abort();
    JSON::Value copy(v);
    if (copy != v) abort();
    JSON::Iter it(v);
    if (it) {
      JSON::Value taken = std::move(*it);
      *it = std::string(40, 'x');
      copy.append(std::move(taken));
      if (copy.packedSize() != copy.toPacked().size()) abort();
      if (JSON::fromQXMI(v.toPacked()).packedSize() != v.packedSize()) abort();
    }
    if (i == before) break;  // a value cut short by the end
  }
  i = 0;
  JSON::Value p = JSON::fromQXMI2(data, len, i);
  if (i > len) abort();
  p.toPacked();
  return 0;
}
