// VornAnalyserAMF: shows the AMF0 (or, with -3, AMF3) values on standard
// input to a person.
#include "analysers.h"
#include "config.h"
#include "json.h"

int main(int argc, char** argv) {
  Util::Config conf(argc > 0 && argv[0] ? argv[0] : "VornAnalyserAMF");
  conf.addOption("amf3", JSON::fromString("{\"long\":\"amf3\",\"short\":\"3\",\"help\":\"Read the "
                                          "input as AMF3 instead of AMF0.\"}"));
  conf.parseArgs(argc, argv);  // help and version end the process here
  return conf.getBool("amf3") ? Analysers::analyseAMF3() : Analysers::analyseAMF();
}
