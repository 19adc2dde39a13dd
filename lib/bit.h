// Big-endian integer fields at any (unaligned) position in a byte buffer,
// and the wall-clock and monotonic clocks with the sleeps that every
// time-out of the library is built on. Free functions without state.
#ifndef VORN_BIT_H
#define VORN_BIT_H
#include <stdint.h>
#include <string>

#pragma GCC visibility push(default)

namespace Bit {
// Readers treat every byte as unsigned; writers store exactly the field's
// bytes, most significant first, and drop the value's higher bits.
inline unsigned short btohs(const char* p) {
  return (unsigned short)(((unsigned char)p[0] << 8) | (unsigned char)p[1]);
}
inline unsigned long btoh24(const char* p) {
  return ((unsigned long)(unsigned char)p[0] << 16) | ((unsigned long)(unsigned char)p[1] << 8) |
         (unsigned long)(unsigned char)p[2];
}
inline unsigned long btohl(const char* p) {
  return ((unsigned long)(unsigned char)p[0] << 24) | ((unsigned long)(unsigned char)p[1] << 16) |
         ((unsigned long)(unsigned char)p[2] << 8) | (unsigned long)(unsigned char)p[3];
}
inline uint64_t btohll(const char* p) {
  return ((uint64_t)btohl(p) << 32) | (uint64_t)btohl(p + 4);
}
inline void htobs(char* p, unsigned short v) {
  p[0] = (char)(v >> 8);
  p[1] = (char)v;
}
inline void htob24(char* p, unsigned long v) {
  p[0] = (char)(v >> 16);
  p[1] = (char)(v >> 8);
  p[2] = (char)v;
}
inline void htobl(char* p, unsigned long v) {
  p[0] = (char)(v >> 24);
  p[1] = (char)(v >> 16);
  p[2] = (char)(v >> 8);
  p[3] = (char)v;
}
inline void htobll(char* p, unsigned long long v) {
  htobl(p, (unsigned long)(v >> 32));
  htobl(p + 4, (unsigned long)(v & 0xFFFFFFFFull));
}
}  // namespace Bit

namespace Util {
// Whole seconds since 1970 (time()).
long long epoch();
// Wall-clock milliseconds since 1970. Follows changes of the system time.
long long getMS();
// Wall-clock microseconds since 1970.
long long getMicros();
// Microseconds since 1970 minus previous: elapsed time since a getMicros().
long long getMicros(unsigned long long previous);
// Whole seconds of the monotonic clock.
long long bootSecs();
// Milliseconds of the monotonic clock: for time-outs and intervals, which
// must not jump with the system time.
long long bootMS();
// 64-bit NTP timestamp: seconds since 1900 in the upper 32 bits.
long long getNTP();
// "YYYY-MM-DDTHH:MM:SS" in UTC for the given second; 0 means now.
std::string getUTCString(long long epochSeconds = 0);
// One nanosleep of at most 100 s; a signal cuts it short. Negative: no sleep.
void sleep(int ms);
// Sleeps until ms wall-clock milliseconds (at most 10 minutes) have passed,
// whatever signals interrupt it. Negative or 0: returns at once.
void wait(int ms);
}  // namespace Util

#pragma GCC visibility pop
#endif  // VORN_BIT_H
