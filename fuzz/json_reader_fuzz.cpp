// The text reader against the reader as it was before it was made faster,
// kept here as plain code on the public interface: the same text must give
// the same tree, from a string and from a stream that can seek, and the
// stream must be left at the same place with the same end flag.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "diag.h"
#include "json.h"

namespace {
// Text in memory, one character at a time.
struct Source {
  const char* begin;
  const char* p;
  const char* end;
  bool stop = false;
  bool metEnd = false;  // looked for a character and found none
  bool good() {
    if (p < end) return true;
    metEnd = true;
    return false;
  }
  int peek() const { return (unsigned char)*p; }
  void take() { ++p; }
  void copyRun(std::string& out, char term) {
    while (good() && peek() != (unsigned char)term && peek() != '\\') {
      out.push_back((char)peek());
      take();
    }
  }
  void reserveRest(std::string&, char) {}
};

int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Reads n hex digit positions; a missing or non-hex character counts as 0.
unsigned int readHex(Source& s, int n) {
  unsigned int v = 0;
  for (int k = 0; k < n; ++k) {
    v <<= 4;
    if (s.good()) {
      v |= (unsigned int)hexValue(s.peek());
      s.take();
    }
  }
  return v;
}

void appendUtf8(std::string& out, unsigned int cp) {
  if (cp < 0x80) {
    out.push_back((char)cp);
  } else if (cp < 0x800) {
    char b[2] = {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    char b[3] = {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)),
                 char(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)),
                 char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// Reads a string body after its opening quote, up to the unescaped
// terminator (taken) or the end of the input.
void readString(Source& s, char term, std::string& out) {
  unsigned int held = 0;  // a high surrogate waiting for its low half
  bool first = true;
  while (true) {
    if (held && !(s.good() && s.peek() == '\\')) {
      appendUtf8(out, held);
      held = 0;
    }
    s.copyRun(out, term);
    if (!s.good()) break;
    if (first) {
      first = false;
      if (s.peek() == '\\') s.reserveRest(out, term);
    }
    int c = s.peek();
    s.take();
    if (c == (unsigned char)term) break;
    // c is a backslash.
    if (!s.good()) break;
    int e = s.peek();
    s.take();
    if (e == 'u') {
      unsigned int unit = readHex(s, 4);
      if (held) {
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          appendUtf8(out, 0x10000 + (held - 0xD800) * 1024 + (unit - 0xDC00));
          held = 0;
          continue;
        }
        appendUtf8(out, held);
        held = 0;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        held = unit;
      } else {
        appendUtf8(out, unit);
      }
      continue;
    }
    if (held) {
      appendUtf8(out, held);
      held = 0;
    }
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'x':
        out.push_back((char)readHex(s, 2));
        break;
      default:
        out.push_back((char)e);
        break;
    }
  }
  if (held) appendUtf8(out, held);
}

// Skips a literal's remaining letters, up to a ",", "]" or "}".
void skipLiteral(Source& s) {
  while (s.good()) {
    int c = s.peek();
    if (c == ',' || c == ']' || c == '}') break;
    s.take();
  }
}

void readValue(Source& s, JSON::Value& out, unsigned int depth);

JSON::Value readChild(Source& s, unsigned int depth) {
  JSON::Value child;
  readValue(s, child, depth + 1);
  return child;
}

bool tooDeep(Source& s, unsigned int depth) {
  if (depth < JSON::maxDepth) return false;
  s.stop = true;
  return true;
}

void readValue(Source& s, JSON::Value& out, unsigned int depth) {
  std::vector<JSON::Value> arr;
  std::vector<std::pair<std::string, JSON::Value>> gathered;
  std::string str;
  bool inObj = false, inArr = false, neg = false;
  JSON::ValueType type = JSON::EMPTY;
  unsigned long long num = 0;  // wraps on overflow; never undefined
  bool done = false;
  std::string key;
  while (!done && !s.stop && s.good()) {
    int c = s.peek();
    switch (c) {
      case '{':
        if (tooDeep(s, depth)) break;
        s.take();
        inObj = true;
        type = JSON::OBJECT;
        break;
      case '[': {
        if (tooDeep(s, depth)) break;
        s.take();
        inArr = true;
        type = JSON::ARRAY;
        JSON::Value child = readChild(s, depth);
        if (!child.isNull()) arr.push_back(std::move(child));
        break;
      }
      case '"':
      case '\'':
        s.take();
        if (inObj) {
          key.clear();
          readString(s, (char)c, key);
          JSON::Value child = readChild(s, depth);
          gathered.emplace_back(std::move(key), std::move(child));
        } else {
          type = JSON::STRING;
          readString(s, (char)c, str);
          done = true;
        }
        break;
      case ',':
        if (!inObj && !inArr) {
          done = true;
          break;
        }
        s.take();
        if (inArr) {
          arr.push_back(readChild(s, depth));
        }
        break;
      case '-':
        s.take();
        neg = true;
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        type = JSON::INTEGER;
        do {
          num = num * 10 + (unsigned long long)(s.peek() - '0');
          s.take();
        } while (s.good() && s.peek() >= '0' && s.peek() <= '9');
        break;
      case 't':
      case 'T':
        skipLiteral(s);
        type = JSON::BOOL;
        num = 1;
        done = true;
        break;
      case 'f':
      case 'F':
        skipLiteral(s);
        type = JSON::BOOL;
        num = 0;
        done = true;
        break;
      case 'n':
      case 'N':
        skipLiteral(s);
        type = JSON::EMPTY;
        done = true;
        break;
      case ']':
        if (inArr) s.take();
        done = true;
        break;
      case '}':
        if (inObj) s.take();
        done = true;
        break;
      default:
        s.take();
        break;
    }
  }
  // The type the text ended with decides; children of another kind are
  // dropped.
  switch (type) {
    case JSON::OBJECT:
      out["x"];
      out.removeMember("x");
      for (auto& m : gathered) out[m.first] = std::move(m.second);  // a later duplicate wins
      break;
    case JSON::ARRAY:
      out.append(1);
      out.shrink(0);
      for (JSON::Value& e : arr) out.append(std::move(e));
      break;
    case JSON::STRING:
      out = str;
      break;
    case JSON::INTEGER:
      out = (long long)(neg ? 0ULL - num : num);
      break;
    case JSON::BOOL:
      out = num != 0;
      break;
    default:
      break;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Util::DebugLevel::printDebugLevel = DIAG_NONE;  // the depth warning
  std::string text(reinterpret_cast<const char*>(data), size);
  Source s{text.data(), text.data(), text.data() + text.size()};
  JSON::Value expect;
  if (s.good()) readValue(s, expect, 0);
  JSON::Value got = JSON::fromString(text);
  if (got != expect || got.toString() != expect.toString()) abort();
  std::istringstream in(text);
  JSON::Value streamed(in);
  if (streamed != expect) abort();
  if (in.eof() != s.metEnd) abort();
  in.clear();
  if ((long long)in.tellg() != (long long)(s.p - s.begin)) abort();
  return 0;
}
