// Command-line options driven by option descriptions held as JSON values.
//
// An option description is a JSON object with these members, all optional:
//   "long"    string: the long name, given as --name
//   "short"   string: its first character is the letter, given as -x; the
//             rest is not used. An option with "long" needs "short" too
//             (see addOption). A letter that means something to getopt
//             (':', ';', '-', '+', '?', 'W' or NUL) is refused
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
#include <signal.h>
#include <stdint.h>

#include <atomic>
#include <ostream>
#include <string>

#include "diag.h"
#include "json.h"

#pragma GCC visibility push(default)

namespace Socket {
class Connection;
class Server;
}  // namespace Socket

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
  // unrecognised. A refused letter logs WARN "Option %s cannot have the
  // short letter %s; it is given as --%s only" (or "...; it cannot be
  // given" without "long"): the option keeps its long form and has no
  // short one. Costs no walk over the table: adding n options takes O(n)
  // besides the table's own sorted insertion.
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
  // option in name order, with its letter alone (none when refused).
  // Without a "cmd" option (the constructor without arguments) the usage
  // line names the program as it was invoked.
  void printHelp(std::ostream& output);
  // Parses the command line with getopt_long, which may permute argv, then
  // sets the print level from "debug". Returns false, changing nothing
  // else, when fewer positional arguments are given than the highest
  // required one needs. Ends the process with status 0 after writing to
  // standard output: for -h/--help or an option error (which getopt_long
  // reports on standard error first) the usage text and version lines, for
  // -v/--version the version lines. A letter counts for the first option
  // in name order that has it; a long name for its own option, whatever
  // its letter (so --host is no help request though -h is).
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

  // Serving. A program is configured (options parsed), opens its listener,
  // is activated, serves until a stop signal, and returns from the loop.

  // Cleared by SIGINT, SIGHUP and SIGTERM once activate() has run; the
  // serving loops run while it is true. Lock-free, so the signal handler
  // may write it.
  static std::atomic<bool> is_active;
  // Switches to the user of the "username" option (see setUser) and removes
  // that option, so that a later call does not switch again. Then installs
  // signal_handler for SIGINT, SIGHUP, SIGTERM and SIGPIPE, and for SIGCHLD
  // only when that is at its default or ignored (a program's own SIGCHLD
  // handler, e.g. Procs', stays), without SA_RESTART: a blocking call that
  // one of them interrupts fails with EINTR. Sets is_active. Call it from
  // the main thread before other threads start.
  void activate();
  // SIGINT, SIGHUP, SIGTERM: shuts down the listener a serving loop of this
  // process is using (which ends a blocked accept on any thread), clears
  // is_active and logs INFO "Received signal <description> (<number>)",
  // with " from process <pid>" when a process sent it. SIGPIPE: nothing.
  // SIGCHLD: reaps every ended child, then logs the same line at HIGH.
  // Async-signal-safe; its lines are written whole with one write(2).
  static void signal_handler(int signum, siginfo_t* info, void* context);
  // Opens the listener the options describe: with "socket", a local socket
  // at getTmpFolder() followed by its value; with "port" and "interface", a
  // TCP listener, which then replaces the local one (that one is closed).
  // Returns 1 after INFO "Failure to open socket" when nothing listens.
  // Otherwise logs INFO "Activating threaded server: <cmd>", activates and
  // returns threadServer's result.
  int serveThreadedSocket(int (*callback)(Socket::Connection&));
  // As serveThreadedSocket, with "Activating forked server: <cmd>" and
  // forkServer. In each forked child it returns the handler's result.
  int serveForkedSocket(int (*callback)(Socket::Connection&));
  // Accepts connections while is_active is true and the server listens,
  // each served on its own detached thread, which calls callback and then
  // closes the connection; a connection whose thread cannot be started is
  // closed unserved. The listener's descriptor is in Procs::socketList
  // while the loop runs. Returns 0 after closing the server.
  static int threadServer(Socket::Server& server, int (*callback)(Socket::Connection&));
  // As threadServer, but each connection is served in a forked child: the
  // child drops its copy of the listener (the parent's keeps working) and
  // returns callback's result from here; the parent drops its copy of the
  // connection. Ended children are reaped by signal_handler's SIGCHLD
  // handling (or Procs' reaper). Returns 0 in the parent.
  static int forkServer(Socket::Server& server, int (*callback)(Socket::Connection&));

 private:
  JSON::Value vals_;   // name -> description; always an OBJECT
  int32_t longCount_;  // descriptions in vals_ with a "long" member
};

// Switches the process to the named user: its groups, then its group and
// user ids. "root" keeps the current user and logs nothing. An unknown user
// (ERROR "Error: could not setuid <name>: could not get PID") or a refused
// switch (ERROR "... not allowed") changes nothing; success logs INFO
// "Change user to <name>". Uses the user database: call it before threads
// start.
void setUser(std::string username);

}  // namespace Util

#pragma GCC visibility pop
#endif  // VORN_CONFIG_H
