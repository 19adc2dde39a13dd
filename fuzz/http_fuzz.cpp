// HTTP request heads from the network. The first byte chooses where the
// input is split, so that the parser also meets lines cut between feeds.
#include <stddef.h>
#include <stdint.h>

#include "http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t cut = size > 1 ? data[0] % size : 0;
  HTTP::Parser p;
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t len = size - 1;
  if (cut > len) cut = len;
  if (p.feed(text, cut) == HTTP::Incomplete) p.feed(text + cut, len - cut);
  if (p.status() == HTTP::Complete) {
    std::string v;
    p.request().getParam("start", v);
    p.request().getHeader("host");
    p.request().path();
  }
  return 0;
}
