// Socket::Buffer driven by arbitrary operations on arbitrary bytes,
// checked against a plain string holding the same data oldest first.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "diag.h"
#include "socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Util::DebugLevel::printDebugLevel = DIAG_FAIL;  // many short lines would warn
  Socket::Buffer b;
  std::string model;
  size_t at = 0;
  while (at + 3 <= size) {
    uint8_t op = data[at] % 6;
    unsigned int len = (unsigned int)(data[at + 1] | (data[at + 2] << 8));
    at += 3;
    switch (op) {
      case 0:
      case 1: {  // append or prepend the next len bytes (as many as there are)
        size_t n = len < size - at ? len : size - at;
        const char* p = reinterpret_cast<const char*>(data + at);
        if (op == 0) {
          b.append(p, (unsigned int)n);
          model.append(p, n);
        } else {
          b.prepend(p, (unsigned int)n);
          model.insert(0, p, n);
        }
        at += n;
        break;
      }
      case 2: {
        std::string got = b.remove(len);
        if (len > model.size() || (model.empty() && len == 0)) {
          if (!got.empty()) abort();
        } else {
          if (got != model.substr(0, len)) abort();
          model.erase(0, len);
        }
        break;
      }
      case 3: {
        std::string got = b.copy(len);
        if (len <= model.size() && !model.empty() && got != model.substr(0, len)) abort();
        if ((len > model.size() || model.empty()) && !got.empty()) abort();
        break;
      }
      case 4:
        if (b.available(len) != (!model.empty() && len <= model.size())) abort();
        if (b.bytes(len) != (len < model.size() ? len : model.size())) abort();
        break;
      case 5: {  // consume from the oldest part in place, as packet readers do
        std::string& part = b.get();
        if (model.compare(0, part.size(), part) != 0) abort();
        size_t n = len < part.size() ? len : part.size();
        part.erase(0, n);
        model.erase(0, n);
        break;
      }
    }
  }
  if (b.remove(b.bytes(0xFFFFFFFFu)) != model) abort();
  return 0;
}
