#include "config.h"

#include <errno.h>
#include <getopt.h>
#include <stdlib.h>

#include <deque>
#include <iostream>
#include <map>
#include <vector>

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
  opt = std::move(option);
  if (opt.isMember("default")) {
    if (!opt.isMember("value")) opt["value"].append(opt["default"]);
    opt.removeMember("default");
  }
  if (unmatchable(opt)) {
    DIAG_MSG(DIAG_ERROR, "Option %s has a long name but no short letter; it cannot be given",
             name.c_str());
  }
  longCount_ = 0;
  for (const JSON::Member& m : vals_.members()) {
    if (m.val->isMember("long")) ++longCount_;
  }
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
    if (opt.isMember("short")) w += opt["short"].asString().size() + 3;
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
    bool hasLong = opt.isMember("long"), hasShort = opt.isMember("short");
    if (hasLong || hasShort) {
      std::string text;
      if (hasLong) text = "--" + opt["long"].asString();
      if (hasLong && hasShort) text += ", ";
      if (hasShort) text += "-" + opt["short"].asString();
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
  long long required = 0;
  for (const JSON::Member& m : vals_.members()) {
    const JSON::Value& opt = *m.val;
    if (opt.isMember("short")) {
      shortOpts += opt["short"].asString();
      if (opt.isMember("arg")) shortOpts += ":";
    }
    if (opt.isMember("long") && !unmatchable(opt)) {
      names.push_back(opt["long"].asString());
      longOpts.push_back({names.back().c_str(),
                          opt.isMember("arg") ? required_argument : no_argument, nullptr,
                          (unsigned char)opt["short"].asStringRef()[0]});
    }
    if (opt.isMember("arg_num") && (!opt["value"].isArray() || opt["value"].size() == 0)) {
      if (opt["arg_num"].asInt() > required) required = opt["arg_num"].asInt();
    }
  }
  longOpts.push_back({nullptr, 0, nullptr, 0});

  int c;
  while ((c = getopt_long(argc, argv, shortOpts.c_str(), longOpts.data(), nullptr)) != -1) {
    if (c == 'h' || c == '?') helpAndExit(*this);
    if (c == 'v') {
      printVersion(std::cout);
      std::cout.flush();
      exit(0);
    }
    for (const JSON::Member& m : vals_.members()) {
      JSON::Value& opt = *m.val;
      // Read through a const reference: the modifiable lookup would add
      // "short" to every option it passes.
      const std::string& letter = static_cast<const JSON::Value&>(opt)["short"].asStringRef();
      if (letter.empty() || (unsigned char)letter[0] != (unsigned char)c) continue;
      if (opt.isMember("arg")) {
        opt["value"].append(std::string(optarg ? optarg : ""));
      } else {
        opt["value"].append((long long)1);
      }
      break;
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
