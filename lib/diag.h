// Leveled diagnostic messages on standard error.
// One process-wide print level decides which messages appear; a message
// below it costs one load and one compare, and its arguments are never
// evaluated. Safe from any thread and from signal handlers as far as
// fprintf is; takes no lock of its own.
#ifndef VORN_DIAG_H
#define VORN_DIAG_H
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#pragma GCC visibility push(default)

#define DIAG_NONE 0
#define DIAG_FAIL 1
#define DIAG_ERROR 2
#define DIAG_WARN 3
#define DIAG_INFO 4
#define DIAG_MEDIUM 5
#define DIAG_HIGH 6
#define DIAG_VERYHIGH 7
#define DIAG_EXTREME 8
#define DIAG_INSANE 9
#define DIAG_DONTEVEN 10

// The name each line shows in its first field, indexed by level number.
extern const char* const DIAG_LEVEL_NAMES[11];

namespace Util {
// Holder of the print level. Util::Config derives from it, so that the level
// reads as Util::Config::printDebugLevel while this header needs nothing of
// option handling.
struct DebugLevel {
  // Messages with a level at or below this one are written. Starts at
  // DIAG_WARN; only option parsing changes it.
  static uint32_t printDebugLevel;
};
}  // namespace Util

// Writes one line "LEVEL|program|pid||text\n" if the print level allows.
// The level must be a constant 1 to 10. A single statement wherever one
// may stand, so `if (x) DIAG_MSG(...); else ...` keeps its else.
#define DIAG_MSG(lvl, fmt, ...)                                                        \
  do {                                                                                 \
    if (::Util::DebugLevel::printDebugLevel >= (uint32_t)(lvl)) {                      \
      fprintf(stderr, "%s|%s|%d||" fmt "\n", DIAG_LEVEL_NAMES[(lvl)],                  \
              program_invocation_short_name, (int)getpid(), ##__VA_ARGS__);            \
    }                                                                                  \
  } while (0)

#pragma GCC visibility pop
#endif  // VORN_DIAG_H
