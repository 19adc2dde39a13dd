// VornAnalyserQXSC: shows a container file's metadata and packets to a
// person, or as JSON lines to a program.
#include <iostream>

#include "analysers.h"
#include "config.h"
#include "diag.h"
#include "json.h"
#include "output.h"

// Turns the command line into a QXSCOptions and hands it, with the file name, to analyseQXSC,
// whose result becomes the exit status. The options must be declared before parseArgs runs, and
// the track list and start time are checked before the analysis starts, so a bad value ends with
// status 1 and no packet output.
int main(int argc, char** argv) {
  Util::Config conf(argc > 0 && argv[0] ? argv[0] : "VornAnalyserQXSC");
  conf.addOption("file", JSON::fromString("{\"arg_num\":1,\"arg\":\"string\",\"help\":\"The "
                                          "container file to look into.\"}"));
  conf.addOption("json", JSON::fromString("{\"long\":\"json\",\"short\":\"j\",\"help\":\"One "
                                          "JSON object per line: the metadata, then each "
                                          "packet.\"}"));
  conf.addOption("header", JSON::fromString("{\"long\":\"header\",\"short\":\"H\",\"help\":"
                                            "\"Show the metadata only.\"}"));
  conf.addOption("tracks", JSON::fromString("{\"long\":\"tracks\",\"short\":\"t\",\"arg\":"
                                            "\"string\",\"help\":\"Show the packets of these "
                                            "tracks only (N[,M...]).\"}"));
  conf.addOption("seek", JSON::fromString("{\"long\":\"seek\",\"short\":\"s\",\"arg\":\"integer\","
                                          "\"help\":\"Start at the first packet of each track at "
                                          "or after this time (ms).\"}"));
  if (!conf.parseArgs(argc, argv)) {
    conf.printHelp(std::cout);
    return 1;
  }
  Analysers::QXSCOptions opts;
  opts.json = conf.getBool("json");
  opts.header = conf.getBool("header");
  std::string tracks = conf.getString("tracks");
  // An empty string counts as the option not being given, so opts.tracks keeps its default and the
  // parser is not called.
  if (!tracks.empty() && !Output::parseTrackList(tracks, opts.tracks)) {
    DIAG_MSG(DIAG_FAIL, "Not a list of track numbers: %s", tracks.c_str());
    return 1;
  }
  // Read as text, not as a number, so that "-s 0" differs from no -s: "0" is not empty and sets
  // opts.seek to 0, while an empty string leaves opts.seek untouched.
  std::string seek = conf.getString("seek");
  uint32_t ms = 0;
  if (!seek.empty()) {
    if (!Output::parseStartTime(seek, ms)) {
      DIAG_MSG(DIAG_FAIL, "Not a time in milliseconds: %s", seek.c_str());
      return 1;
    }
    opts.seek = ms;
  }
  return Analysers::analyseQXSC(conf.getString("file"), opts);
}
