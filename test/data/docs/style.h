// Every shape of comment that the headers use, for the check that the API
// reference builds from any header written in the house style: <tags>,
// @names, #numbers, 100%, $HOME, "quotes', C:\path and \n, ::ffff:1.2.3.4,
// `code with <b> and \n`, an odd ` tick, e.g. this, i.e. that, -- and ---.
//
//   "table"   indented lines keep their layout
//             with hanging lines
//   - a list item
//     continued
// Back to text: 1. not a list, # not a heading, * not a bullet.
#ifndef VORN_DOCS_STYLE_H
#define VORN_DOCS_STYLE_H
#include <stdint.h>

#include <string>

#define STYLE_LIMIT 16  // at most this many, see <limits>
// A macro with a body on several lines.
#define STYLE_TWICE(x) \
  do {                 \
    (x);               \
    (x);               \
  } while (0)

namespace Socket {
class Connection;
}

#pragma GCC visibility push(default)

namespace Style {

// A value that the readers accept: 0x00 to 0xFF, "//" inside is no comment.
constexpr const char* slashes = "http://example//";
constexpr char quote = '"';
constexpr long long big = 1'000'000;

// The kinds, each with its own words.
enum Kind {
  NONE = 0,   // nothing yet
  SOME = 1,   // a few, at most STYLE_LIMIT
              // (a continuation of that member's words)
  ALL = 0xFF  // every one
};
enum class Small : uint8_t { A, B };  // a scoped enum on one line

// A record with plain fields.
struct Record {
  int a;          // first
  std::string b;  // second, with a <tag> & an @ sign
  // A field documented from above.
  long long c = 0;
  struct Inner {
    int x;  // inner field
  } inner;
};

// A class whose members carry each kind of comment.
class Thing {
 public:
  // Makes an empty thing.
  Thing();
  // Makes one from text; "" gives an empty one.
  explicit Thing(const std::string& text);
  ~Thing();
  Thing(const Thing&) = delete;
  Thing& operator=(const Thing&) = delete;

  // Overloads share these words.
  void put(int v);
  void put(const std::string& v);
  void put(const char* data, size_t len,  // the bytes
           bool copy = true);             // whether to keep a copy

  // Inline, with a comment in its body that stays plain.
  int twice(int v) const {
    // why: the compiler folds this
    return v * 2;
  }
  template <typename T, typename = typename std::enable_if<std::is_integral<T>::value>::type>
  T cast(long long v) const {
    return (T)v;
  }
  // Several names under one comment: the first carries it.
  bool isA() const { return kind_ == NONE; }
  bool isB() const { return kind_ == SOME; }

  // Comparisons.
  bool operator==(const Thing& o) const;
  bool operator!=(const Thing& o) const;
  // The table below, indented:
  //   1  one
  //   2  two
  unsigned int count() const;

 private:
  // Not part of the reference.
  Kind kind_ = NONE;  // the current kind
  int n_ = 0;
};

// A function declared over several lines with its words above.
bool parse(const char* data, unsigned int len, unsigned int& i, std::string& out);
// An initialiser on several lines, comments inside stay plain.
constexpr int table[] = {
    1,  // one
    2,  // two
};

namespace detail {
// A nested namespace.
int helper(int v);
}  // namespace detail

}  // namespace Style

extern "C" {
// A C function.
int style_c_function(int v);
}

// A global outside any namespace.
extern const char* const STYLE_NAMES[3];

#pragma GCC visibility pop
#endif  // VORN_DOCS_STYLE_H
