// A packet taken from arbitrary bytes, then every accessor; and the same
// bytes read as packets from a connection (some already buffered, the rest
// waiting in the socket, then end of stream), which must hand out every
// byte once, in order, as packets or as what is left buffered.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bit.h"
#include "diag.h"
#include "qxsc.h"
#include "socket.h"

namespace {
void use(const QXSC::Packet& p) {
  (void)(bool)p;
  (void)p.getVersion();
  (void)p.getDataLen();
  (void)p.getPayloadLen();
  (void)p.getTime();
  (void)p.getTrackId();
  char* out;
  unsigned int len;
  p.getString("data", out, len);
  std::string s;
  p.getString("datatype", s);
  int i;
  p.getInt("offset", i);
  bool flag;
  p.getFlag("keyframe", flag);
  (void)p.hasMember("bpos");
  (void)p.getScan().toPrettyString(0);
  (void)p.toJSON();
  (void)p.toSummary();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Util::DebugLevel::printDebugLevel = 0;  // messages are expected here
  std::vector<char> bytes(data, data + size);
  const char* d = bytes.empty() ? nullptr : bytes.data();
  QXSC::Packet borrowed(d, (unsigned int)size, true);
  use(borrowed);
  QXSC::Packet owned(d, (unsigned int)size, false);
  use(owned);
  QXSC::Packet copy(owned);
  use(copy);
  // Taking the length from the header is for bytes known to hold it all.
  if (size >= 8 && (uint64_t)Bit::btohl(d + 4) + 8 <= size) {
    borrowed.reInit(d, 0, true);
    use(borrowed);
  }

  int fd[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) return 0;
  size_t buffered = size ? std::min<size_t>(size, (size_t)data[0] * 16) : 0;
  Socket::Connection c(fd[0]);
  c.Received().append(d, (unsigned int)buffered);
  ssize_t n = size > buffered ? send(fd[1], d + buffered, size - buffered, MSG_DONTWAIT) : 0;
  size_t sent = buffered + (n > 0 ? (size_t)n : 0);
  ::close(fd[1]);
  std::string out;
  QXSC::Packet p;
  for (;;) {
    p.reInit(c);
    if (!p.getData()) break;
    out.append(p.getData(), (size_t)p.getDataLen());
    use(p);
  }
  // What is left: buffered, and (after a header that is not "QX") still
  // in the socket.
  out += c.Received().remove(c.Received().bytes(0xFFFFFFFFu));
  char rest[4096];
  while (c.connected()) {
    int got = c.iread(rest, (int)sizeof(rest));
    out.append(rest, (size_t)(got > 0 ? got : 0));
  }
  if (out != std::string(d ? d : "", sent)) abort();
  c.drop();
  return 0;
}
