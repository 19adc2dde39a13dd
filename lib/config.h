// Command-line options driven by option descriptions held as JSON values.
#ifndef VORN_CONFIG_H
#define VORN_CONFIG_H
#include "diag.h"

namespace Util {
class Config : public DebugLevel {};
}  // namespace Util

#endif  // VORN_CONFIG_H
