// HTTP/1.0 and 1.1 requests as a small server reads them, and the status
// line and headers of its answer.
//
// A request is read within fixed limits, so that a peer cannot make a
// serving thread hold memory or wait without bound: the request line at most
// 8 KiB, the request line and the headers together at most 64 KiB, and the
// whole request within a time limit (10 s by default). Bodies are not read:
// the requests served here (GET) have none. Nothing here throws; the parser
// never reads past the bytes it is given and allocates only for bytes it has.
#ifndef VORN_HTTP_H
#define VORN_HTTP_H
#include <stddef.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#pragma GCC visibility push(default)

namespace Socket {
class Connection;
}

namespace HTTP {

// Longest request line, its line end not counted.
constexpr size_t maxRequestLine = 8192;
// Most bytes of the request line and headers together, line ends counted.
constexpr size_t maxHeaderBytes = 65536;
// Default time a peer has to send its whole request.
constexpr int requestTimeoutMs = 10000;

// One parsed request. Values are deep copies.
struct Request {
  std::string method;   // as sent, e.g. "GET"
  std::string url;      // the request target, e.g. "/a.flv?start=5"
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  // Header names as sent and values without surrounding blanks, in order.
  std::vector<std::pair<std::string, std::string>> headers;

  // The target without its query.
  std::string path() const;
  // The value of the first header of that name, compared without regard to
  // case; "" when there is none.
  std::string getHeader(const std::string& name) const;
  // Whether the query holds the parameter name (with or without a value),
  // and its value, percent-decoded ("+" is a space), in value.
  bool getParam(const std::string& name, std::string& value) const;
};

// What reading a request came to. The numeric value of the errors is the
// status code to answer with.
enum Status {
  Incomplete = 0,             // more bytes are needed
  Complete = 1,               // the request line and headers are in
  Closed = 2,                 // the peer closed before the request was complete
  TimedOut = 3,               // the time limit ran out
  BadRequest = 400,           // malformed, or a request line over maxRequestLine
  HeadersTooLarge = 431,      // request line and headers over maxHeaderBytes
  VersionNotSupported = 505,  // HTTP/2 and later in this framing
};

// Reads one request's head from bytes given in pieces of any size. Stops at
// the end of the headers (the empty line); bytes given after it are not
// looked at (leftover() counts them). Line ends are CRLF or a bare LF. A
// request line over maxRequestLine bytes is a BadRequest, as soon as that
// many bytes without a line end have arrived; headers that take the total
// over maxHeaderBytes are HeadersTooLarge, likewise without waiting for
// their end. Once the result is not Incomplete, further bytes change
// nothing.
class Parser {
 public:
  Parser();
  // Takes len more bytes; the result so far.
  Status feed(const char* data, size_t len);
  Status status() const { return status_; }
  // The request; whole once status() is Complete.
  const Request& request() const { return req_; }
  // Bytes of the last feed after the end of the headers.
  size_t leftover() const { return leftover_; }

 private:
  Status line(const char* p, size_t len);
  Request req_;
  std::string pending_;  // the line being read, without its end
  size_t total_;         // bytes of the head so far
  size_t leftover_;
  bool sawRequestLine_;
  Status status_;
};

// Reads one request from conn within timeoutMs (from the call), reading no
// more than the peer sends in one go past the head. Returns Complete with
// req filled, Closed, TimedOut or the error status; conn is left open in
// every case. The wait uses conn.readable, so it works on blocking and
// non-blocking connections, and a signal does not cut it short. When
// active is given, the wait also ends (as Closed) within 100 ms of it
// turning false, so that a server that stops is not held up by silent
// peers.
Status readRequest(Socket::Connection& conn, Request& req, int timeoutMs = requestTimeoutMs,
                   const std::atomic<bool>* active = nullptr);

// The standard reason phrase of a status code ("Unknown" for codes not
// used here).
const char* reason(int code);
// The status line ("HTTP/1.0 200 OK"), then each header as "Name: value",
// then the empty line; every line ends in CRLF. The answer's version is
// 1.0 whatever the request's: the server closes after each answer.
std::string responseHead(int code, const std::vector<std::pair<std::string, std::string>>& headers);
// Sends a short plain-text answer for an error code, with "Connection:
// close" (and "Allow: GET" for 405), blocking with conn.SendNow.
void sendError(Socket::Connection& conn, int code);

}  // namespace HTTP

#pragma GCC visibility pop
#endif  // VORN_HTTP_H
