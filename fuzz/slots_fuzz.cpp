// Random bytes as the first page of a client-slot series, walked by a
// server that has abandoned its pages (so that no id in the bytes is ever
// signalled), and as statistics and user-connection records.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "diag.h"
#include "slots.h"

namespace {

struct Series {
  std::string name;
  std::unique_ptr<IPC::sharedServer> server;
  IPC::sharedPage first;
  Series(const std::string& n, int len, bool counter) : name(n) {
    server.reset(new IPC::sharedServer(name, len, counter));
    server->abandon();
    first.init(name + "A", 0, false, false);
  }
};

unsigned long sink = 0;

void readSlot(char* data, unsigned long len, unsigned int index) {
  for (unsigned long i = 0; i < len; ++i) sink += (unsigned char)data[i];
  sink += index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Util::DebugLevel::printDebugLevel = 0;
  static const std::string base = "slotsfuzz_" + std::to_string(getpid());
  static Series counter(base + "c", 20, true);
  static Series plain(base + "p", 8, false);
  if (!size) return 0;
  Series& s = (data[0] & 1) ? plain : counter;
  if (!s.first) return 0;
  memset(s.first.mapped, 0, (size_t)s.first.len);
  const size_t n = size - 1 < s.first.len ? size - 1 : (size_t)s.first.len;
  memcpy(s.first.mapped, data + 1, n);
  for (int pass = 0; pass < 3; ++pass) s.server->parseEach(&readSlot, &readSlot);
  for (unsigned int i = 0; i < 40; ++i) {
    if (char* p = s.server->getIndex(i)) sink += (unsigned char)p[0];
    sink += s.server->isInUse(i);
  }

  // Exactly sized copies, so that any read past a record is caught.
  std::unique_ptr<char[]> stat(new char[177]());
  memcpy(stat.get(), data, size < 177 ? size : 177);
  IPC::statExchange st(stat.get());
  sink += st.streamName().size() + st.connector().size() + st.host().size();
  // Summed as unsigned: the fields are whatever the bytes say, and a signed
  // sum of them may overflow.
  for (unsigned long v :
       {(unsigned long)st.now(), (unsigned long)st.time(), (unsigned long)st.crc(),
        (unsigned long)st.getSync(), (unsigned long)st.getPID()}) {
    sink += v;
  }
  std::unique_ptr<char[]> user(new char[60]());
  memcpy(user.get(), data, size < 60 ? size : 60);
  IPC::userConnection u(user.get());
  for (unsigned long e = 0; e < 12; ++e) sink += u.getTrackId(e) + u.getKeynum(e);
  return 0;
}
