// HTTP request heads: parsing in pieces, the limits, and reading from a
// real loopback connection within the time limit.
#include "http.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "bit.h"
#include "socket.h"
#include "test_util.h"

namespace {

// Feeds the whole text to a fresh parser in one piece. The request is copied out whatever the
// status, so callers check for Complete before they use its fields.
HTTP::Status parseAll(const std::string& text, HTTP::Request* out = nullptr) {
  HTTP::Parser p;
  HTTP::Status s = p.feed(text.data(), text.size());
  if (out) *out = p.request();
  return s;
}

TEST(HttpParser, RequestHeadsAndTheirStatus) {
  struct Case {
    const char* name;
    std::string in;
    HTTP::Status want;
  };
  // Incomplete is kept for heads that may still become valid, while BadRequest is final. A string
  // with a NUL needs an explicit length, or it would end there. The last row is binary data with a
  // newline at its end, so that it forms a whole first line.
  const Case cases[] = {
      {"GET 1.1", "GET /a.flv HTTP/1.1\r\nHost: x\r\n\r\n", HTTP::Complete},
      {"GET 1.0 bare LF", "GET /a.flv HTTP/1.0\n\n", HTTP::Complete},
      {"blank lines first", "\r\n\r\nGET / HTTP/1.0\r\n\r\n", HTTP::Complete},
      {"absolute form", "GET http://h:1/a.flv HTTP/1.1\r\n\r\n", HTTP::Complete},
      {"no end yet", "GET / HTTP/1.1\r\nHost: x\r\n", HTTP::Incomplete},
      {"cut request line", "GET /a.f", HTTP::Incomplete},
      {"no version", "GET /\r\n\r\n", HTTP::BadRequest},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", HTTP::BadRequest},
      {"bad version", "GET / HTTP/x.1\r\n\r\n", HTTP::BadRequest},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", HTTP::VersionNotSupported},
      {"relative target", "GET a.flv HTTP/1.1\r\n\r\n", HTTP::BadRequest},
      {"method not a token", "G(T / HTTP/1.1\r\n\r\n", HTTP::BadRequest},
      {"bare CR", "GET / HTTP/1.1\rHost: x\r\n\r\n", HTTP::BadRequest},
      {"NUL in header", std::string("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 27), HTTP::BadRequest},
      {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", HTTP::BadRequest},
      {"space before colon", "GET / HTTP/1.1\r\nA : b\r\n\r\n", HTTP::BadRequest},
      {"no colon", "GET / HTTP/1.1\r\nAb\r\n\r\n", HTTP::BadRequest},
      {"not HTTP at all", "\x16\x03\x01\x02\x05\x01\xfc\x03\x03\n", HTTP::BadRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseAll(c.in), c.want);
  }
}

// Header names match in any case, and spaces and tabs around values are removed. Query values are
// decoded, so a+b%21 becomes "a b!", while path() keeps %20 as it was sent.
TEST(HttpParser, FieldsAndQueryParameters) {
  HTTP::Request r;
  ASSERT_EQ(parseAll("GET /live/a%20b.flv?x=1&start=1500&e&p=a+b%21 HTTP/1.1\r\n"
                     "host:  example  \r\nUser-Agent: t\t\r\nX-Empty:\r\n\r\n",
                     &r),
            HTTP::Complete);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.path(), "/live/a%20b.flv");
  EXPECT_EQ(r.getHeader("HOST"), "example");
  EXPECT_EQ(r.getHeader("user-agent"), "t");
  // An empty header and a missing one both give "", so getHeader can't tell them apart. getParam
  // can: it returns true for "e", which has no value, and false for "nothere".
  EXPECT_EQ(r.getHeader("x-empty"), "");
  EXPECT_EQ(r.getHeader("missing"), "");
  std::string v;
  EXPECT_TRUE(r.getParam("start", v));
  EXPECT_EQ(v, "1500");
  EXPECT_TRUE(r.getParam("e", v));
  EXPECT_EQ(v, "");
  EXPECT_TRUE(r.getParam("p", v));
  EXPECT_EQ(v, "a b!");
  EXPECT_FALSE(r.getParam("nothere", v));
  ASSERT_EQ(parseAll("GET http://h:8080/x.flv?start=3 HTTP/1.0\r\n\r\n", &r), HTTP::Complete);
  EXPECT_EQ(r.path(), "/x.flv");
  ASSERT_EQ(parseAll("GET http://h HTTP/1.0\r\n\r\n", &r), HTTP::Complete);
  // An absolute target without a path still gives "/".
  EXPECT_EQ(r.path(), "/");
}

// Every split of a request gives the same result as one piece, and the
// bytes after the head are counted, not taken.
TEST(HttpParser, AnySplitGivesTheSameRequest) {
  const std::string text = "GET /s.flv?start=7 HTTP/1.1\r\nHost: h\r\nA: 1\r\n\r\nBODY";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    HTTP::Parser p;
    HTTP::Status s = p.feed(text.data(), cut);
    // The rest is fed only while the head is incomplete. Once the first piece holds the whole
    // head, what follows the cut never reaches this parser.
    if (s == HTTP::Incomplete) s = p.feed(text.data() + cut, text.size() - cut);
    ASSERT_EQ(s, HTTP::Complete) << cut;
    EXPECT_EQ(p.request().url, "/s.flv?start=7");
    ASSERT_EQ(p.request().headers.size(), 2u);
    const size_t head = text.size() - 4;
    // The head is 46 of the 50 bytes. A cut before 46 means that the second piece brings all 4
    // body bytes, and a cut at 48 means that the first piece brought only 2 of them.
    EXPECT_EQ(p.leftover(), cut < head ? 4u : cut - head) << cut;
    EXPECT_EQ(p.feed("x", 1), HTTP::Complete);  // settled
  }
}

TEST(HttpParser, LimitsOnLineHeadersAndCount) {
  // The 14 is "GET /" with 5 characters and " HTTP/1.1" with 9, so the line is exactly at the
  // limit without its line end.
  std::string atLimit = "GET /" + std::string(HTTP::maxRequestLine - 14, 'a') + " HTTP/1.1";
  ASSERT_EQ(atLimit.size(), HTTP::maxRequestLine);
  EXPECT_EQ(parseAll(atLimit + "\r\n\r\n"), HTTP::Complete);
  EXPECT_EQ(parseAll(atLimit + "a\r\n\r\n"), HTTP::BadRequest);
  // Known to be too long before its end arrives, however it is split.
  HTTP::Parser p;
  std::string longLine = "GET /" + std::string(HTTP::maxRequestLine, 'a');
  EXPECT_EQ(p.feed(longLine.data(), 100), HTTP::Incomplete);
  // No line end has come yet, but the line is already past the limit. The parser must refuse it
  // now, or a peer could make it store an endless line.
  EXPECT_EQ(p.feed(longLine.data() + 100, longLine.size() - 100), HTTP::BadRequest);

  std::string head = "GET / HTTP/1.1\r\n";
  std::string big = head + "X: " + std::string(100000, 'b') + "\r\n\r\n";
  EXPECT_EQ(parseAll(big), HTTP::HeadersTooLarge);
  std::string nearly =
      head + "X: " + std::string(HTTP::maxHeaderBytes - head.size() - 7, 'b') + "\r\n\r\n";
  ASSERT_EQ(nearly.size(), HTTP::maxHeaderBytes);
  EXPECT_EQ(parseAll(nearly), HTTP::Complete);
  EXPECT_EQ(parseAll(nearly.substr(0, nearly.size() - 4) + "b\r\n\r\n"), HTTP::HeadersTooLarge);
  std::string many = head;
  // 101 short fields make a head of only 624 bytes, so this is about the number of fields and not
  // their size. Fields with the same name count one by one.
  for (int i = 0; i < 101; ++i) many += "A: b\r\n";
  EXPECT_EQ(parseAll(many + "\r\n"), HTTP::HeadersTooLarge);
}

// The answer is read back through a socket pair, so the test sees the bytes that sendError really
// puts on the connection.
TEST(Http, ResponseHeadAndErrorAnswer) {
  EXPECT_EQ(HTTP::responseHead(200, {{"Content-Type", "video/x-flv"}, {"Connection", "close"}}),
            "HTTP/1.0 200 OK\r\nContent-Type: video/x-flv\r\nConnection: close\r\n\r\n");
  EXPECT_STREQ(HTTP::reason(431), "Request Header Fields Too Large");
  EXPECT_STREQ(HTTP::reason(299), "Unknown");
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Socket::Connection c(sv[0]);
  HTTP::sendError(c, 405);
  c.close();
  char buf[512];
  // The peer has closed by now, but what it sent waits in the socket's buffer and can still be
  // read.
  ssize_t n = read(sv[1], buf, sizeof(buf));
  ASSERT_GT(n, 0);
  std::string got(buf, (size_t)n);
  EXPECT_EQ(got.rfind("HTTP/1.0 405 Method Not Allowed\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("\r\nAllow: GET\r\n"), std::string::npos);
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos);
  // 23 is the length of the expected body with its newline, so the answer must end with exactly
  // this text.
  EXPECT_EQ(got.substr(got.size() - 23), "405 Method Not Allowed\n");
  ::close(sv[1]);
}

// A pair of connected loopback sockets, one side wrapped as a Connection.
class HttpRead : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, so tests running side by side don't collide.
    // getsockname then tells which one it was, in network byte order.
    Socket::Server server(0, std::string("127.0.0.1"));
    ASSERT_TRUE(server.connected());
    sockaddr_in addr;
    socklen_t len = sizeof(addr);
    getsockname(server.getSocket(), (sockaddr*)&addr, &len);
    client_ = Socket::Connection("127.0.0.1", ntohs(addr.sin_port));
    // The client is connected before accept() is called, as the system completes the handshake for
    // a listening socket by itself. That is why no second thread is needed here.
    ASSERT_TRUE(client_.connected());
    conn_ = server.accept(false);
    // The listening socket is no longer needed: the accepted connection is independent of it.
    server.close();
    ASSERT_TRUE(conn_.connected());
  }
  void TearDown() override {
    client_.close();
    conn_.close();
  }
  Socket::Connection client_, conn_;
};

TEST_F(HttpRead, RequestArrivingInPiecesIsRead) {
  std::thread t([this] {
    // The first piece ends in the middle of "HTTP", and the pause makes it likely that readRequest
    // sees it alone and has to wait for the rest.
    client_.SendNow("GET /a.flv HT");
    Util::sleep(50);
    client_.SendNow("TP/1.1\r\nHost: h\r\n\r\n");
  });
  HTTP::Request r;
  // This must not be an ASSERT: returning before the join would destroy a running thread and end
  // the program.
  EXPECT_EQ(HTTP::readRequest(conn_, r, 2000), HTTP::Complete);
  t.join();
  EXPECT_EQ(r.path(), "/a.flv");
  EXPECT_TRUE(conn_.connected());
}

TEST_F(HttpRead, SilentPeerTimesOutAndClosedPeerIsSeen) {
  HTTP::Request r;
  long long start = Util::getMS();
  client_.SendNow("GET / HTTP/1.1\r\n");  // then nothing more
  // The peer stays connected and has sent a valid start, so only the time limit can end this call.
  EXPECT_EQ(HTTP::readRequest(conn_, r, 300), HTTP::TimedOut);
  long long took = Util::getMS() - start;
  // The lower bound leaves 10 ms for rounding of the clock. The upper one is wide, so a slow
  // machine passes but a hang doesn't.
  EXPECT_GE(took, 290);
  EXPECT_LT(took, 2000);
  client_.close();
  // A closed peer must be told apart from a silent one, so this expects Closed and not TimedOut.
  EXPECT_EQ(HTTP::readRequest(conn_, r, 2000), HTTP::Closed);
}

}  // namespace
