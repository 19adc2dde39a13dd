// A container file from outside, read for a viewer and made into FLV: the
// metadata's tracks and keys and the packets decide what the output reads
// and writes. The first byte picks the start (none, a time, live edge).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "diag.h"
#include "output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Util::DebugLevel::printDebugLevel = 0;
  int fd = memfd_create("output_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data + 1, size - 1) != (ssize_t)(size - 1)) {
    close(fd);
    return 0;
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  Output::Source src;
  std::string error;
  if (src.open(path) && src.choose({}, error)) {
    src.start(data[0] < 128 ? -1 : (int64_t)data[0] * 50);
    size_t total = 0;
    Output::writeFLV(src, [&total](const char*, size_t n) {
      total += n;
      return total < (64u << 20);  // a runaway output is a finding too
    });
  }
  close(fd);
  return 0;
}
