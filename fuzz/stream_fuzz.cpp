// The stream configuration reader over arbitrary page bytes. The first byte
// gives the length (up to 31) of the stream name that follows; the rest is
// the content of the configuration page, which is exactly that long.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "diag.h"
#include "shm.h"
#include "stream.h"

namespace {
void removeLock() {
  IPC::semaphore lock("/VrnConfLock", O_RDWR, 0, 0, true);
  if (lock) lock.unlink();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool registered = atexit(&removeLock) == 0;
  (void)registered;
  Util::DebugLevel::printDebugLevel = 0;  // messages are expected here
  if (size == 0) return 0;
  size_t nameLen = data[0] & 31;
  if (nameLen > size - 1) nameLen = size - 1;
  std::string name(reinterpret_cast<const char*>(data) + 1, nameLen);
  const uint8_t* content = data + 1 + nameLen;
  size_t contentLen = size - 1 - nameLen;
  if (contentLen == 0 || contentLen > 4194304) return 0;
  IPC::sharedPage page("VrnConf", (unsigned int)contentLen, true);
  if (!page) return 0;
  memcpy(page.mapped, content, contentLen);
  JSON::Value conf = Util::getStreamConfig(name);
  (void)conf.toString();
  return 0;
}
