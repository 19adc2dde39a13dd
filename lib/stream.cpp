#include "stream.h"

#include <fcntl.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "bit.h"
#include "config.h"
#include "diag.h"
#include "folders.h"
#include "qxsc.h"
#include "shm.h"

namespace {

const char* const confPageName = "VrnConf";
const char* const confLockName = "/VrnConfLock";
constexpr unsigned int confPageSize = 4194304;
// The input lock's name is built in a 200-byte area by the suite's inputs,
// so it is cut to 199 characters here too.
constexpr size_t inputLockLimit = 199;

// The characters a base name keeps, by byte value (ASCII only, whatever
// the locale says).
struct NameChars {
  bool keep[256];
  constexpr NameChars() : keep() {
    for (int c = 'a'; c <= 'z'; ++c) keep[c] = keep[c - 'a' + 'A'] = true;
    for (int c = '0'; c <= '9'; ++c) keep[c] = true;
    keep[(unsigned char)'_'] = keep[(unsigned char)'.'] = true;
  }
};
constexpr NameChars nameChars;

// Writes the cleaned base name s[0..len) to out and returns the end of what
// it wrote (out has room for len bytes): cut at the last "?", only name
// characters kept, and letters lowered when there was no "?".
char* cleanBase(const char* s, size_t len, char* out) {
  const char* q = len ? static_cast<const char*>(memrchr(s, '?', len)) : nullptr;
  const size_t end = q ? (size_t)(q - s) : len;
  const bool lower = end == len;
  for (size_t i = 0; i < end; ++i) {
    unsigned char c = (unsigned char)s[i];
    *out = (char)((lower && c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    out += nameChars.keep[c];
  }
  return out;
}

// Position of the first "+" or space, or npos; memchr is many times faster
// than a byte loop on long names.
size_t firstSeparator(const std::string& name) {
  const char* s = name.data();
  const char* plus = static_cast<const char*>(memchr(s, '+', name.size()));
  const size_t limit = plus ? (size_t)(plus - s) : name.size();
  const char* space = static_cast<const char*>(memchr(s, ' ', limit));
  if (space) return (size_t)(space - s);
  return plus ? (size_t)(plus - s) : std::string::npos;
}

std::string baseName(const std::string& name) { return name.substr(0, firstSeparator(name)); }

QXSC::Scan pageScan(const IPC::sharedPage& page) {
  if (!page) return QXSC::Scan();
  return QXSC::Scan(page.mapped, (unsigned long)page.len);
}

bool isObject(const QXSC::Scan& s) {
  return s.getType() == (char)0xE0 || s.getType() == (char)0xFF;
}

// A configuration value as the scanner reads it as text: a string's bytes,
// an integer's decimal text, anything else nothing.
std::string text(const JSON::Value& v) {
  if (v.isString()) return v.asStringRef();
  if (v.isInt()) return std::to_string(v.asInt());
  return std::string();
}

bool refuseLongName(const std::string& streamname) {
  if (streamname.size() <= Util::streamNameLimit) return false;
  DIAG_MSG(DIAG_FAIL, "Stream opening denied: %s is longer than 100 characters (%lu).",
           streamname.c_str(), (unsigned long)streamname.size());
  return true;
}

bool lockFailed(const IPC::semaphore& lock) {
  if (lock) return false;
  DIAG_MSG(DIAG_FAIL, "Could not open the configuration lock %s: %s", confLockName,
           strerror(errno));
  return true;
}

// What startInput takes from the configuration page.
struct InputStart {
  std::string program;
  std::map<std::string, std::string> params;  // option text -> value, ordered by option text
};

// Whether source begins with the pattern's text before its first "*" and
// ends with the text after it; a pattern without "*" is both.
bool sourceMatches(const std::string& source, const std::string& pattern) {
  size_t star = pattern.find('*');
  std::string front = star == std::string::npos ? pattern : pattern.substr(0, star);
  std::string back = star == std::string::npos ? pattern : pattern.substr(star + 1);
  if (source.size() < front.size() || source.size() < back.size()) return false;
  return source.compare(0, front.size(), front) == 0 &&
         source.compare(source.size() - back.size(), back.size(), back) == 0;
}

// Reads the page (the caller holds the configuration lock): the source when
// none was given, the chosen input and its parameters. False after logging
// the refusal.
bool readInputStart(const QXSC::Scan& conf, const std::string& streamname, std::string& filename,
                    InputStart& out) {
  if (!isObject(conf)) {
    DIAG_MSG(DIAG_FAIL, "Configuration not available, aborting! Is VornController running?");
    return false;
  }
  // Decoded once, so that every later lookup is a search in a tree instead
  // of a walk over the page: a page of many entries stays linear to read.
  QXSC::Scan streamScan = conf.getMember("streams").getMember(baseName(streamname));
  JSON::Value streamConf;
  if (streamScan) streamConf = streamScan.asJSON();
  const bool configured = streamConf.isObject();
  if (!configured) {
    DIAG_MSG(DIAG_HIGH, "Stream %s not configured - attempting to ignore", streamname.c_str());
  }
  if (filename.empty()) {
    if (!configured) {
      DIAG_MSG(DIAG_MEDIUM, "Stream %s not configured, no source manually given, cannot start",
               streamname.c_str());
      return false;
    }
    filename = text(streamConf["source"]);
  }

  JSON::Value inputs = conf.getMember("capabilities").getMember("inputs").asJSON();
  long long best = -1;
  const JSON::Value* chosen = nullptr;
  std::string chosenProgram;
  // Objects in key order, arrays in index order; the first of equal
  // priorities stays.
  auto consider = [&](const std::string& key, const JSON::Value& input) {
    if (!input.isMember("source_match") || input["priority"].asInt() <= best) return;
    const std::string name = text(input["name"]);
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
      DIAG_MSG(DIAG_WARN, "Input %s has an unusable name; skipped", key.c_str());
      return;
    }
    const JSON::Value& match = input["source_match"];
    std::vector<std::string> patterns;
    if (match.isArray() && match.size() > 0) {
      for (const JSON::Value* p : match.elements()) patterns.push_back(text(*p));
    } else {
      patterns.push_back(text(match));
    }
    // Every pattern is checked and logged; a later match chooses the same.
    for (const std::string& pattern : patterns) {
      DIAG_MSG(DIAG_MEDIUM, "Checking input %s: %s (%s)", key.c_str(), name.c_str(),
               pattern.c_str());
      if (!sourceMatches(filename, pattern)) continue;
      chosenProgram = Util::getMyPath() + "VornIn" + name;
      best = input["priority"].asInt();
      chosen = &input;
    }
  };
  if (inputs.isArray()) {
    unsigned int i = 0;
    for (const JSON::Value* input : inputs.elements()) consider(std::to_string(i++), *input);
  } else {
    for (const JSON::Member& m : inputs.members()) consider(m.key, *m.val);
  }
  if (!chosen) {
    DIAG_MSG(DIAG_FAIL, "No compatible input found for stream %s: %s", streamname.c_str(),
             filename.c_str());
    return false;
  }
  if (chosenProgram[0] != '/') {  // never a program looked up on the search path
    DIAG_MSG(DIAG_FAIL, "Cannot tell the folder of this program; not starting %s",
             chosenProgram.c_str());
    return false;
  }
  out.program = chosenProgram;

  for (const JSON::Member& m : (*chosen)["required"].members()) {
    if (!streamConf.isMember(m.key)) {
      DIAG_MSG(DIAG_FAIL, "Required parameter %s for stream %s missing", m.key.c_str(),
               streamname.c_str());
      return false;
    }
    out.params[text((*m.val)["option"])] = text(streamConf[m.key]);
  }
  unsigned int index = 0;
  for (const JSON::Member& m : (*chosen)["optional"].members()) {
    DIAG_MSG(DIAG_VERYHIGH, "Checking optional %u: %s", index++, m.key.c_str());
    if (streamConf.isMember(m.key)) out.params[text((*m.val)["option"])] = text(streamConf[m.key]);
  }
  return true;
}

// ---- the child's side of the start; async-signal-safe calls only, as the
// caller may have had other threads at the fork.

void writeAll(int fd, struct iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    while (count > 0 && (size_t)n >= iov->iov_len) {
      n -= (ssize_t)iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = (char*)iov->iov_base + n;
      iov->iov_len -= (size_t)n;
    }
  }
}

// Writes one diagnostic line as DIAG_MSG does, from the given pieces of
// text, without formatting functions or allocation.
void childLine(int level, const char* const* pieces, int count) {
  char pid[24];
  char* start = pid + sizeof(pid);
  unsigned long v = (unsigned long)getpid();
  do {
    *--start = (char)('0' + v % 10);
    v /= 10;
  } while (v > 0);
  struct iovec iov[16];
  int n = 0;
  auto add = [&](const char* s, size_t l) {
    if (n < 16) iov[n++] = {const_cast<char*>(s), l};
  };
  add(DIAG_LEVEL_NAMES[level], strlen(DIAG_LEVEL_NAMES[level]));
  add("|", 1);
  add(program_invocation_short_name, strlen(program_invocation_short_name));
  add("|", 1);
  add(start, (size_t)(pid + sizeof(pid) - start));
  add("||", 2);
  for (int i = 0; i < count; ++i) add(pieces[i], strlen(pieces[i]));
  add("\n", 1);
  writeAll(2, iov, n);
}

// Becomes the input program or ends the process with status 42.
[[noreturn]] void execInput(const char* program, char* const* argv, const char* streamname,
                            uint32_t level) {
  // The input reads and writes no standard streams of ours; /dev/null keeps
  // descriptors 0 and 1 from being reused by whatever it opens first.
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    if (null > 1) close(null);
  } else {
    close(0);
    close(1);
  }
  if (level >= DIAG_DONTEVEN) {
    const char* piece = "execvp";
    childLine(DIAG_DONTEVEN, &piece, 1);
  }
  execvp(program, argv);
  if (level >= DIAG_FAIL) {
    const char* reason = strerrordesc_np(errno);
    const char* pieces[] = {"Starting process ", program,     " for stream ",
                            streamname,          " failed: ", reason ? reason : "Unknown error"};
    childLine(DIAG_FAIL, pieces, 6);
  }
  _exit(42);
}

}  // namespace

void Util::sanitizeName(std::string& streamname) {
  // Built in a new string of the old length, which the result never
  // exceeds, rather than erased in place: one pass, whatever the name.
  std::string out(streamname.size(), '\0');
  char* const first = out.empty() ? nullptr : &out[0];
  char* end = first;
  const size_t sep = firstSeparator(streamname);
  if (sep == std::string::npos) {
    end = cleanBase(streamname.data(), streamname.size(), first);
  } else {
    end = cleanBase(streamname.data(), sep, first);
    *end++ = '+';
    size_t cut = streamname.find('?', sep + 1);
    if (cut == std::string::npos) cut = streamname.size();
    memcpy(end, streamname.data() + sep + 1, cut - sep - 1);
    end += cut - sep - 1;
  }
  out.resize((size_t)(end - first));
  streamname.swap(out);
}

JSON::Value Util::getStreamConfig(std::string streamname) {
  if (refuseLongName(streamname)) return JSON::Value();
  IPC::sharedPage page(confPageName, confPageSize, false, false);
  IPC::semaphore lock(confLockName, O_CREAT | O_RDWR, 0777, 1);
  if (lockFailed(lock)) return JSON::Value();
  sanitizeName(streamname);
  JSON::Value result;
  {
    IPC::semGuard guard(&lock);
    QXSC::Scan stream = pageScan(page).getMember("streams").getMember(baseName(streamname));
    if (stream) result = stream.asJSON();
  }
  if (result.isNull()) DIAG_MSG(DIAG_MEDIUM, "Stream %s not configured", streamname.c_str());
  return result;
}

std::string Util::inputLockName(const std::string& streamname) {
  std::string lock = std::string("/VrnInpt") + streamname.c_str();
  if (lock.size() > inputLockLimit) lock.resize(inputLockLimit);
  return lock;
}

bool Util::streamAlive(std::string& streamname) {
  const std::string name = inputLockName(streamname);
  IPC::semaphore lock(name.c_str(), O_RDWR, 0777, 1, true);
  if (!lock) return false;
  if (!lock.tryWait()) return true;  // held by a running input
  lock.post();
  return false;
}

bool Util::startInput(std::string streamname, std::string filename, bool forkFirst) {
  sanitizeName(streamname);
  if (refuseLongName(streamname)) return false;
  if (streamAlive(streamname)) {
    DIAG_MSG(DIAG_MEDIUM, "Stream %s already active; continuing", streamname.c_str());
    return true;
  }

  InputStart start;
  {
    IPC::sharedPage page(confPageName, confPageSize, false, true);
    IPC::semaphore lock(confLockName, O_CREAT | O_RDWR, 0777, 1);
    if (lockFailed(lock)) return false;
    IPC::semGuard guard(&lock);
    if (!readInputStart(pageScan(page), streamname, filename, start)) return false;
  }  // posted and closed here, before any fork

  DIAG_MSG(DIAG_INFO, "Starting %s -s %s %s", start.program.c_str(), streamname.c_str(),
           filename.c_str());
  // Built to size rather than in a fixed array: however many parameters the
  // stream has, all of them are passed, and each is exactly one argument.
  std::vector<std::string> args = {start.program, "-s", streamname, filename};
  const uint32_t level = Util::Config::printDebugLevel;
  if (level != DIAG_WARN && !start.params.count("--debug")) {
    args.push_back("--debug");
    args.push_back(std::to_string(level));
  }
  for (const auto& p : start.params) {
    DIAG_MSG(DIAG_INFO, "  Option %s = %s", p.first.c_str(), p.second.c_str());
    args.push_back(p.first);
    args.push_back(p.second);
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  // Whatever the caller buffered is written now: an exec would drop it, and
  // a forked copy must not write it a second time.
  fflush(nullptr);
  if (!forkFirst) {
    DIAG_MSG(DIAG_DONTEVEN, "Not forking");
    execInput(start.program.c_str(), argv.data(), streamname.c_str(), level);
  }
  DIAG_MSG(DIAG_DONTEVEN, "Forking");
  pid_t pid = fork();
  if (pid < 0) {
    DIAG_MSG(DIAG_FAIL, "Forking process for stream %s failed: %s", streamname.c_str(),
             strerror(errno));
    return false;
  }
  if (pid == 0) execInput(start.program.c_str(), argv.data(), streamname.c_str(), level);
  for (int i = 0; i < 39 && !streamAlive(streamname); ++i) Util::wait(250);
  return streamAlive(streamname);
}
