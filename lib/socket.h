// Received-data buffers, stream connections and listening sockets.
// Connection and Server are handles: copies share one descriptor, and only
// close() or drop() releases it, never a destructor. Nothing here throws;
// failures come back as false, 0, "" or an unconnected object, with a
// diagnostic message where the reason is known.
#ifndef VORN_SOCKET_H
#define VORN_SOCKET_H
#include <netdb.h>
#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>

#pragma GCC visibility push(default)

namespace Socket {

// Bytes received on a connection and not yet consumed, read oldest first.
// Parts are allocated separately so that appending never moves buffered
// bytes. The byte total is kept as data comes and goes, so bytes() and
// available() cost the same however many parts there are. Copies are deep.
// No lock: one thread at a time.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer& other) = default;
  Buffer& operator=(const Buffer& other) = default;

  // Drops emptied parts from the oldest end, then counts the parts.
  unsigned int size();
  // Buffered bytes, but at most max.
  unsigned int bytes(unsigned int max);
  void append(const std::string& newdata);
  // Splits data into parts that end after a newline or at 4097 bytes and
  // adds them as the newest data. Warns on every call while more than
  // 5000 parts are held; growth is not limited here (see spool()).
  void append(const char* newdata, unsigned int len);
  // Puts data back as one part, unsplit, to be read before everything else.
  void prepend(const std::string& newdata);
  void prepend(const char* newdata, unsigned int len);
  // Whether at least count bytes are buffered. False on a buffer without
  // parts even for count 0.
  bool available(unsigned int count);
  // Takes exactly count bytes from the oldest end. With fewer buffered it
  // returns "" and takes nothing; use available() to tell that from 0.
  std::string remove(unsigned int count);
  // As remove(), but leaves the buffer unchanged.
  std::string copy(unsigned int count);
  // Moves up to max bytes from the oldest end into dest, which must hold
  // max bytes, and returns how many: fewer only when fewer are buffered.
  // The way to take a large amount without a second copy.
  unsigned int take(char* dest, unsigned int max);
  // The oldest part; the caller may erase what it consumed from its front.
  // Without parts, an empty string shared by the whole process (emptied
  // again before it is handed out); it must not be kept across calls.
  std::string& get();
  void clear();

 private:
  std::deque<std::string> data_;  // newest at the front, oldest at the back
  uint64_t total_ = 0;            // bytes in all parts, once settled
  // get() hands out the oldest part for changing in place; its length then
  // is remembered, and the next call counts the difference into total_.
  bool lent_ = false;
  size_t lentSize_ = 0;
  void settle();
  void appendBytes(const char* newdata, size_t len);
};

// A byte stream to a peer: a TCP connection, a local (Unix-domain) socket,
// or a pair of plain descriptors such as pipes. A handle: copies share the
// descriptors (the received data is duplicated), the destructor closes
// nothing, and the owner decides which copy calls close() or drop(). No
// lock: one thread at a time. Writes never raise SIGPIPE; a peer that has
// gone shows as a closed connection.
class Connection {
 public:
  // Not connected.
  Connection();
  // Wraps an open socket, e.g. one from accept(); -1 gives an unconnected
  // object.
  explicit Connection(int sock);
  // Writes go to write, reads come from read (e.g. the pipes to a child).
  Connection(int write, int read);
  // Connects to the local stream socket at path address. On failure logs
  // at FAIL, keeps the reason for getError() and stays unconnected; a path
  // too long for a local socket address fails the same way.
  Connection(std::string address, bool nonblock = false);
  // Opens a TCP connection to host:port, trying every address the name
  // resolves to in order. On failure logs at FAIL and stays unconnected;
  // getError() then holds the reasons. After success the host text holds
  // the reasons of the attempts that failed first (usually ""). The
  // default keeps Connection("host", 80) from meaning a local path.
  Connection(std::string host, int port, bool nonblock = false);

  // Shuts the socket down for both directions, then drop().
  void close();
  // Closes every descriptor that is set, exactly once each.
  void drop();
  bool connected() const;
  explicit operator bool() const { return connected(); }
  // Same descriptors.
  bool operator==(const Connection& other) const;
  bool operator!=(const Connection& other) const { return !(*this == other); }
  // The socket, else the write descriptor, else the read descriptor, or -1.
  int getSocket();
  // The socket as it is; -1 for a descriptor pair.
  int getPureSocket();
  void setBlocking(bool blocking);
  // Of the first set descriptor (socket, write, read); false if none.
  bool isBlocking();

  // Seconds since 1970 at construction.
  uint64_t connTime();
  uint64_t dataUp();    // bytes written
  uint64_t dataDown();  // bytes read, peeked bytes included
  void addUp(unsigned int n);
  void addDown(unsigned int n);
  // Zeroes both byte counters; the connection time stays.
  void resetCounter();
  // "S <host> <C> <seconds open> <up> <down>\n"; each number is the low 32
  // bits of its value in decimal.
  std::string getStats(std::string C);

  std::string getHost() const;
  void setHost(std::string host);
  // The host text: for a failed outgoing connection, why it failed.
  std::string getError();
  // The host text resolved to 16 address bytes (IPv4 as ::ffff:a.b.c.d),
  // or "" when the host text is empty or (logged at FAIL) unresolvable.
  std::string getBinHost();
  // Whether the host text is the address that addr resolves to, as text;
  // an IPv4 address also matches its "::ffff:" form.
  bool isAddress(std::string addr);
  // True once a read or write failed with an error that is not retried.
  bool hadError() const { return error_; }

  // One read of at most len bytes into buffer, which must hold len bytes.
  // Returns the bytes read; 0 when nothing was waiting or the call was
  // interrupted (the connection stays open), and 0 with the connection
  // closed at end of stream or on an error. flags is 0, MSG_PEEK or
  // MSG_DONTWAIT. A peek on a descriptor that is not a socket reads
  // nothing, since a pipe cannot give bytes back. MSG_DONTWAIT reads only
  // what is waiting, also on a blocking connection and on descriptors that
  // are not sockets.
  int iread(void* buffer, int len, int flags = 0);
  // One read of at most 4096 bytes appended to buf; true if any came.
  bool iread(Buffer& buf, int flags = 0);
  // One write of at most len bytes. Returns the bytes written; 0 when the
  // descriptor would block, and 0 with the connection closed (error flag
  // set) on any error, an interrupted write included. A pair without a
  // write descriptor writes nothing and stays open; likewise iread on a
  // pair without a read descriptor.
  int iwrite(const void* data, int len);
  // Writes once from the front of data and erases what was written; true
  // if anything was written.
  bool iwrite(std::string& data);
  // One read into Received(). While that holds more than 10000 parts it
  // reads nothing and returns true, so a reader that does not consume
  // cannot grow it without bound. False when nothing was read.
  bool spool();
  // Empties Received(), then peeks waiting bytes into it without taking
  // them from the socket. True if any were there.
  bool peek();
  // Waits at most timeoutMs (signals do not cut the wait short) until a
  // read would not block: data, end of stream or an error is waiting. So a
  // caller can bound its wait on a blocking connection as on a
  // non-blocking one. False after the wait, at once when not connected or
  // without a read descriptor.
  bool readable(int timeoutMs);
  Buffer& Received();
  // Writes all len bytes, blocking, in pieces of at most 8092 bytes; a
  // non-blocking connection is non-blocking again afterwards. Stops early
  // only when the connection closes, which is how a caller sees failure,
  // or at once on a pair without a write descriptor.
  void SendNow(const char* data, size_t len);
  void SendNow(const char* data);
  void SendNow(const std::string& data);

 private:
  int sock_ = -1;            // used for both directions when set
  int pipes_[2] = {-1, -1};  // write, read: used when there is no socket
  std::string remotehost_;
  uint64_t up_ = 0;
  uint64_t down_ = 0;
  uint64_t conntime_ = 0;
  Buffer downbuffer_;
  bool error_ = false;
  // Whether the read descriptor turned out not to be a socket, so later
  // reads go straight to read() instead of failing recv() first.
  bool readIsPlain_ = false;
  bool writeIsPlain_ = false;  // likewise for the write descriptor
  void clear();
};

// A listening stream socket: TCP (one dual-stack IPv6 socket if possible,
// else IPv4) or a local socket path. A handle: copies share the
// descriptor and the destructor closes nothing. One thread accepts.
class Server {
 public:
  Server();
  // Listens on port at interface address hostname ("" or "0.0.0.0": all
  // interfaces): first IPv6bind, then IPv4bind; if both fail logs at FAIL
  // and stays not listening. Port 0 takes a free port (see getsockname).
  Server(int port, std::string hostname, bool nonblock = false);
  // Listens at the local socket path address, replacing any file there.
  // Failure is logged at ERROR; the server then is not listening.
  Server(std::string address, bool nonblock = false);

  // One attempt each; true when listening. Every failed step keeps the
  // system's reason (see getError) and closes the attempt's socket. A
  // port outside 0-65535 fails without a message, with the reason EINVAL.
  // So does an interface text that is no address of the attempt's family,
  // except that IPv6bind then leaves the reason as it was (the IPv4
  // attempt follows).
  bool IPv6bind(int port, std::string hostname, bool nonblock);
  bool IPv4bind(int port, std::string hostname, bool nonblock);
  // The next waiting connection, with the peer's address as host text
  // ("::ffff:a.b.c.d" for IPv4 peers of a dual-stack socket,
  // "UNIX_SOCKET" for local ones); an unconnected one when nothing waits.
  // When there is no descriptor or memory for the connection (EMFILE,
  // ENFILE, ENOBUFS, ENOMEM) it stays waiting, the server keeps listening
  // and starved() is true: the caller waits before trying again. Such a
  // shortage logs WARN "Cannot accept on server socket %d: %s; connections
  // wait until there is room" once: again only when it comes back after a
  // second without one. Any other error of the listening socket itself
  // closes the server.
  Connection accept(bool nonblock = false);
  // Whether the last accept failed for want of descriptors or memory.
  bool starved() const { return starved_; }
  void setBlocking(bool blocking);
  bool isBlocking();
  // Shuts the socket down for both directions (also for other processes
  // sharing it), then drop().
  void close();
  // Closes this process's descriptor only.
  void drop();
  bool connected() const;
  int getSocket();
  // The system's error text of the last step that failed; "" if none did.
  std::string getError() const { return error_; }

 private:
  std::string error_;
  int sock_ = -1;
  bool starved_ = false;
  long long lastShortage_ = -1;  // monotonic ms of the last starved accept; -1: none yet
};

// Only O_NONBLOCK changes; the other status flags keep their values.
void setFDBlocking(int fd, bool blocking);
bool isFDBlocking(int fd);
std::string uint2string(unsigned int n);
// Text of a binary address: 4 bytes as a dotted quad, 16 bytes as a dotted
// quad when IPv4-mapped or else eight unshortened groups of lowercase hex;
// any other length gives "unknown".
void hostBytesToStr(const char* bytes, size_t len, std::string& target);
// getaddrinfo, except that AI_ADDRCONFIG never hides an address that can
// be used: glibc does not count loopback addresses as configured, so on a
// host with nothing but loopback every lookup with AI_ADDRCONFIG fails,
// literal addresses included. A literal address needs no name service and
// is taken as it stands; a name (or no host, for the any-address) is looked
// up with the hints, and only when that finds nothing once more without
// AI_ADDRCONFIG. Returns getaddrinfo's code; free the result with
// freeaddrinfo.
int lookup(const char* host, const char* service, const addrinfo& hints, addrinfo** result);

}  // namespace Socket

#pragma GCC visibility pop
#endif  // VORN_SOCKET_H
