/*
 * Holds the storage behind DIAG_MSG: its level names and the process-wide threshold it compares
 * against.
 */
#include "diag.h"

const char* const DIAG_LEVEL_NAMES[11] = {"NONE",     "FAIL",    "ERROR",  "WARN",
                                          "INFO",     "MEDIUM",  "HIGH",   "VERYHIGH",
                                          "EXTREME",  "INSANE",  "DONTEVEN"};

uint32_t Util::DebugLevel::printDebugLevel = DIAG_WARN;
