// Uses the library through its public headers only, the way another project
// would: inline code, out-of-line functions, classes, a global and a static
// member, so a symbol that the shared library fails to export breaks the
// link or the run.
#include <vorn.h>

#include <string>

int main() {
  Util::Config::printDebugLevel = 0;
  DIAG_MSG(DIAG_FAIL, "not shown at level 0");
  char buf[4];
  Bit::htobl(buf, 42);
  if (Bit::btohl(buf) != 42) return 1;

  JSON::Value v = JSON::fromString("{\"a\":[1,\"x\"]}");
  if (v.toString() != "{\"a\":[1,\"x\"]}") return 2;
  if (JSON::fromQXMI(v.toPacked()) != v) return 3;

  AMF::Object amf = AMF::parse(std::string("\x02\x00\x02hi", 5));
  if (amf.getContentP(0) == nullptr || amf.getContentP(0)->StrValue() != "hi") return 4;

  if (Util::getMS() <= 0 || Util::getMyPath().empty()) return 5;
  return 0;
}
