// Socket::Buffer driven by arbitrary operations on arbitrary bytes,
// checked against a plain byte string holding the same data oldest first.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "diag.h"
#include "socket.h"

namespace {

// The expected contents, oldest first. Taking from the front only moves a
// start offset and putting back uses room kept before it, so the model
// stays linear on inputs of hundreds of thousands of one-byte parts.
struct Model {
  std::string bytes;
  size_t head = 0;
  size_t size() const { return bytes.size() - head; }
  const char* data() const { return bytes.data() + head; }
  // p may be null when n is 0 (an empty vector's data), which memcmp must
  // never be given.
  bool startsWith(const char* p, size_t n) const {
    return n <= size() && (n == 0 || memcmp(data(), p, n) == 0);
  }
  void drop(size_t n) {
    head += n;
    if (head > 4096 && head > bytes.size() / 2) {
      bytes.erase(0, head);
      head = 0;
    }
  }
  void putFront(const char* p, size_t n) {
    if (head < n) {
      size_t room = n + size();
      bytes.insert(0, room + n - head, '\0');
      head += room + n - head;
    }
    head -= n;
    memcpy(&bytes[head], p, n);
  }
  void putBack(const char* p, size_t n) { bytes.append(p, n); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Util::DebugLevel::printDebugLevel = DIAG_FAIL;  // many short lines would warn
  Socket::Buffer b;
  Model model;
  std::vector<char> area;
  size_t at = 0;
  while (at + 3 <= size) {
    uint8_t op = data[at] % 7;
    unsigned int len = (unsigned int)(data[at + 1] | (data[at + 2] << 8));
    at += 3;
    switch (op) {
      case 0:
      case 1: {  // append or prepend the next len bytes (as many as there are)
        size_t n = len < size - at ? len : size - at;
        const char* p = reinterpret_cast<const char*>(data + at);
        if (op == 0) {
          b.append(p, (unsigned int)n);
          model.putBack(p, n);
        } else {
          b.prepend(p, (unsigned int)n);
          model.putFront(p, n);
        }
        at += n;
        break;
      }
      case 2: {
        std::string got = b.remove(len);
        if (len > model.size() || (model.size() == 0 && len == 0)) {
          if (!got.empty()) abort();
        } else {
          if (got.size() != len || !model.startsWith(got.data(), len)) abort();
          model.drop(len);
        }
        break;
      }
      case 3: {
        std::string got = b.copy(len);
        bool enough = len <= model.size() && model.size() != 0;
        if (enough && (got.size() != len || !model.startsWith(got.data(), len))) abort();
        if (!enough && !got.empty()) abort();
        break;
      }
      case 4:
        if (b.available(len) != (model.size() != 0 && len <= model.size())) abort();
        if (b.bytes(len) != (len < model.size() ? len : model.size())) abort();
        break;
      case 5: {  // consume from the oldest part in place, as packet readers do
        std::string& part = b.get();
        if (!model.startsWith(part.data(), part.size())) abort();
        size_t n = len < part.size() ? len : part.size();
        part.erase(0, n);
        model.drop(n);
        break;
      }
      case 6: {  // take straight into memory
        area.resize(len);
        unsigned int n = b.take(area.data(), len);
        size_t expect = len < model.size() ? len : model.size();
        if (n != expect || !model.startsWith(area.data(), n)) abort();
        model.drop(n);
        break;
      }
    }
  }
  std::string rest = b.remove(b.bytes(0xFFFFFFFFu));
  if (rest.size() != model.size() || !model.startsWith(rest.data(), rest.size())) abort();
  return 0;
}
