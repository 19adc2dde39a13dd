// Runs the option handler as a real program, so that tests see its exit
// statuses and its standard output. The first argument picks what to set
// up; the rest is the command line that parseArgs gets.
//   plain      the standard options; prints "ok <print level>"
//   missing    reads an option that does not exist
//   longonly   adds an option with a long name and no short letter
//   required   adds a required positional "file"; prints "ok" or "missing"
#include <string.h>

#include <iostream>
#include <vector>

#include "config.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  std::vector<char*> args;
  args.push_back(argv[0]);
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  int n = argc - 1;
  char** v = args.data();

  Util::Config conf(argv[0]);
  if (mode == "missing") {
    std::cout << conf.getString("nosuch") << "not reached\n";
    return 1;
  }
  if (mode == "longonly") {
    JSON::Value opt;
    opt["long"] = "name";
    opt["arg"] = "string";
    conf.addOption("name", opt);
  }
  if (mode == "required") {
    JSON::Value opt;
    opt["arg_num"] = 1;
    opt["help"] = "File to read.";
    conf.addOption("file", opt);
  }
  bool ok = conf.parseArgs(n, v);
  std::cout << (ok ? "ok " : "missing ") << Util::Config::printDebugLevel << "\n";
  return 0;
}
