#include "http.h"

#include <string.h>
#include <sys/socket.h>

#include "bit.h"
#include "socket.h"

namespace {

// More header lines than this are refused like an over-long head: each
// costs a little memory beyond its bytes, and no client here sends many.
constexpr size_t maxHeaderLines = 100;

// The characters of a method or header name (RFC 9110 tchar).
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return c && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(const char* p, size_t len) {
  if (!len) return false;
  for (size_t i = 0; i < len; ++i) {
    if (!isTokenChar((unsigned char)p[i])) return false;
  }
  return true;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c; }

bool sameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "%XX" escapes and "+" for a space; a "%" without two hex digits stays.
std::string decode(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 &&
               hexValue(in[i + 2]) >= 0) {
      out += (char)(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace

std::string HTTP::Request::path() const {
  size_t start = 0;
  if (url[0] != '/') {
    // The absolute form names the server too: the path starts after it.
    size_t scheme = url.find("://");
    size_t slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
    if (slash == std::string::npos) return "/";
    start = slash;
  }
  size_t q = url.find('?', start);
  return url.substr(start, q == std::string::npos ? std::string::npos : q - start);
}

std::string HTTP::Request::getHeader(const std::string& name) const {
  for (const auto& h : headers) {
    if (sameNoCase(h.first, name)) return h.second;
  }
  return "";
}

bool HTTP::Request::getParam(const std::string& name, std::string& value) const {
  size_t q = url.find('?');
  if (q == std::string::npos) return false;
  size_t at = q + 1;
  while (at <= url.size()) {
    size_t end = url.find('&', at);
    if (end == std::string::npos) end = url.size();
    std::string pair = url.substr(at, end - at);
    size_t eq = pair.find('=');
    if (decode(pair.substr(0, eq)) == name) {
      value = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
      return true;
    }
    at = end + 1;
  }
  return false;
}

HTTP::Parser::Parser() : total_(0), leftover_(0), sawRequestLine_(false), status_(Incomplete) {}

HTTP::Status HTTP::Parser::feed(const char* data, size_t len) {
  leftover_ = 0;
  if (status_ != Incomplete || !data) return status_;
  size_t i = 0;
  while (i < len) {
    const char* nl = (const char*)memchr(data + i, '\n', len - i);
    size_t end = nl ? (size_t)(nl - data) : len;
    size_t n = end - i;
    // Checked before anything is kept: a peer sending megabytes without a
    // line end costs no more than the limit. The request line may be
    // followed by a CR that only the LF after it shows to be a line end.
    size_t lineLimit = sawRequestLine_ ? maxHeaderBytes : maxRequestLine + 1;
    if (pending_.size() + n > lineLimit || total_ + n + (nl ? 1 : 0) > maxHeaderBytes) {
      return status_ = sawRequestLine_ ? HeadersTooLarge : BadRequest;
    }
    pending_.append(data + i, n);
    total_ += n;
    i = end;
    if (!nl) break;
    ++i;
    ++total_;
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    Status s = line(pending_.data(), pending_.size());
    pending_.clear();
    if (s != Incomplete) {
      if (s == Complete) leftover_ = len - i;
      return status_ = s;
    }
  }
  return status_;
}

HTTP::Status HTTP::Parser::line(const char* p, size_t len) {
  // A bare CR anywhere in a line, or a NUL, is no HTTP.
  if (memchr(p, '\r', len) || memchr(p, 0, len)) return BadRequest;
  if (!sawRequestLine_) {
    if (!len) return Incomplete;  // blank lines before a request are allowed
    if (len > maxRequestLine) return BadRequest;
    const char* end = p + len;
    const char* sp1 = (const char*)memchr(p, ' ', len);
    if (!sp1) return BadRequest;
    const char* sp2 = (const char*)memchr(sp1 + 1, ' ', (size_t)(end - sp1 - 1));
    if (!sp2) return BadRequest;
    if (!isToken(p, (size_t)(sp1 - p))) return BadRequest;
    if (sp2 == sp1 + 1) return BadRequest;
    for (const char* c = sp1 + 1; c < sp2; ++c) {
      if ((unsigned char)*c <= 0x20 || *c == 0x7f) return BadRequest;
    }
    // The origin form, or the absolute form that proxies send.
    size_t targetLen = (size_t)(sp2 - sp1 - 1);
    if (sp1[1] != '/' && !(targetLen > 7 && memcmp(sp1 + 1, "http://", 7) == 0)) {
      return BadRequest;
    }
    std::string version(sp2 + 1, (size_t)(end - sp2 - 1));
    if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || version[6] != '.' ||
        version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
      return BadRequest;
    }
    if (version[5] != '1') return VersionNotSupported;
    req_.method.assign(p, (size_t)(sp1 - p));
    req_.url.assign(sp1 + 1, (size_t)(sp2 - sp1 - 1));
    req_.version = version;
    sawRequestLine_ = true;
    return Incomplete;
  }
  if (!len) return Complete;
  // Folded continuation lines are obsolete and a known smuggling vector.
  if (p[0] == ' ' || p[0] == '\t') return BadRequest;
  const char* colon = (const char*)memchr(p, ':', len);
  if (!colon || !isToken(p, (size_t)(colon - p))) return BadRequest;
  const char* v = colon + 1;
  const char* end = p + len;
  while (v < end && (*v == ' ' || *v == '\t')) ++v;
  while (end > v && (end[-1] == ' ' || end[-1] == '\t')) --end;
  for (const char* c = v; c < end; ++c) {
    unsigned char u = (unsigned char)*c;
    if ((u < 0x20 && u != '\t') || u == 0x7f) return BadRequest;
  }
  if (req_.headers.size() >= maxHeaderLines) return HeadersTooLarge;
  req_.headers.emplace_back(std::string(p, (size_t)(colon - p)), std::string(v, (size_t)(end - v)));
  return Incomplete;
}

HTTP::Status HTTP::readRequest(Socket::Connection& conn, Request& req, int timeoutMs,
                               const std::atomic<bool>* active) {
  Parser parser;
  const long long deadline = Util::bootMS() + timeoutMs;
  char buf[4096];
  for (;;) {
    if (!conn.connected() || (active && !active->load())) return Closed;
    long long left = deadline - Util::bootMS();
    if (left <= 0) return TimedOut;
    if (left > timeoutMs) left = timeoutMs;  // the wall clock was set back
    if (active && left > 100) left = 100;
    if (!conn.readable((int)left)) continue;
    int n = conn.iread(buf, (int)sizeof(buf), MSG_DONTWAIT);
    if (n <= 0) continue;  // end of stream closes conn; the loop then says so
    Status s = parser.feed(buf, (size_t)n);
    if (s == Incomplete) continue;
    if (s == Complete) req = parser.request();
    return s;
  }
}

const char* HTTP::reason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::string HTTP::responseHead(int code,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.0 " + std::to_string(code) + " " + reason(code) + "\r\n";
  for (const auto& h : headers) out += h.first + ": " + h.second + "\r\n";
  out += "\r\n";
  return out;
}

void HTTP::sendError(Socket::Connection& conn, int code) {
  std::string body = std::to_string(code) + " " + reason(code) + "\n";
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "text/plain"},
      {"Content-Length", std::to_string(body.size())},
      {"Connection", "close"}};
  if (code == 405) headers.emplace_back("Allow", "GET");
  conn.SendNow(responseHead(code, headers) + body);
}
