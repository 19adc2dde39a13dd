// The analysers' work, behind their entry points in analysers/.
#ifndef VORN_ANALYSERS_H
#define VORN_ANALYSERS_H
#include <stdint.h>

#include <string>
#include <vector>

#pragma GCC visibility push(default)

namespace Analysers {
// Reads all of standard input as AMF0, writes its rendering to standard
// error followed by an empty line. Returns the exit status: always 0.
int analyseAMF();
// The same for AMF3: writes what AMF::parse3 of standard input prints,
// then an empty line, to standard error. Returns 0.
int analyseAMF3();
// Prints the structured record page named by argv[1] to standard output.
// Returns the exit status: 1 when the name is missing, else 0.
int analyseRAX(int argc, char** argv);

// What analyseQXSC shows of a container file.
struct QXSCOptions {
  bool json = false;                  // one JSON object per line instead of text
  bool header = false;                // the metadata only
  std::vector<unsigned long> tracks;  // the packets of these; empty: every track
  int64_t seek = -1;                  // start at seek_time(seek) when 0 or more
};
// Writes the stream header's metadata of the container file at path to
// standard output (toPrettyString, or with json its JSON form on one line),
// then one line per packet of the chosen tracks in time order: track, time,
// offset, payload size, key-frame flag and byte position (with json, an
// object with "track", "time", "offset", "size", "keyframe", "bpos").
// Returns the exit status: 1 when the file cannot be opened (FAIL), else 0,
// whatever the file holds.
int analyseQXSC(const std::string& path, const QXSCOptions& opts);
}  // namespace Analysers

#pragma GCC visibility pop
#endif  // VORN_ANALYSERS_H
