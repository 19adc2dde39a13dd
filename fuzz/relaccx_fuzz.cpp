// Random blocks of a known size, read as structured record pages.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "diag.h"
#include "relaccx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Util::DebugLevel::printDebugLevel = 0;
  // A copy of exactly the input's size, writable like a page, so that any
  // access past the end is caught.
  std::unique_ptr<char[]> block(new char[size ? size : 1]);
  memcpy(block.get(), data, size);
  Util::RelAccX rax(block.get(), false, size);
  std::string text = rax.toPrettyString();
  for (const auto& field : rax.getFields()) {
    rax.getInt(field.first, rax.getDeleted());
    rax.getSize(field.first, rax.getDeleted());
    rax.setInt(field.first, 0x0123456789ABCDEFull, 1);
    rax.setString(field.first, "fuzz", 1);
  }
  return 0;
}
