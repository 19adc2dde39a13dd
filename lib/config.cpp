#include "config.h"

#include <errno.h>
#include <getopt.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <vector>

#include "bit.h"
#include "folders.h"
#include "procs.h"
#include "socket.h"

namespace {
// Fixed when the library is built.
void printVersion(std::ostream& out) {
  out << "Version: " VORN_VERSION ", release " VORN_RELEASE "\n";
  out << "Built on " __DATE__ ", " __TIME__ "\n";
}

// The usage text and version lines, then the end of the process.
[[noreturn]] void helpAndExit(Util::Config& conf) {
  conf.printHelp(std::cout);
  printVersion(std::cout);
  std::cout.flush();
  exit(0);
}

// getopt_long cannot return an option that has no letter, so such an option
// cannot be matched after parsing.
bool unmatchable(const JSON::Value& opt) {
  return opt.isMember("long") && opt["short"].asStringRef().empty();
}

// Characters that getopt reads as instructions, not letters: ':' marks an
// argument, a leading '-' or '+' changes what becomes of non-options, '?'
// is what it returns for errors and "W;" turns -W into a long option. A
// NUL would end the option string early.
bool usableLetter(char c) { return c != '\0' && !strchr(":;-+?W", c); }

// The option's letter, the first character of "short"; 0 when it has none
// or one that getopt must never see.
char letterOf(const JSON::Value& opt) {
  const std::string& text = opt["short"].asStringRef();
  return !text.empty() && usableLetter(text[0]) ? text[0] : '\0';
}

bool refusedLetter(const JSON::Value& opt) {
  const std::string& text = opt["short"].asStringRef();
  return !text.empty() && !usableLetter(text[0]);
}

// getopt_long values of long options start above every letter, so that a
// long name cannot be taken for a letter.
constexpr int firstOwnValue = 256;

[[noreturn]] void versionAndExit() {
  printVersion(std::cout);
  std::cout.flush();
  exit(0);
}

// Pads text with spaces on the right to width; never cuts.
void padTo(std::ostream& out, const std::string& text, size_t width) {
  out << text;
  for (size_t i = text.size(); i < width; ++i) out << ' ';
}

JSON::Value debugOption() {
  JSON::Value opt;
  opt["long"] = "debug";
  opt["short"] = "g";
  opt["arg"] = "integer";
  opt["help"] = "The debug level at which messages need to be printed.";
  opt["value"].append((long long)DIAG_WARN);
  return opt;
}
}  // namespace

Util::Config::Config() : longCount_(1) { vals_["debug"] = debugOption(); }

Util::Config::Config(std::string cmd) : longCount_(3) {
  vals_["cmd"]["value"].append(cmd);
  vals_["version"]["long"] = "version";
  vals_["version"]["short"] = "v";
  vals_["version"]["help"] = "Display library and application version, then exit.";
  vals_["help"]["long"] = "help";
  vals_["help"]["short"] = "h";
  vals_["help"]["help"] = "Display usage and version information, then exit.";
  vals_["debug"] = debugOption();
}

Util::Config::~Config() {}

void Util::Config::addOption(std::string name, JSON::Value option) {
  JSON::Value& opt = vals_[name];
  // The count follows each change instead of being recounted, so that
  // adding n options costs O(n), not O(n^2).
  if (opt.isMember("long")) --longCount_;
  opt = std::move(option);
  if (opt.isMember("default")) {
    if (!opt.isMember("value")) opt["value"].append(opt["default"]);
    opt.removeMember("default");
  }
  if (unmatchable(opt)) {
    DIAG_MSG(DIAG_ERROR, "Option %s has a long name but no short letter; it cannot be given",
             name.c_str());
  } else if (refusedLetter(opt)) {
    const char first = opt["short"].asStringRef()[0];
    const std::string shown = first ? std::string("'") + first + "'" : std::string("NUL");
    if (opt.isMember("long")) {
      DIAG_MSG(DIAG_WARN, "Option %s cannot have the short letter %s; it is given as --%s only",
               name.c_str(), shown.c_str(), opt["long"].asString().c_str());
    } else {
      DIAG_MSG(DIAG_WARN, "Option %s cannot have the short letter %s; it cannot be given",
               name.c_str(), shown.c_str());
    }
  }
  if (opt.isMember("long")) ++longCount_;
}

namespace {
// One option of the option table from a complete capability entry.
JSON::Value optionFromEntry(const JSON::Value& entry) {
  JSON::Value opt;
  opt["short"] = entry["short"].asString();
  const std::string option = entry["option"].asString();
  opt["long"] = option.size() < 2 ? std::string() : option.substr(2);
  if (entry.isMember("type")) {
    const std::string& type = entry["type"].asStringRef();
    opt["arg"] = (type == "int" || type == "uint") ? "integer" : "string";
  }
  if (entry.isMember("default")) opt["value"].append(entry["default"]);
  opt["help"] = entry["help"];
  return opt;
}

bool hasAll(const JSON::Value& entry, const char* a, const char* b, const char* c) {
  return entry.isMember(a) && entry.isMember(b) && entry.isMember(c);
}
}  // namespace

void Util::Config::addOptionsFromCapabilities(const JSON::Value& capa) {
  // members() of anything but an object is empty, so a malformed
  // description or list simply contributes nothing.
  for (const JSON::Member& m : capa["required"].members()) {
    if (!hasAll(*m.val, "short", "option", "type")) {
      DIAG_MSG(DIAG_FAIL, "Incomplete required option: %s", m.key.c_str());
      continue;
    }
    addOption(m.key, optionFromEntry(*m.val));
  }
  for (const JSON::Member& m : capa["optional"].members()) {
    if (m.key == "debug") continue;
    if (!hasAll(*m.val, "short", "option", "default")) {
      DIAG_MSG(DIAG_FAIL, "Incomplete optional option: %s", m.key.c_str());
      continue;
    }
    addOption(m.key, optionFromEntry(*m.val));
  }
}

void Util::Config::addConnectorOptions(int port, JSON::Value& capa) {
  JSON::Value& optional = capa["optional"];
  JSON::Value& p = optional["port"];
  p = JSON::Value();
  p["name"] = "TCP port";
  p["help"] = "TCP port to listen on";
  p["type"] = "uint";
  p["short"] = "p";
  p["option"] = "--port";
  p["default"] = (long long)port;
  JSON::Value& i = optional["interface"];
  i = JSON::Value();
  i["name"] = "Interface";
  i["help"] = "Address of the interface to listen on";
  i["type"] = "str";
  i["short"] = "i";
  i["option"] = "--interface";
  i["default"] = "0.0.0.0";
  addBasicConnectorOptions(capa);
}

void Util::Config::addBasicConnectorOptions(JSON::Value& capa) {
  JSON::Value& u = capa["optional"]["username"];
  u = JSON::Value();
  u["name"] = "Username";
  u["help"] = "Username to drop privileges to - default if unprovided means do not drop privileges";
  u["option"] = "--username";
  u["short"] = "u";
  u["default"] = "root";
  u["type"] = "str";
  addOptionsFromCapabilities(capa);

  JSON::Value json;
  json["long"] = "json";
  json["short"] = "j";
  json["help"] = "Output connector info in JSON format, then exit.";
  json["value"].append((long long)0);
  addOption("json", std::move(json));
}

void Util::Config::printHelp(std::ostream& output) {
  size_t width = 0;
  std::map<long long, std::string> positional;  // later names win a shared place
  for (const JSON::Member& m : vals_.members()) {
    const JSON::Value& opt = *m.val;
    size_t w = 0;
    if (opt.isMember("long")) w += opt["long"].asString().size() + 4;
    if (letterOf(opt)) w += 1 + 3;
    if (w > width) width = w;
    if (opt.isMember("arg_num")) {
      if (m.key.size() + 3 > width) width = m.key.size() + 3;
      positional[opt["arg_num"].asInt()] = m.key;
    }
  }

  // A config without "cmd" still has a usage line: it names the program as
  // it was invoked, instead of ending the process over the missing option.
  std::string cmd = hasOption("cmd") ? getString("cmd") : std::string(program_invocation_name);
  output << "Usage: " << cmd << " [options]";
  for (const auto& p : positional) {
    const JSON::Value& opt = vals_[p.second];
    if (opt["value"].isArray() && opt["value"].size() > 0) {
      output << " [" << p.second << "]";
    } else {
      output << " " << p.second;
    }
  }
  output << "\n\n";

  for (const JSON::Member& m : vals_.members()) {
    const JSON::Value& opt = *m.val;
    // Only the letter that can be given is shown, never the rest of "short".
    const char letter = letterOf(opt);
    bool hasLong = opt.isMember("long"), hasShort = letter != '\0';
    if (hasLong || hasShort) {
      std::string text;
      if (hasLong) text = "--" + opt["long"].asString();
      if (hasLong && hasShort) text += ", ";
      if (hasShort) text += std::string("-") + letter;
      padTo(output, text, width);
      if (opt.isMember("arg")) output << "(" << opt["arg"].asString() << ") ";
      output << opt["help"].asString() << "\n";
    }
    if (opt.isMember("arg_num")) {
      padTo(output, m.key, width);
      output << "(" << opt["arg"].asString() << ") " << opt["help"].asString() << "\n";
    }
  }
}

bool Util::Config::parseArgs(int& argc, char**& argv) {
  std::string shortOpts;
  // Owns the names the long-option table points to, for the whole call; a
  // deque never moves its strings when it grows.
  std::deque<std::string> names;
  std::vector<struct option> longOpts;
  longOpts.reserve(longCount_ + 1);
  // Every long option has a getopt value of its own (firstOwnValue + its
  // place here), so that a long name is recorded under its own option even
  // when its letter is shared or refused; a letter would name only the
  // first option in key order that has it.
  std::vector<const JSON::Member*> byLong;
  long long required = 0;
  for (const JSON::Member& m : vals_.members()) {
    const JSON::Value& opt = *m.val;
    // One letter per option: anything after it in "short" would reach
    // getopt as letters or instructions of its own.
    const char letter = letterOf(opt);
    if (letter) {
      shortOpts += letter;
      if (opt.isMember("arg")) shortOpts += ":";
    }
    if (opt.isMember("long") && !unmatchable(opt)) {
      names.push_back(opt["long"].asString());
      longOpts.push_back({names.back().c_str(),
                          opt.isMember("arg") ? required_argument : no_argument, nullptr,
                          firstOwnValue + (int)byLong.size()});
      byLong.push_back(&m);
    }
    if (opt.isMember("arg_num") && (!opt["value"].isArray() || opt["value"].size() == 0)) {
      if (opt["arg_num"].asInt() > required) required = opt["arg_num"].asInt();
    }
  }
  longOpts.push_back({nullptr, 0, nullptr, 0});

  int c;
  while ((c = getopt_long(argc, argv, shortOpts.c_str(), longOpts.data(), nullptr)) != -1) {
    if (c == 'h' || c == '?') helpAndExit(*this);
    if (c == 'v') versionAndExit();
    JSON::Value* given = nullptr;
    if (c >= firstOwnValue) {
      const size_t place = (size_t)(c - firstOwnValue);
      if (place < byLong.size()) {
        // By name: another option lettered h or v is no help request.
        if (byLong[place]->key == "help") helpAndExit(*this);
        if (byLong[place]->key == "version") versionAndExit();
        given = byLong[place]->val;
      }
    } else {
      for (const JSON::Member& m : vals_.members()) {
        // Read through a const reference: the modifiable lookup would add
        // "short" to every option it passes.
        const char letter = letterOf(static_cast<const JSON::Value&>(*m.val));
        if (letter && (unsigned char)letter == (unsigned char)c) {
          given = m.val;
          break;
        }
      }
    }
    if (!given) continue;
    if (given->isMember("arg")) {
      (*given)["value"].append(std::string(optarg ? optarg : ""));
    } else {
      (*given)["value"].append((long long)1);
    }
  }

  long long given = 0;
  for (int i = optind; i < argc; ++i, ++given) {
    for (const JSON::Member& m : vals_.members()) {
      JSON::Value& opt = *m.val;
      if (opt.isMember("arg_num") && opt["arg_num"].asInt() == given + 1) {
        opt["value"].append(std::string(argv[i]));
        break;
      }
    }
  }
  if (given < required) return false;
  printDebugLevel = (uint32_t)getInteger("debug");
  return true;
}

bool Util::Config::hasOption(const std::string& name) const { return vals_.isMember(name); }

JSON::Value& Util::Config::getOption(std::string name, bool all) {
  if (!vals_.isMember(name)) {
    std::cout << "Fatal error: a non-existent option '" << name << "' was accessed." << std::endl;
    exit(37);
  }
  JSON::Value& value = vals_[name]["value"];
  if (!value.isArray()) {
    value.append(JSON::Value());  // makes it an array, dropping the old content
    value.shrink(0);
  }
  if (all) return value;
  if (value.size() == 0) {
    // Reset on every use, so that a caller who wrote into it cannot change
    // what the next caller sees.
    static JSON::Value* empty = new JSON::Value("");
    *empty = "";
    return *empty;
  }
  return value[value.size() - 1];
}

std::string Util::Config::getString(std::string name) { return getOption(name).asString(); }

long long int Util::Config::getInteger(std::string name) { return getOption(name).asInt(); }

bool Util::Config::getBool(std::string name) { return getOption(name).asBool(); }

// ------------------------------------------------------------ serving

namespace {
// The listening descriptor a serving loop of this process uses, for the
// signal handler to shut down, and the process that registered it: a forked
// child shares the listener, and a stop signal to the child must not shut
// down its parent's. A descriptor rather than the Server, since the
// handler may run on any thread while the loop's thread changes the object.
std::atomic<int> servedFd(-1);
std::atomic<pid_t> servedPid(0);

// Signal descriptions, filled before the handler is installed: strsignal
// may allocate and is no call for a signal handler.
const int describedSignals[] = {SIGINT, SIGHUP, SIGTERM, SIGPIPE, SIGCHLD};
char signalTexts[5][64];

const char* describe(int signum) {
  for (size_t i = 0; i < sizeof(describedSignals) / sizeof(describedSignals[0]); ++i) {
    if (describedSignals[i] == signum) return signalTexts[i];
  }
  return "Unknown signal";
}

void fillSignalTexts() {
  for (size_t i = 0; i < sizeof(describedSignals) / sizeof(describedSignals[0]); ++i) {
    const char* text = strsignal(describedSignals[i]);
    snprintf(signalTexts[i], sizeof(signalTexts[i]), "%s", text ? text : "Unknown signal");
  }
}

// Registers fd for the signal handler; gives back what was registered.
int registerServed(int fd) {
  servedPid.store(getpid());
  return servedFd.exchange(fd);
}

// Ends a loop's registration before its listener is closed: once closed,
// the number may be reused by any new descriptor, which a late stop
// signal must not shut down. The entry point registered the same number
// before activating; that registration ends here too.
void unregisterServed(int fd, int previous) { servedFd.store(previous == fd ? -1 : previous); }

// Waits until the listener has a connection waiting or something happened
// to it; false when a signal cut the wait short. A stop signal either
// interrupts this wait on the loop's thread or, landing on another thread,
// shuts the listener down, which ends it too; the loop then sees is_active
// cleared before accept can report the shut listener as an error. Any
// other signal (SIGCHLD with every forked connection) only repeats the
// wait, where it would cut a blocked accept short and cost its pause.
bool waitForConnection(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return !(poll(&p, 1, -1) < 0 && errno == EINTR);
}

// After an accept that found no room for the connection: the first wait is
// short, for a table that was full only for a moment; each further one
// doubles, up to a quarter second, so a long shortage costs a few wake-ups
// a second and no more.
constexpr int firstRoomWait = 10;
constexpr int longestRoomWait = 250;

int nextRoomWait(int waited) { return waited * 2 < longestRoomWait ? waited * 2 : longestRoomWait; }

// Served threads that have ended, so that a threaded loop waiting for room
// resumes as soon as one of them gave its descriptor back. Never destroyed:
// detached threads may still end while the process exits.
struct EndedThreads {
  std::mutex mutex;
  std::condition_variable signal;
  unsigned long count = 0;
};

EndedThreads& endedThreads() {
  static EndedThreads* ended = new EndedThreads;
  return *ended;
}

void noteThreadEnded() {
  EndedThreads& e = endedThreads();
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    ++e.count;
  }
  e.signal.notify_all();
}

unsigned long threadsEnded() {
  EndedThreads& e = endedThreads();
  std::lock_guard<std::mutex> lock(e.mutex);
  return e.count;
}

// Waits at most ms, or until a thread ends after seen threads had.
void waitForEndedThread(unsigned long seen, int ms) {
  EndedThreads& e = endedThreads();
  std::unique_lock<std::mutex> lock(e.mutex);
  e.signal.wait_for(lock, std::chrono::milliseconds(ms), [&] { return e.count != seen; });
}

// What a served thread gets: its own copy of the connection and the
// handler. Freed by whichever of the loop and the thread lets go last.
struct HandOver {
  Socket::Connection* conn;
  int (*callback)(Socket::Connection&);
  std::atomic<bool> ran{false};
  std::atomic<int> holders{2};
};

void letGo(HandOver* h) {
  if (h->holders.fetch_sub(1) == 1) delete h;
}

void serveThread(void* arg) {
  HandOver* h = static_cast<HandOver*>(arg);
  h->ran.store(true);
  DIAG_MSG(DIAG_INSANE, "Thread for %p started", arg);
  h->callback(*h->conn);
  h->conn->close();
  delete h->conn;
  letGo(h);
  noteThreadEnded();
  DIAG_MSG(DIAG_INSANE, "Thread for %p ended", arg);
}

// Opens the listener the options of conf describe; not listening if none.
Socket::Server openListener(Util::Config& conf) {
  Socket::Server server;
  if (conf.hasOption("socket")) {
    server = Socket::Server(Util::getTmpFolder() + conf.getString("socket"));
  }
  if (conf.hasOption("port") && conf.hasOption("interface")) {
    // Both given: the TCP listener is served, and the local one, which no
    // loop would ever accept on, is closed rather than left open.
    server.close();
    server = Socket::Server((int)conf.getInteger("port"), conf.getString("interface"));
  }
  return server;
}

// A config made without a command name still names its program.
std::string commandName(Util::Config& conf) {
  return conf.hasOption("cmd") ? conf.getString("cmd") : std::string(program_invocation_short_name);
}
}  // namespace

std::atomic<bool> Util::Config::is_active(false);

void Util::Config::activate() {
  if (hasOption("username")) {
    setUser(getString("username"));
    if (vals_["username"].isMember("long")) --longCount_;
    vals_.removeMember("username");
  }
  fillSignalTexts();
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = signal_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO;
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE}) sigaction(sig, &sa, nullptr);
  struct sigaction current;
  if (sigaction(SIGCHLD, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
      (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) {
    sigaction(SIGCHLD, &sa, nullptr);
  }
  is_active = true;
}

void Util::Config::signal_handler(int signum, siginfo_t* info, void*) {
  int savedErrno = errno;
  switch (signum) {
    case SIGINT:
    case SIGHUP:
    case SIGTERM: {
      // Cleared first: the loop, woken by the shutdown, must find it so
      // before it tries to accept on the shut listener.
      is_active = false;
      int fd = servedFd.load();
      if (fd >= 0 && servedPid.load() == getpid()) shutdown(fd, SHUT_RDWR);
      Util::SignalSafeLine line(DIAG_INFO);
      line.text("Received signal ").text(describe(signum)).text(" (").number(signum).text(")");
      if (info) {
        switch (info->si_code) {
          case SI_USER:
          case SI_QUEUE:
          case SI_TIMER:
          case SI_ASYNCIO:
          case SI_MESGQ:
            line.text(" from process ").number(info->si_pid);
            break;
          default:
            break;
        }
      }
      line.write();
      break;
    }
    case SIGCHLD: {
      while (true) {
        pid_t r = waitpid(-1, nullptr, WNOHANG);
        if (r > 0 || (r < 0 && errno == EINTR)) continue;
        break;
      }
      Util::SignalSafeLine(DIAG_HIGH)
          .text("Received signal ")
          .text(describe(signum))
          .text(" (")
          .number(signum)
          .text(") from process ")
          .number(info ? info->si_pid : 0)
          .write();
      break;
    }
    default:  // SIGPIPE: a write to a gone peer fails with EPIPE instead
      break;
  }
  errno = savedErrno;
}

namespace {
// Opens the configured listener, activates and runs loop on it; the two
// entry points differ only in their loop and the word in their message.
int serveWith(Util::Config& conf, const char* kind,
              int (*loop)(Socket::Server&, int (*)(Socket::Connection&)),
              int (*callback)(Socket::Connection&)) {
  Socket::Server server = openListener(conf);
  if (!server.connected()) {
    DIAG_MSG(DIAG_INFO, "Failure to open socket");
    return 1;
  }
  int previous = registerServed(server.getSocket());
  DIAG_MSG(DIAG_INFO, "Activating %s server: %s", kind, commandName(conf).c_str());
  conf.activate();
  int r = loop(server, callback);
  servedFd.store(previous);
  return r;
}
}  // namespace

int Util::Config::serveThreadedSocket(int (*callback)(Socket::Connection&)) {
  return serveWith(*this, "threaded", &Util::Config::threadServer, callback);
}

int Util::Config::serveForkedSocket(int (*callback)(Socket::Connection&)) {
  return serveWith(*this, "forked", &Util::Config::forkServer, callback);
}

int Util::Config::threadServer(Socket::Server& server, int (*callback)(Socket::Connection&)) {
  // The descriptor as added: the signal handler may have closed the server
  // by the time the loop ends, and its descriptor then reads -1.
  const int fd = server.getSocket();
  Util::Procs::socketList.insert(fd);
  int previous = registerServed(fd);
  int roomWait = firstRoomWait;
  while (is_active && server.connected()) {
    bool ready = waitForConnection(fd);
    if (!is_active) break;
    if (!ready) continue;
    // Read before accepting: a thread that ends in between wakes the wait.
    const unsigned long ended = threadsEnded();
    Socket::Connection conn = server.accept(false);
    if (!conn.connected()) {
      if (server.starved()) {
        // The connection stays queued; the listener would report it ready
        // at once, so wait here instead of there.
        waitForEndedThread(ended, roomWait);
        roomWait = nextRoomWait(roomWait);
      } else {
        Util::sleep(10);
      }
      continue;
    }
    roomWait = firstRoomWait;
    int sock = conn.getSocket();
    HandOver* h = new HandOver;
    h->conn = new Socket::Connection(conn);
    h->callback = callback;
    tthread::thread t(serveThread, h);
    // A thread that already finished is no longer joinable, yet it ran.
    if (t.joinable() || h->ran.load()) {
      t.detach();
      DIAG_MSG(DIAG_HIGH, "Spawned new thread for socket %i", sock);
      letGo(h);
    } else {
      conn.close();
      delete h->conn;
      delete h;
    }
  }
  unregisterServed(fd, previous);
  Util::Procs::socketList.erase(fd);
  server.close();
  return 0;
}

int Util::Config::forkServer(Socket::Server& server, int (*callback)(Socket::Connection&)) {
  const int fd = server.getSocket();
  Util::Procs::socketList.insert(fd);
  int previous = registerServed(fd);
  int roomWait = firstRoomWait;
  while (true) {
    if (!is_active || !server.connected()) {
      unregisterServed(fd, previous);
      Util::Procs::socketList.erase(fd);
      server.close();
      return 0;
    }
    if (!waitForConnection(fd) || !is_active) continue;
    Socket::Connection conn = server.accept(false);
    if (!conn.connected()) {
      if (server.starved()) {
        // A served child that ends sends SIGCHLD, which cuts this short.
        Util::sleep(roomWait);
        roomWait = nextRoomWait(roomWait);
      } else {
        Util::sleep(10);
      }
      continue;
    }
    roomWait = firstRoomWait;
    pid_t pid = fork();
    if (pid == 0) {
      // The listener is the parent's: never shut it down from here, not
      // even by a stop signal to this child.
      servedFd.store(-1);
      Util::Procs::socketList.erase(fd);
      server.drop();
      return callback(conn);
    }
    DIAG_MSG(DIAG_HIGH, "Forked new process %i for socket %i", (int)pid, conn.getSocket());
    conn.drop();
  }
}

void Util::setUser(std::string username) {
  if (username == "root") return;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  while (getpwnam_r(username.c_str(), &pw, buf.data(), buf.size(), &found) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (!found) {
    DIAG_MSG(DIAG_ERROR, "Error: could not setuid %s: could not get PID", username.c_str());
    return;
  }
  // A root process takes the user's groups and group first: once the user
  // id has changed it could not drop root's group any more.
  bool dropGroups = geteuid() == 0 && pw.pw_uid != 0;
  std::vector<gid_t> oldGroups;
  gid_t oldGid = getgid();
  if (dropGroups) {
    int n = getgroups(0, nullptr);
    oldGroups.resize(n > 0 ? (size_t)n : 0);
    n = getgroups((int)oldGroups.size(), oldGroups.data());
    oldGroups.resize(n > 0 ? (size_t)n : 0);
  }
  bool switched = !dropGroups || (initgroups(pw.pw_name, pw.pw_gid) == 0 && setgid(pw.pw_gid) == 0);
  switched = switched && setuid(pw.pw_uid) == 0;
  if (!switched) {
    // Still root here, so the old groups can always be set again.
    if (dropGroups && (setgroups(oldGroups.size(), oldGroups.data()) != 0 || setgid(oldGid) != 0)) {
      DIAG_MSG(DIAG_ERROR, "Could not restore the groups of the current user: %s", strerror(errno));
    }
    DIAG_MSG(DIAG_ERROR, "Error: could not setuid %s: not allowed", username.c_str());
    return;
  }
  DIAG_MSG(DIAG_INFO, "Change user to %s", username.c_str());
}
