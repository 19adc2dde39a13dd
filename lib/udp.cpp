/*
 * Sends and receives UDP datagrams through one socket and keeps an optional peer address next to
 * it. A constructor opens a socket straight away; SetDestination and bind each close it and open
 * another whose family fits the resolved address, so a bind has to follow SetDestination, not
 * precede it. bind takes its family from the stored peer, and joins the group when the local
 * address is multicast. Receive replaces a stored peer with the sender of the datagram it read, so
 * a following SendNow answers that sender. Failures are logged, and sock_ is -1 while no socket is
 * open.
 */
#include "udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "diag.h"
#include "socket.h"

namespace {

// Size the receive area returns to at every receive: large enough for the
// usual datagram, so that only bigger ones cost a resize.
constexpr uint32_t recvAreaSize = 8092;
// Receive area of a copied connection.
constexpr uint32_t copyAreaSize = 1024;

const char* familyLabel(int family) {
  switch (family) {
    case AF_UNSPEC:
      return "Unspecified";
    case AF_UNIX:
      return "Unix";
    case AF_INET:
      return "IPv4";
    case AF_INET6:
      return "IPv6";
    default:
      return "???";
  }
}

// A mapped address has ten zero bytes, two 0xFF bytes and then the four IPv4 octets, so comparing
// the first 12 bytes decides it and bytes 12 to 15 hold the IPv4 part.
bool isV4Mapped(const in6_addr& a) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(a.s6_addr, prefix, sizeof(prefix)) == 0;
}

// IPv4 multicast is the range whose first octet has the high bits 1110. For 239 (0xEF) the mask
// leaves 0xE0, a match; for 192 (0xC0) it leaves 0xC0, no match. Native IPv6 multicast starts with
// the byte 0xFF.
bool isMulticast(const sockaddr* addr) {
  if (addr->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    // A mapped address begins with a zero byte and would never pass the 0xFF test, so it is judged
    // by its embedded first octet instead.
    if (!isV4Mapped(a)) return a.s6_addr[0] == 0xFF;
    return (a.s6_addr[12] & 0xF0) == 0xE0;
  }
  if (addr->sa_family == AF_INET) {
    // The address is stored in network order, so its first byte is the first octet whatever the
    // byte order of the host.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
    return (b[0] & 0xF0) == 0xE0;
  }
  return false;
}

// The IPv4 address inside an IPv4-mapped IPv6 one.
in_addr mappedV4(const in6_addr& a) {
  in_addr v4;
  memcpy(&v4, a.s6_addr + 12, sizeof(v4));
  return v4;
}

// Joins group on the interface with index ifindex (0: any) or, for an IPv4
// group, with address v4iface. Linux refuses IPV6_JOIN_GROUP for an
// IPv4-mapped group, so a mapped group on an IPv6 socket joins through the
// IPv4 option, which Linux accepts on IPv6 sockets for mapped traffic.
int joinGroup(int sock, const sockaddr* group, unsigned int ifindex, in_addr v4iface) {
  // The group's form decides which interface argument counts: a native IPv6 group uses ifindex and
  // ignores v4iface, the other two do the reverse. The result is that of setsockopt, with errno
  // left for the caller's log message.
  if (group->sa_family == AF_INET6) {
    const in6_addr& g = reinterpret_cast<const sockaddr_in6*>(group)->sin6_addr;
    if (!isV4Mapped(g)) {
      ipv6_mreq mreq;
      memset(&mreq, 0, sizeof(mreq));
      mreq.ipv6mr_multiaddr = g;
      mreq.ipv6mr_interface = ifindex;
      return setsockopt(sock, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof(mreq));
    }
    ip_mreq mreq;
    memset(&mreq, 0, sizeof(mreq));
    mreq.imr_multiaddr = mappedV4(g);
    mreq.imr_interface = v4iface;
    return setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq));
  }
  ip_mreq mreq;
  memset(&mreq, 0, sizeof(mreq));
  mreq.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(group)->sin_addr;
  mreq.imr_interface = v4iface;
  return setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq));
}

// Gives the port in host byte order, or 0 for a family without ports, which bind passes on as its
// failure value.
unsigned int portOf(const sockaddr* addr) {
  if (addr->sa_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  }
  if (addr->sa_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  return 0;
}

int openDatagramSocket(int family) { return socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

// An IPv6 datagram socket, else an IPv4 one; family becomes the one
// obtained. Logs at FAIL when neither can be had.
int openPreferred(int& family) {
  family = AF_INET6;
  int sock = openDatagramSocket(AF_INET6);
  if (sock == -1) {
    family = AF_INET;
    sock = openDatagramSocket(AF_INET);
  }
  if (sock == -1) DIAG_MSG(DIAG_FAIL, "Could not create UDP socket: %s", strerror(errno));
  return sock;
}

}  // namespace

Socket::UDPConnection::UDPConnection(bool nonblock) {
  sock_ = openPreferred(family_);
  // Must come after the open, since the mode is set on the descriptor.
  if (nonblock) setBlocking(false);
}

// The copy opens a socket of its own instead of sharing the descriptor, and has its own peer
// address and receive area, so each destructor releases separate resources. A bound port or joined
// group does not carry over.
Socket::UDPConnection::UDPConnection(const UDPConnection& other) {
  sock_ = openPreferred(family_);
  if (other.dest_ && other.destSize_) {
    // Room for the largest address is reserved although fewer bytes may be copied now, because
    // Receive later writes a sender's address of any family into the same block.
    dest_ = malloc(sizeof(sockaddr_storage));
    if (dest_) {
      memcpy(dest_, other.dest_, other.destSize_);
      destSize_ = other.destSize_;
    }
  }
  recvBuf = static_cast<char*>(malloc(copyAreaSize));
  // Since this differs from recvAreaSize, the first Receive on the copy enlarges the area from
  // 1024 to 8092 bytes.
  capacity_ = recvBuf ? copyAreaSize : 0;
}

Socket::UDPConnection::~UDPConnection() {
  close();
  free(dest_);
  free(recvBuf);
}

void Socket::UDPConnection::close() {
  if (sock_ != -1) {
    ::close(sock_);
    // Makes a second close do nothing. Without it, the destructor could close a descriptor number
    // that the process has meanwhile given to something else.
    sock_ = -1;
  }
}

void Socket::UDPConnection::SetDestination(std::string destIp, unsigned int port) {
  // Strips the mapped prefix so that the rest is resolved as plain IPv4 and the new socket becomes
  // an IPv4 one.
  if (destIp.compare(0, 7, "::ffff:") == 0) destIp.erase(0, 7);
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_ADDRCONFIG | AI_V4MAPPED;
  addrinfo* result = nullptr;
  std::string service = std::to_string(port);
  int err = Socket::lookup(destIp.c_str(), service.c_str(), hints, &result);
  if (err != 0) {
    DIAG_MSG(DIAG_FAIL, "Could not connect UDP socket to %s:%i! Error: %s", destIp.c_str(),
             (int)port, gai_strerror(err));
    return;
  }
  // Reached only after a successful lookup, so a name that does not resolve leaves the earlier
  // destination and socket in use.
  free(dest_);
  dest_ = nullptr;
  destSize_ = 0;
  // Takes the first address found; the length check keeps the copy below within the allocated
  // block.
  if (result && result->ai_addrlen <= sizeof(sockaddr_storage)) {
    dest_ = malloc(sizeof(sockaddr_storage));
    if (dest_) {
      memcpy(dest_, result->ai_addr, result->ai_addrlen);
      destSize_ = result->ai_addrlen;
      // A socket's family is fixed when it is created, so the old one is replaced. Whatever was
      // set on it, such as a bound port or non-blocking mode, goes with it.
      close();
      family_ = result->ai_family;
      sock_ = openDatagramSocket(family_);
      DIAG_MSG(DIAG_HIGH, "Set UDP destination: %s:%d (%s)", destIp.c_str(), (int)port,
               familyLabel(family_));
    }
  }
  if (result) freeaddrinfo(result);
  if (!dest_)
    DIAG_MSG(DIAG_FAIL, "Could not set destination for UDP socket: %s:%d", destIp.c_str(),
             (int)port);
}

void Socket::UDPConnection::GetDestination(std::string& destIp, unsigned int& port) {
  // Cleared first, so a caller sees an empty address and port 0 whenever no destination can be
  // given.
  destIp.clear();
  port = 0;
  if (!dest_ || !destSize_) return;
  const sockaddr* addr = static_cast<const sockaddr*>(dest_);
  char text[INET6_ADDRSTRLEN + 1];
  if (addr->sa_family == AF_INET6 &&
      inet_ntop(AF_INET6, &static_cast<const sockaddr_in6*>(dest_)->sin6_addr, text,
                sizeof(text))) {
    destIp = text;
    port = portOf(addr);
    return;
  }
  if (addr->sa_family == AF_INET &&
      inet_ntop(AF_INET, &static_cast<const sockaddr_in*>(dest_)->sin_addr, text, sizeof(text))) {
    destIp = text;
    port = portOf(addr);
    return;
  }
  DIAG_MSG(DIAG_FAIL, "Could not get destination for UDP socket");
}

unsigned int Socket::UDPConnection::getDestPort() const {
  if (!dest_ || !destSize_) return 0;
  return portOf(static_cast<const sockaddr*>(dest_));
}

// Affects the current descriptor only, so it has to be called again after SetDestination or bind.
// Receive does not wait in either mode.
void Socket::UDPConnection::setBlocking(bool blocking) {
  if (sock_ != -1) Socket::setFDBlocking(sock_, blocking);
}

void Socket::UDPConnection::SendNow(const std::string& data) { SendNow(data.data(), data.size()); }

// Measures up to the first zero byte; binary data needs the overload that takes a length.
void Socket::UDPConnection::SendNow(const char* data) { SendNow(data, strlen(data)); }

void Socket::UDPConnection::SendNow(const char* data, size_t len) {
  // Empty input is dropped, so no zero-length datagram is ever sent.
  if (len < 1) return;
  ssize_t r;
  do {
    // Each call hands over one whole datagram, and a call interrupted by a signal is repeated. The
    // outcome is not returned, only counted or logged.
    r = sendto(sock_, data, len, MSG_NOSIGNAL, static_cast<const sockaddr*>(dest_), destSize_);
  } while (r < 0 && errno == EINTR);
  if (r > 0) {
    // Counts payload bytes, without the IP and UDP headers.
    up_ += (uint32_t)r;
  } else {
    DIAG_MSG(DIAG_FAIL, "Could not send UDP data through %d: %s", sock_, strerror(errno));
  }
}

// Returns the bound port, or 0 on failure. With port 0 the system picks one, and the result tells
// the caller which. For multicast, iface is the group address, and multicastInterfaces is a
// comma-separated list of local interface addresses to join it on.
int Socket::UDPConnection::bind(int port, std::string iface,
                                const std::string& multicastInterfaces) {
  close();
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_V4MAPPED;
  // Binding in the stored peer's family keeps the new socket able to send to that peer.
  hints.ai_family = (dest_ && destSize_) ? static_cast<sockaddr*>(dest_)->sa_family : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  std::string service = std::to_string(port);
  // A null host together with AI_PASSIVE resolves to the wildcard address.
  const char* host = (iface.empty() || iface == "0.0.0.0") ? nullptr : iface.c_str();
  addrinfo* addrs = nullptr;
  int err = Socket::lookup(host, service.c_str(), hints, &addrs);
  if (err != 0) {
    DIAG_MSG(DIAG_FAIL, "Could not resolve %s for UDP: %s", iface.c_str(), gai_strerror(err));
    return 0;
  }

  std::string failures;
  bool multicast = false;
  // Tries the resolved addresses in order and keeps the first that binds. Each failed one is
  // closed again, so sock_ is -1 after the loop exactly when none worked.
  for (addrinfo* a = addrs; a; a = a->ai_next) {
    sock_ = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (sock_ == -1) continue;
    char hostText[NI_MAXHOST] = "";
    char portText[NI_MAXSERV] = "";
    getnameinfo(a->ai_addr, a->ai_addrlen, hostText, sizeof(hostText), portText, sizeof(portText),
                NI_NUMERICHOST | NI_NUMERICSERV);
    DIAG_MSG(DIAG_MEDIUM, "Attempting bind to %s:%s (%s)", hostText, portText,
             familyLabel(a->ai_family));
    family_ = a->ai_family;
    // Narrows the later lookups of the group and interfaces to the socket's family. On an IPv6
    // socket, AI_V4MAPPED lets IPv4 text come back in mapped form, which joinGroup handles.
    hints.ai_family = a->ai_family;
    multicast = isMulticast(a->ai_addr);
    if (multicast) {
      int on = 1;
      // Has to be set before the bind to have effect; it lets several sockets listen to the same
      // group and port.
      if (setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        DIAG_MSG(DIAG_WARN, "Could not set multicast UDP socket re-use!");
      }
    }
    if (::bind(sock_, a->ai_addr, a->ai_addrlen) == 0) break;
    // Saved at once, because the string work and close() may overwrite errno.
    const int bindErr = errno;
    if (!failures.empty()) failures += ", ";
    failures += std::string(hostText) + ":" + strerror(bindErr);
    close();
  }
  if (addrs) freeaddrinfo(addrs);
  if (sock_ == -1) {
    DIAG_MSG(DIAG_FAIL, "Could not open %s for UDP: %s", iface.c_str(), failures.c_str());
    return 0;
  }

  if (multicast) {
    addrinfo* group = nullptr;
    err = Socket::lookup(iface.c_str(), nullptr, hints, &group);
    if (err != 0 || !group) {
      DIAG_MSG(DIAG_WARN, "Unable to parse multicast address: %s", gai_strerror(err));
      close();
      return 0;
    }
    in_addr anyV4;
    anyV4.s_addr = htonl(INADDR_ANY);
    if (multicastInterfaces.empty()) {
      // Index 0 and the any address leave the choice of interface to the system.
      if (joinGroup(sock_, group->ai_addr, 0, anyV4) != 0) {
        if (family_ == AF_INET6) {
          DIAG_MSG(DIAG_FAIL, "Unable to register for IPv6 multicast on all interfaces: %s",
                   strerror(errno));
        } else {
          DIAG_MSG(DIAG_FAIL, "Unable to register for IPv4 multicast on all interfaces: %s",
                   strerror(errno));
        }
        // The closed socket makes the check before getsockname return 0.
        close();
      }
    } else {
      // Stays true after one successful join, so a later item that fails is logged but keeps the
      // socket open.
      bool joined = false;
      size_t start = 0;
      // For "a,b" (size 3), start goes 0, 2, 4: the items are "a" and "b", and 4 ends the loop.
      // The last item has no comma, so the end of the text stands in for one.
      while (start <= multicastInterfaces.size()) {
        size_t comma = multicastInterfaces.find(',', start);
        if (comma == std::string::npos) comma = multicastInterfaces.size();
        std::string item = multicastInterfaces.substr(start, comma - start);
        start = comma + 1;
        // Removes the brackets of an IPv6 literal, which address lookup does not accept.
        if (!item.empty() && item[0] == '[') {
          item.erase(0, 1);
          if (!item.empty() && item.back() == ']') item.pop_back();
        }
        const bool v6 = family_ == AF_INET6;
        if (v6) {
          DIAG_MSG(DIAG_INFO, "Registering for IPv6 multicast on interface %s", item.c_str());
        } else {
          DIAG_MSG(DIAG_INFO, "Registering for IPv4 multicast on interface %s", item.c_str());
        }
        addrinfo* ifAddr = nullptr;
        err = Socket::lookup(item.c_str(), nullptr, hints, &ifAddr);
        if (err != 0 || !ifAddr) {
          if (v6) {
            DIAG_MSG(DIAG_WARN, "Unable to resolve IPv6 interface address %s: %s", item.c_str(),
                     gai_strerror(err));
          } else {
            DIAG_MSG(DIAG_WARN, "Unable to resolve IPv4 interface address %s: %s", item.c_str(),
                     gai_strerror(err));
          }
          continue;
        }
        if (v6) {
          const sockaddr_in6* a6 = reinterpret_cast<const sockaddr_in6*>(ifAddr->ai_addr);
          // Prepares both kinds of interface argument: the scope id serves a native IPv6 group,
          // the embedded IPv4 address a mapped one. joinGroup uses the one that fits the group.
          in_addr v4 = isV4Mapped(a6->sin6_addr) ? mappedV4(a6->sin6_addr) : anyV4;
          if (joinGroup(sock_, group->ai_addr, a6->sin6_scope_id, v4) == 0) {
            joined = true;
          } else {
            DIAG_MSG(DIAG_FAIL, "Unable to register for IPv6 multicast on interface %s (%u): %s",
                     item.c_str(), (unsigned int)a6->sin6_scope_id, strerror(errno));
          }
        } else {
          const sockaddr_in* a4 = reinterpret_cast<const sockaddr_in*>(ifAddr->ai_addr);
          if (joinGroup(sock_, group->ai_addr, 0, a4->sin_addr) == 0) {
            joined = true;
          } else {
            DIAG_MSG(DIAG_FAIL, "Unable to register for IPv4 multicast on interface %s: %s",
                     item.c_str(), strerror(errno));
          }
        }
        // A failed first join ends the set-up: the later items fail on the
        // closed socket and bind reports 0.
        if (!joined) close();
        freeaddrinfo(ifAddr);
      }
    }
    freeaddrinfo(group);
  }

  sockaddr_storage local;
  socklen_t localLen = sizeof(local);
  if (sock_ == -1 || getsockname(sock_, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    return 0;
  }
  return (int)portOf(reinterpret_cast<const sockaddr*>(&local));
}

// Reads at most one datagram and never waits. On true, recvBuf holds recvLen bytes, valid until
// the next call, which may move the area.
bool Socket::UDPConnection::Receive() {
  // Also shrinks: after a 20000-byte datagram has enlarged the area, the next call brings it back
  // to 8092 bytes.
  if (capacity_ != recvAreaSize) {
    // Kept in a separate pointer because a failed realloc leaves the old block allocated, and
    // recvBuf must still own it.
    char* area = static_cast<char*>(realloc(recvBuf, recvAreaSize));
    if (!area) {
      DIAG_MSG(DIAG_FAIL, "Could not resize socket buffer to %d bytes!", (int)recvAreaSize);
      recvLen = 0;
      return false;
    }
    recvBuf = area;
    capacity_ = recvAreaSize;
  }
  // MSG_TRUNC makes the peek report the datagram's full length.
  ssize_t len;
  do {
    // Peeking with no buffer learns the size while leaving the datagram queued for the real read
    // below.
    len = recvfrom(sock_, nullptr, 0, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC, nullptr, nullptr);
  } while (len < 0 && errno == EINTR);
  if (len < 0) {
    // These two codes mean that nothing is queued, the normal end of a polling loop, so they are
    // not logged.
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      DIAG_MSG(DIAG_INFO, "UDP receive: %d (%s)", errno, strerror(errno));
    }
    recvLen = 0;
    return false;
  }
  // The area must grow before the read, since the part of a datagram that does not fit is
  // discarded.
  if ((size_t)len > capacity_) {
    char* area = static_cast<char*>(realloc(recvBuf, (size_t)len));
    if (!area) {
      DIAG_MSG(DIAG_FAIL, "Could not resize socket buffer to %d bytes!", (int)len);
      recvLen = 0;
      return false;
    }
    recvBuf = area;
    capacity_ = (uint32_t)len;
  }
  // MSG_DONTWAIT: should someone sharing the socket take the datagram
  // first, this returns instead of waiting for the next one.
  sockaddr_storage from;
  socklen_t fromLen = sizeof(from);
  ssize_t got;
  do {
    got = recvfrom(sock_, recvBuf, capacity_, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                   &fromLen);
  } while (got < 0 && errno == EINTR);
  // The sender is stored only if a destination was set before; a connection without one stays
  // without one.
  if (got >= 0 && dest_ && destSize_ && fromLen > 0 && fromLen <= sizeof(from)) {
    memcpy(dest_, &from, fromLen);
    destSize_ = fromLen;
  }
  if (got > 0) {
    down_ += (uint32_t)got;
    recvLen = (uint32_t)got;
    return true;
  }
  // A datagram without payload also ends here: it has been taken off the queue, but the caller
  // sees the same result as for an empty queue.
  recvLen = 0;
  return false;
}
