// Command-line options driven by option descriptions held as JSON values.
//
// An option description is a JSON object with these members, all optional:
//   "long"    string: the long name, given as --name
//   "short"   string: its first character is the letter, given as -x; an
//             option with "long" needs "short" too (see addOption)
//   "arg"     string: present when the option takes an argument; names the
//             argument's kind (e.g. "integer") in the usage text
//   "help"    string: the usage text's help line
//   "value"   array: the default first (if any), then one element per
//             occurrence: the argument as a string, or the integer 1 for an
//             option without "arg"
//   "default" any: moved into "value" by addOption
//   "arg_num" integer: a positional argument's place, counting from 1
// Other members are kept but not interpreted here.
#ifndef VORN_CONFIG_H
#define VORN_CONFIG_H
#include <stdint.h>

#include <ostream>
#include <string>

#include "diag.h"
#include "json.h"

namespace Util {

// The option handler of a program: the option table, the usage text, the
// parse of the command line and the option values. Copies are deep. Single
// threaded: construct, add options, call parseArgs once (it uses the
// process-wide getopt_long state), then read values, all before any thread
// starts.
class Config : public DebugLevel {
 public:
  // The options "debug" (-g, integer, default 3), "help" (-h) and
  // "version" (-v), and "cmd" holding cmd, the name shown in the usage line.
  explicit Config(std::string cmd);
  // The option "debug" alone.
  Config();
  ~Config();

  // Stores option under name, replacing an earlier description of that
  // name. A "default" becomes the first element of a new "value" when the
  // description has no "value"; the stored description never keeps
  // "default". A description with "long" but no "short" is stored but can
  // never be given on the command line: addOption logs an ERROR for it and
  // parseArgs leaves it out of the long options, so --name is reported as
  // unrecognised.
  void addOption(std::string name, JSON::Value option);

  // Options from a capability description: one per complete entry of its
  // "required" and "optional" objects, walked in key order and added under
  // the entry's key with addOption. An entry is complete with "short",
  // "option" and "type" (required) or "short", "option" and "default"
  // (optional); an incomplete one, or one that is not an object, logs FAIL
  // "Incomplete required option: %s" / "Incomplete optional option: %s" and
  // adds nothing, while the entries around it are still added. The optional
  // entry "debug" is skipped silently. The long name is "option" without its
  // first two characters ("" when shorter); "type" "int" or "uint" (exactly,
  // case-sensitive) gives an "integer" argument, any other type word a
  // "string" one, and no "type" a switch; "default" keeps its JSON type as
  // the first value. Lists that are missing, empty or not objects add
  // nothing; nothing is thrown.
  void addOptionsFromCapabilities(const JSON::Value& capa);
  // Writes the "username" entry into capa["optional"] (which becomes an
  // object if it was not one), adds every complete option of capa as
  // addOptionsFromCapabilities does, then the switch "json" (-j, value 0),
  // which capa does not list.
  void addBasicConnectorOptions(JSON::Value& capa);
  // Writes the "port" (default port, as an integer) and "interface"
  // (default "0.0.0.0") entries into capa["optional"], then
  // addBasicConnectorOptions(capa).
  void addConnectorOptions(int port, JSON::Value& capa);
  // Writes the usage text: the "Usage:" line with the positional arguments
  // (in brackets when they have a default), an empty line, then one line per
  // option in name order. Without a "cmd" option (the constructor without
  // arguments) the usage line names the program as it was invoked.
  void printHelp(std::ostream& output);
  // Parses the command line with getopt_long, which may permute argv, then
  // sets the print level from "debug". Returns false, changing nothing
  // else, when fewer positional arguments are given than the highest
  // required one needs. Ends the process with status 0 after writing to
  // standard output: for -h/--help or an option error (which getopt_long
  // reports on standard error first) the usage text and version lines, for
  // -v/--version the version lines.
  bool parseArgs(int& argc, char**& argv);
  bool hasOption(const std::string& name) const;
  // The option's values: all of them as an array, or only the last one
  // (the last occurrence, else the default). Without any value the last one
  // is a shared value holding "", which the caller must not keep changed.
  // An option that does not exist is a programming error: the process ends
  // with status 37 after "Fatal error: a non-existent option '<name>' was
  // accessed." on standard output.
  JSON::Value& getOption(std::string name, bool all = false);
  // The last value as a string ("" when none), integer (0) or bool (false).
  std::string getString(std::string name);
  long long int getInteger(std::string name);
  bool getBool(std::string name);

 private:
  JSON::Value vals_;   // name -> description; always an OBJECT
  int32_t longCount_;  // descriptions in vals_ with a "long" member
};

}  // namespace Util

#endif  // VORN_CONFIG_H
