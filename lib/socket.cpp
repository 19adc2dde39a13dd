#include "socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "bit.h"
#include "diag.h"

namespace {

// Longest part append() makes. Connections read at most 4096 bytes at a
// time, so a read without newlines always stays in one part.
constexpr unsigned int partLimit = 4097;
// Above this many parts append() warns; spool() stops reading above
// spoolLimit, which bounds a connection's buffer at about 41 MB.
constexpr size_t warnParts = 5000;
constexpr size_t spoolLimit = 10000;
// Size of the area a single read goes through.
constexpr int readArea = 4096;
// Largest piece SendNow hands to one write.
constexpr size_t sendPiece = 8092;
constexpr int listenBacklog = 100;

// The resolver and htons would both wrap a larger number to some other
// port; an out-of-range port fails instead of reaching the wrong one.
bool validPort(int port) { return port >= 0 && port <= 65535; }

// connect() that survives signals: an interrupted connect goes on in the
// background, so wait for it to finish and fetch its outcome. Sets errno
// and returns -1 on failure, like connect.
int connectFully(int fd, const sockaddr* addr, socklen_t len) {
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno != EINTR) return -1;
  while (true) {
    pollfd p = {fd, POLLOUT, 0};
    int r = poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    int err = 0;
    socklen_t errLen = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) return -1;
    if (err == 0) return 0;
    errno = err;
    return -1;
  }
}

// Fills a local socket address with path. Fails with ENAMETOOLONG when the
// path and its terminating zero do not fit (rather than cutting it or
// writing past the structure), and with EINVAL for a zero byte inside the
// path, which would silently name a different socket.
bool fillLocal(sockaddr_un& addr, const std::string& path) {
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() + 1 > sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Errors that Linux's accept() reports about the one connection it was
// about to hand over (the peer aborted, or a network error was pending on
// it); the listening socket itself is fine and must stay open.
bool isConnectionError(int err) {
  switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Errors that leave the pending connection queued because this process or
// the system has no descriptor or memory for it right now. They pass once
// something is released, so the listener must stay open.
bool isShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// write() on a plain descriptor without SIGPIPE: a pipe whose reader has
// gone then fails with EPIPE instead of ending the process. SIGPIPE is
// blocked for the call, and a SIGPIPE this write raised is taken back
// before the old mask returns; one that was pending already is left alone.
ssize_t writeNoSignal(int fd, const void* data, size_t len) {
  sigset_t pipeSet, oldSet, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  sigemptyset(&pending);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE);
  ssize_t r = ::write(fd, data, len);
  int err = errno;
  if (r < 0 && err == EPIPE && !wasPending) {
    timespec zero = {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
  errno = err;
  return r;
}

// close() exactly once: on Linux the descriptor is released even when
// close reports EINTR, so repeating it could close a descriptor that
// another thread has just been given.
void closeOnce(int fd) { ::close(fd); }

}  // namespace

int Socket::lookup(const char* host, const char* service, const addrinfo& hints,
                   addrinfo** result) {
  addrinfo h = hints;
  if (host) {
    h.ai_flags = (hints.ai_flags & ~AI_ADDRCONFIG) | AI_NUMERICHOST;
    if (getaddrinfo(host, service, &h, result) == 0) return 0;
  }
  h.ai_flags = hints.ai_flags;
  int err = getaddrinfo(host, service, &h, result);
  if (err != 0 && (hints.ai_flags & AI_ADDRCONFIG) &&
      (err == EAI_NONAME || err == EAI_ADDRFAMILY || err == EAI_NODATA)) {
    h.ai_flags &= ~AI_ADDRCONFIG;
    if (getaddrinfo(host, service, &h, result) == 0) return 0;
  }
  return err;
}

// ---------------------------------------------------------------- Buffer

void Socket::Buffer::settle() {
  if (!lent_) return;
  lent_ = false;
  // Only the oldest part can have changed, and it is still the oldest: every
  // member function settles before it touches the queue.
  if (!data_.empty()) total_ = total_ + data_.back().size() - lentSize_;
}

unsigned int Socket::Buffer::size() {
  settle();
  while (!data_.empty() && data_.back().empty()) data_.pop_back();
  return (unsigned int)data_.size();
}

unsigned int Socket::Buffer::bytes(unsigned int max) {
  settle();
  return total_ >= max ? max : (unsigned int)total_;
}

void Socket::Buffer::append(const std::string& newdata) {
  appendBytes(newdata.data(), newdata.size());
}

void Socket::Buffer::append(const char* newdata, unsigned int len) { appendBytes(newdata, len); }

// Counts in size_t so that a string of more than 4 GiB is split whole
// rather than cut to 32 bits.
void Socket::Buffer::appendBytes(const char* newdata, size_t len) {
  settle();
  size_t start = 0;
  while (start < len) {
    size_t limit = len - start > partLimit ? start + partLimit : len;
    const void* nl = memchr(newdata + start, '\n', limit - start);
    size_t stop = nl ? (size_t)((const char*)nl - newdata) + 1 : limit;
    data_.emplace_front(newdata + start, stop - start);
    start = stop;
  }
  total_ += len;
  if (data_.size() > warnParts) {  // DIAG_MSG skips bytes() unless WARN is shown
    DIAG_MSG(DIAG_WARN,
             "Warning: After %d new bytes, buffer has %d parts containing over %u bytes!", (int)len,
             (int)data_.size(), bytes(9000));
  }
}

void Socket::Buffer::prepend(const std::string& newdata) {
  settle();
  data_.push_back(newdata);
  total_ += newdata.size();
}

void Socket::Buffer::prepend(const char* newdata, unsigned int len) {
  settle();
  data_.emplace_back(newdata, len);
  total_ += len;
}

bool Socket::Buffer::available(unsigned int count) { return size() > 0 && total_ >= count; }

std::string Socket::Buffer::remove(unsigned int count) {
  if (!available(count)) return "";
  std::string ret;
  ret.reserve(count);
  // Parts taken whole are popped at once rather than left behind empty:
  // every reader drops empty parts at the back before looking, so nothing
  // can tell the difference, and the queue stays short.
  while (ret.size() < count) {
    std::string& part = data_.back();
    size_t want = count - ret.size();
    if (part.size() > want) {
      ret.append(part, 0, want);
      part.erase(0, want);
      break;
    }
    ret.append(part);
    data_.pop_back();
  }
  total_ -= count;
  return ret;
}

std::string Socket::Buffer::copy(unsigned int count) {
  if (!available(count)) return "";
  std::string ret;
  ret.reserve(count);
  for (auto it = data_.rbegin(); it != data_.rend() && ret.size() < count; ++it) {
    size_t want = count - ret.size();
    ret.append(*it, 0, std::min(want, it->size()));
  }
  return ret;
}

unsigned int Socket::Buffer::take(char* dest, unsigned int max) {
  settle();
  unsigned int done = 0;
  while (done < max && !data_.empty()) {
    std::string& part = data_.back();
    size_t want = max - done;
    if (part.size() > want) {
      memcpy(dest + done, part.data(), want);
      part.erase(0, want);
      done = max;
      break;
    }
    memcpy(dest + done, part.data(), part.size());
    done += (unsigned int)part.size();
    data_.pop_back();
  }
  total_ -= done;
  return done;
}

std::string& Socket::Buffer::get() {
  // Handed out when there are no parts. A caller may change what it gets,
  // so it is emptied again first; it is written only when not empty, so
  // threads that merely look at it never race.
  static std::string empty;
  if (size() > 0) {
    lent_ = true;
    lentSize_ = data_.back().size();
    return data_.back();
  }
  if (!empty.empty()) empty.clear();
  return empty;
}

void Socket::Buffer::clear() {
  data_.clear();
  total_ = 0;
  lent_ = false;
}

// ------------------------------------------------------------ Connection

void Socket::Connection::clear() {
  sock_ = -1;
  pipes_[0] = -1;
  pipes_[1] = -1;
  up_ = 0;
  down_ = 0;
  conntime_ = (uint64_t)Util::epoch();
  downbuffer_.clear();
  error_ = false;
  readIsPlain_ = false;
  writeIsPlain_ = false;
}

Socket::Connection::Connection() { clear(); }

Socket::Connection::Connection(int sock) {
  clear();
  sock_ = sock < 0 ? -1 : sock;
}

Socket::Connection::Connection(int write, int read) {
  clear();
  pipes_[0] = write < 0 ? -1 : write;
  pipes_[1] = read < 0 ? -1 : read;
}

Socket::Connection::Connection(std::string address, bool nonblock) {
  clear();
  sock_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock_ < 0) {
    sock_ = -1;
    remotehost_ = strerror(errno);
    DIAG_MSG(DIAG_FAIL, "Could not create socket! Error: %s", remotehost_.c_str());
    return;
  }
  sockaddr_un addr;
  if (!fillLocal(addr, address) ||
      connectFully(sock_, (const sockaddr*)&addr, (socklen_t)sizeof(addr)) != 0) {
    remotehost_ = strerror(errno);
    DIAG_MSG(DIAG_FAIL, "Could not connect to %s! Error: %s", address.c_str(), remotehost_.c_str());
    close();
    return;
  }
  if (nonblock) setFDBlocking(sock_, false);
}

Socket::Connection::Connection(std::string host, int port, bool nonblock) {
  clear();
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  std::string service = std::to_string(port);
  addrinfo* result = nullptr;
  int s = validPort(port) ? lookup(host.c_str(), service.c_str(), hints, &result) : EAI_SERVICE;
  if (s != 0) {
    remotehost_ = gai_strerror(s);
    DIAG_MSG(DIAG_FAIL, "Could not connect to %s:%i! Error: %s", host.c_str(), port,
             remotehost_.c_str());
    close();
    return;
  }
  remotehost_.clear();
  for (addrinfo* rp = result; rp; rp = rp->ai_next) {
    int fd = socket(rp->ai_family, rp->ai_socktype | SOCK_CLOEXEC, rp->ai_protocol);
    if (fd < 0) continue;
    if (connectFully(fd, rp->ai_addr, rp->ai_addrlen) == 0) {
      sock_ = fd;
      break;
    }
    remotehost_ += strerror(errno);
    closeOnce(fd);
  }
  freeaddrinfo(result);
  if (sock_ < 0) {
    DIAG_MSG(DIAG_FAIL, "Could not connect to %s! Error: %s", host.c_str(), remotehost_.c_str());
    close();
    return;
  }
  if (nonblock) setFDBlocking(sock_, false);
}

void Socket::Connection::close() {
  if (sock_ >= 0) shutdown(sock_, SHUT_RDWR);
  drop();
}

void Socket::Connection::drop() {
  if (!connected()) return;
  if (sock_ >= 0) {
    DIAG_MSG(DIAG_HIGH, "Socket %d closed", sock_);
    closeOnce(sock_);
    sock_ = -1;
  }
  if (pipes_[0] >= 0) {
    closeOnce(pipes_[0]);
    // One descriptor may serve both ways; it is closed only once.
    if (pipes_[1] == pipes_[0]) pipes_[1] = -1;
    pipes_[0] = -1;
  }
  if (pipes_[1] >= 0) {
    closeOnce(pipes_[1]);
    pipes_[1] = -1;
  }
}

bool Socket::Connection::connected() const {
  return sock_ >= 0 || pipes_[0] >= 0 || pipes_[1] >= 0;
}

bool Socket::Connection::operator==(const Connection& other) const {
  return sock_ == other.sock_ && pipes_[0] == other.pipes_[0] && pipes_[1] == other.pipes_[1];
}

int Socket::Connection::getSocket() {
  if (sock_ >= 0) return sock_;
  if (pipes_[0] >= 0) return pipes_[0];
  return pipes_[1];
}

int Socket::Connection::getPureSocket() { return sock_; }

void Socket::Connection::setBlocking(bool blocking) {
  if (sock_ >= 0) setFDBlocking(sock_, blocking);
  if (pipes_[0] >= 0) setFDBlocking(pipes_[0], blocking);
  if (pipes_[1] >= 0) setFDBlocking(pipes_[1], blocking);
}

bool Socket::Connection::isBlocking() {
  if (sock_ >= 0) return isFDBlocking(sock_);
  if (pipes_[0] >= 0) return isFDBlocking(pipes_[0]);
  if (pipes_[1] >= 0) return isFDBlocking(pipes_[1]);
  return false;
}

uint64_t Socket::Connection::connTime() { return conntime_; }
uint64_t Socket::Connection::dataUp() { return up_; }
uint64_t Socket::Connection::dataDown() { return down_; }
void Socket::Connection::addUp(unsigned int n) { up_ += n; }
void Socket::Connection::addDown(unsigned int n) { down_ += n; }

void Socket::Connection::resetCounter() {
  up_ = 0;
  down_ = 0;
}

std::string Socket::Connection::getStats(std::string C) {
  return "S " + remotehost_ + " " + C + " " +
         uint2string((unsigned int)((uint64_t)Util::epoch() - conntime_)) + " " +
         uint2string((unsigned int)up_) + " " + uint2string((unsigned int)down_) + "\n";
}

std::string Socket::Connection::getHost() const { return remotehost_; }
void Socket::Connection::setHost(std::string host) { remotehost_ = host; }
std::string Socket::Connection::getError() { return remotehost_; }

std::string Socket::Connection::getBinHost() {
  if (remotehost_.empty()) return "";
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* result = nullptr;
  int s = lookup(remotehost_.c_str(), nullptr, hints, &result);
  if (s != 0) {
    DIAG_MSG(DIAG_FAIL, "Could not resolve '%s'! Error: %s", remotehost_.c_str(), gai_strerror(s));
    return "";
  }
  char ret[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, (char)0xFF, (char)0xFF, 0, 0, 0, 0};
  for (addrinfo* rp = result; rp; rp = rp->ai_next) {
    if (rp->ai_family == AF_INET) {
      memcpy(ret + 12, &((const sockaddr_in*)rp->ai_addr)->sin_addr.s_addr, 4);
    } else if (rp->ai_family == AF_INET6) {
      memcpy(ret, ((const sockaddr_in6*)rp->ai_addr)->sin6_addr.s6_addr, 16);
    }
  }
  freeaddrinfo(result);
  return std::string(ret, 16);
}

bool Socket::Connection::isAddress(std::string addr) {
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_V4MAPPED;
  addrinfo* result = nullptr;
  if (lookup(addr.c_str(), nullptr, hints, &result) != 0) return false;
  bool found = false;
  char text[INET6_ADDRSTRLEN];
  for (addrinfo* rp = result; rp && !found; rp = rp->ai_next) {
    if (rp->ai_family == AF_INET) {
      if (!inet_ntop(AF_INET, &((const sockaddr_in*)rp->ai_addr)->sin_addr, text, sizeof(text))) {
        continue;
      }
      DIAG_MSG(DIAG_INFO, "Comparing: '%s'  to '%s'", remotehost_.c_str(), text);
      if (remotehost_ == text) {
        found = true;
        break;
      }
      DIAG_MSG(DIAG_INFO, "Comparing: '%s'  to '::ffff:%s'", remotehost_.c_str(), text);
      if (remotehost_ == std::string("::ffff:") + text) found = true;
    } else if (rp->ai_family == AF_INET6) {
      if (!inet_ntop(AF_INET6, &((const sockaddr_in6*)rp->ai_addr)->sin6_addr, text,
                     sizeof(text))) {
        continue;
      }
      DIAG_MSG(DIAG_INFO, "Comparing: '%s'  to '%s'", remotehost_.c_str(), text);
      if (remotehost_ == text) found = true;
    }
  }
  freeaddrinfo(result);
  return found;
}

int Socket::Connection::iread(void* buffer, int len, int flags) {
  if (!connected() || len < 1 || !buffer) return 0;
  ssize_t r;
  if (sock_ >= 0) {
    r = recv(sock_, buffer, (size_t)len, flags);
  } else {
    // A write-only pair has nothing to read; that is not a failure.
    if (pipes_[1] < 0) return 0;
    r = -1;
    errno = ENOTSOCK;
    if (!readIsPlain_) r = recv(pipes_[1], buffer, (size_t)len, flags);
    if (r < 0 && errno == ENOTSOCK) {
      readIsPlain_ = true;
      // A pipe cannot give bytes back, so a plain read would consume what
      // the caller only meant to look at.
      if (flags & MSG_PEEK) return 0;
      // read() knows no flags: look first whether it would wait.
      if ((flags & MSG_DONTWAIT) && !readable(0)) return 0;
      r = ::read(pipes_[1], buffer, (size_t)len);
    }
  }
  if (r == 0) {
    DIAG_MSG(DIAG_DONTEVEN, "Socket closed by remote");
    close();
    return 0;
  }
  if (r > 0) {
    down_ += (uint64_t)r;
    return (int)r;
  }
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  error_ = true;
  DIAG_MSG(DIAG_INSANE, "Could not iread data! Error: %s", strerror(errno));
  close();
  return 0;
}

bool Socket::Connection::iread(Buffer& buf, int flags) {
  char area[readArea];
  int r = iread(area, (int)sizeof(area), flags);
  if (r <= 0) return false;
  buf.append(area, (unsigned int)r);
  return true;
}

int Socket::Connection::iwrite(const void* data, int len) {
  if (!connected() || len < 1 || !data) return 0;
  ssize_t r;
  if (sock_ >= 0) {
    // MSG_NOSIGNAL: a peer that has gone gives EPIPE, not a SIGPIPE that
    // ends the process.
    r = send(sock_, data, (size_t)len, MSG_NOSIGNAL);
    if (r == 0) {
      DIAG_MSG(DIAG_DONTEVEN, "Socket closed by remote");
      close();
      return 0;
    }
  } else {
    if (pipes_[0] < 0) return 0;  // a read-only pair has nowhere to write
    r = -1;
    errno = ENOTSOCK;
    if (!writeIsPlain_) r = send(pipes_[0], data, (size_t)len, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK) {
      writeIsPlain_ = true;
      r = writeNoSignal(pipes_[0], data, (size_t)len);
    }
    if (r == 0) return 0;
  }
  if (r > 0) {
    up_ += (uint64_t)r;
    return (int)r;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  error_ = true;
  DIAG_MSG(DIAG_INSANE, "Could not iwrite data! Error: %s", strerror(errno));
  close();
  return 0;
}

bool Socket::Connection::iwrite(std::string& data) {
  if (data.empty()) return false;
  int len = (int)std::min<size_t>(data.size(), 0x7FFFFFFF);
  int r = iwrite(data.data(), len);
  if (r <= 0) return false;
  data.erase(0, (size_t)r);
  return true;
}

bool Socket::Connection::spool() {
  if (downbuffer_.size() > spoolLimit) return true;
  return iread(downbuffer_, 0);
}

bool Socket::Connection::peek() {
  downbuffer_.clear();
  return iread(downbuffer_, MSG_PEEK);
}

bool Socket::Connection::readable(int timeoutMs) {
  int fd = sock_ >= 0 ? sock_ : pipes_[1];
  if (fd < 0) return false;
  const long long until = Util::getMS() + (timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    long long left = until - Util::getMS();
    if (left > timeoutMs) left = timeoutMs;  // the wall clock was set back
    pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, left > 0 ? (int)left : 0);
    if (r > 0) return true;  // POLLHUP and POLLERR too: the read reports them
    if (r == 0 || errno != EINTR) return false;
  }
}

Socket::Buffer& Socket::Connection::Received() { return downbuffer_; }

void Socket::Connection::SendNow(const char* data, size_t len) {
  // A pair without a write descriptor stays connected while every write
  // takes nothing, so the loop below would never end.
  if (!connected() || !data || len == 0 || (sock_ < 0 && pipes_[0] < 0)) return;
  bool wasBlocking = isBlocking();
  if (!wasBlocking) setBlocking(true);
  size_t done = (size_t)iwrite(data, (int)std::min(len, sendPiece));
  while (done < len && connected()) {
    done += (size_t)iwrite(data + done, (int)std::min(len - done, sendPiece));
  }
  if (!wasBlocking) setBlocking(false);
}

void Socket::Connection::SendNow(const char* data) {
  if (data) SendNow(data, strlen(data));
}

void Socket::Connection::SendNow(const std::string& data) { SendNow(data.data(), data.size()); }

// ---------------------------------------------------------------- Server

Socket::Server::Server() {}

Socket::Server::Server(int port, std::string hostname, bool nonblock) {
  if (IPv6bind(port, hostname, nonblock)) return;
  if (IPv4bind(port, hostname, nonblock)) return;
  DIAG_MSG(DIAG_FAIL, "Could not create socket %s:%i! Error: %s", hostname.c_str(), port,
           error_.c_str());
  sock_ = -1;
}

bool Socket::Server::IPv6bind(int port, std::string hostname, bool nonblock) {
  if (!validPort(port)) {
    error_ = strerror(EINVAL);
    return false;
  }
  sock_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock_ < 0) {
    sock_ = -1;
    error_ = strerror(errno);
    DIAG_MSG(DIAG_ERROR, "Could not create IPv6 socket %s:%i! Error: %s", hostname.c_str(), port,
             error_.c_str());
    return false;
  }
  int on = 1;
  setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  int off = 0;
  setsockopt(sock_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  if (nonblock) setFDBlocking(sock_, false);
  sockaddr_in6 addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons((uint16_t)port);
  if (hostname.empty() || hostname == "0.0.0.0") {
    addr.sin6_addr = in6addr_any;
  } else if (inet_pton(AF_INET6, hostname.c_str(), &addr.sin6_addr) != 1) {
    // Not an IPv6 address: the IPv4 attempt follows.
    closeOnce(sock_);
    sock_ = -1;
    return false;
  }
  if (::bind(sock_, (const sockaddr*)&addr, sizeof(addr)) != 0) {
    error_ = strerror(errno);
    DIAG_MSG(DIAG_ERROR, "IPv6 Binding %s:%i failed (%s)", hostname.c_str(), port, error_.c_str());
    close();
    return false;
  }
  if (listen(sock_, listenBacklog) != 0) {
    error_ = strerror(errno);
    DIAG_MSG(DIAG_ERROR, "IPv6 listen failed! Error: %s", error_.c_str());
    close();
    return false;
  }
  DIAG_MSG(DIAG_INFO, "IPv6 socket success @ %s:%i", hostname.c_str(), port);
  return true;
}

bool Socket::Server::IPv4bind(int port, std::string hostname, bool nonblock) {
  if (!validPort(port)) {
    error_ = strerror(EINVAL);
    return false;
  }
  sock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock_ < 0) {
    sock_ = -1;
    error_ = strerror(errno);
    DIAG_MSG(DIAG_ERROR, "Could not create IPv4 socket %s:%i! Error: %s", hostname.c_str(), port,
             error_.c_str());
    return false;
  }
  int on = 1;
  setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (nonblock) setFDBlocking(sock_, false);
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  if (hostname.empty() || hostname == "0.0.0.0") {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, hostname.c_str(), &addr.sin_addr) != 1) {
    // Neither attempt can use this text; say so in the final message.
    error_ = strerror(EINVAL);
    closeOnce(sock_);
    sock_ = -1;
    return false;
  }
  if (::bind(sock_, (const sockaddr*)&addr, sizeof(addr)) != 0) {
    error_ = strerror(errno);
    DIAG_MSG(DIAG_ERROR, "IPv4 Binding %s:%i failed (%s)", hostname.c_str(), port, error_.c_str());
    close();
    return false;
  }
  if (listen(sock_, listenBacklog) != 0) {
    error_ = strerror(errno);
    DIAG_MSG(DIAG_ERROR, "IPv4 listen failed! Error: %s", error_.c_str());
    close();
    return false;
  }
  DIAG_MSG(DIAG_INFO, "IPv4 socket success @ %s:%i", hostname.c_str(), port);
  return true;
}

Socket::Server::Server(std::string address, bool nonblock) {
  // A zero byte would cut the path short and remove some other file; such
  // a path fails at the bind below.
  if (address.find('\0') == std::string::npos) unlink(address.c_str());
  sock_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock_ < 0) {
    sock_ = -1;
    error_ = strerror(errno);
    DIAG_MSG(DIAG_ERROR, "Could not create unix socket %s! Error: %s", address.c_str(),
             error_.c_str());
    return;
  }
  if (nonblock) setFDBlocking(sock_, false);
  sockaddr_un addr;
  if (!fillLocal(addr, address) ||
      ::bind(sock_, (const sockaddr*)&addr, (socklen_t)sizeof(addr)) != 0) {
    error_ = strerror(errno);
    DIAG_MSG(DIAG_ERROR, "Unix Binding %s failed (%s)", address.c_str(), error_.c_str());
    close();
    return;
  }
  if (listen(sock_, listenBacklog) != 0) {
    error_ = strerror(errno);
    DIAG_MSG(DIAG_ERROR, "Unix listen failed! Error: %s", error_.c_str());
    close();
  }
}

Socket::Connection Socket::Server::accept(bool nonblock) {
  if (sock_ < 0) return Connection(-1);
  sockaddr_storage addr;
  memset(&addr, 0, sizeof(addr));  // the family stays 0 if nothing is filled in
  socklen_t len = sizeof(addr);
  int flags = SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0);
  int fd = accept4(sock_, (sockaddr*)&addr, &len, flags);
  Connection conn(fd);
  starved_ = false;
  if (fd < 0) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || isConnectionError(err)) {
      return conn;
    }
    if (isShortage(err)) {
      starved_ = true;
      // One line per shortage, not per attempt: a full table lasts as long
      // as the connections that fill it.
      const long long now = Util::bootMS();
      if (lastShortage_ < 0 || now - lastShortage_ > 1000) {
        DIAG_MSG(DIAG_WARN,
                 "Cannot accept on server socket %d: %s; connections wait until there is room",
                 sock_, strerror(err));
      }
      lastShortage_ = now;
      return conn;
    }
    DIAG_MSG(DIAG_FAIL, "Error during accept - closing server socket %d.", sock_);
    close();
    return conn;
  }
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &((const sockaddr_in6*)&addr)->sin6_addr, text, sizeof(text));
    conn.setHost(text);
    DIAG_MSG(DIAG_HIGH, "IPv6 addr [%s]", text);
  } else if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &((const sockaddr_in*)&addr)->sin_addr, text, sizeof(text));
    conn.setHost(text);
    DIAG_MSG(DIAG_HIGH, "IPv4 addr [%s]", text);
  } else if (addr.ss_family == AF_UNIX) {
    DIAG_MSG(DIAG_HIGH, "Unix connection");
    conn.setHost("UNIX_SOCKET");
  }
  return conn;
}

void Socket::Server::setBlocking(bool blocking) {
  if (sock_ >= 0) setFDBlocking(sock_, blocking);
}

bool Socket::Server::isBlocking() { return sock_ >= 0 ? isFDBlocking(sock_) : false; }

void Socket::Server::close() {
  if (sock_ >= 0) shutdown(sock_, SHUT_RDWR);
  drop();
}

void Socket::Server::drop() {
  if (sock_ < 0) return;
  DIAG_MSG(DIAG_HIGH, "ServerSocket %d closed", sock_);
  closeOnce(sock_);
  sock_ = -1;
}

bool Socket::Server::connected() const { return sock_ >= 0; }
int Socket::Server::getSocket() { return sock_; }

// -------------------------------------------------------- free functions

void Socket::setFDBlocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  fcntl(fd, F_SETFL, flags);
}

bool Socket::isFDBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return !(flags & O_NONBLOCK);
}

std::string Socket::uint2string(unsigned int n) { return std::to_string(n); }

void Socket::hostBytesToStr(const char* bytes, size_t len, std::string& target) {
  const unsigned char* b = (const unsigned char*)bytes;
  char text[64];
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (!bytes) {
    target = "unknown";
  } else if (len == 4 || (len == 16 && memcmp(b, mapped, 12) == 0)) {
    const unsigned char* q = len == 4 ? b : b + 12;
    snprintf(text, sizeof(text), "%hhu.%hhu.%hhu.%hhu", q[0], q[1], q[2], q[3]);
    target = text;
  } else if (len == 16) {
    snprintf(text, sizeof(text),
             "%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
             b[15]);
    target = text;
  } else {
    target = "unknown";
  }
}
