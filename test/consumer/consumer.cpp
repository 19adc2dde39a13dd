/*
 * Exits with 0 when 42 survives a Bit::htobl and Bit::btohl round trip.
 */
#include <vorn.h>

int main() {
  Util::Config::printDebugLevel = 0;
  char buf[4];
  Bit::htobl(buf, 42);
  return Bit::btohl(buf) == 42 ? 0 : 1;
}
