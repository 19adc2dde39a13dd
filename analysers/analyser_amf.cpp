// VornAnalyserAMF: shows the AMF0 values on standard input to a person.
#include "analysers.h"
#include "config.h"

int main(int argc, char** argv) {
  Util::Config conf(argc > 0 && argv[0] ? argv[0] : "VornAnalyserAMF");
  conf.parseArgs(argc, argv);  // help and version end the process here
  return Analysers::analyseAMF();
}
