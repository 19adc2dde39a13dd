// UDP sockets with multicast group membership.
// A UDPConnection owns its socket, its destination address and its receive
// area; a copy gets a socket of its own. No lock: one thread at a time.
#ifndef VORN_UDP_H
#define VORN_UDP_H
#include <stddef.h>
#include <stdint.h>

#include <string>

#pragma GCC visibility push(default)

namespace Socket {

// A datagram socket that sends to one destination and receives datagrams
// of any size whole. IPv6 is preferred, IPv4 is the fallback. Once a
// destination is set, the sender of each received datagram replaces it, so
// that SendNow answers that sender. Every failure is logged and reported by
// the return value; nothing throws.
class UDPConnection {
 public:
  // Opens a datagram socket (IPv6, else IPv4), non-blocking if nonblock.
  // If neither family can be had, logs at FAIL and stays a closed socket.
  explicit UDPConnection(bool nonblock = false);
  // A new, unbound and blocking socket (IPv6, else IPv4), the same
  // destination, and a fresh receive area of 1024 bytes.
  UDPConnection(const UDPConnection& other);
  // Would leave two objects owning one area; copy-construct instead.
  UDPConnection& operator=(const UDPConnection&) = delete;
  ~UDPConnection();

  void close();
  // Looks up destIp (an IPv4-mapped "::ffff:a.b.c.d" is used as a.b.c.d)
  // and makes it the destination, with a new socket of its family; bind
  // after this, not before, since the bound socket is replaced. On a
  // failed lookup logs at FAIL and changes nothing.
  void SetDestination(std::string destIp, unsigned int port);
  // The destination as numeric text and port; "" and 0 without one
  // (silently), or for a family other than IPv4 and IPv6 (logged at FAIL).
  void GetDestination(std::string& destIp, unsigned int& port);
  // The destination's port, or 0 without an IPv4 or IPv6 destination.
  unsigned int getDestPort() const;
  void setBlocking(bool blocking);
  // Sends data as one datagram to the destination; nothing for len 0.
  // A failure is logged at FAIL and not retried.
  void SendNow(const char* data, size_t len);
  // Sends a zero-terminated text without its terminator.
  void SendNow(const char* data);
  void SendNow(const std::string& data);
  // Binds to port on iface ("" or "0.0.0.0": the any-address), in the
  // destination's family if one is set. A multicast iface also joins its
  // group: on all interfaces when multicastInterfaces is empty, else on
  // each address of the comma-separated list ("[...]" allowed around an
  // item). Returns the bound local port, or 0 with the socket closed and
  // the reason logged.
  int bind(int port, std::string iface = "", const std::string& multicastInterfaces = "");
  // Takes one waiting datagram whole into recvBuf/recvLen and returns
  // true. Never blocks: returns false with recvLen 0 at once when none
  // waits (silently), for an empty datagram (which is taken), or on an
  // error (logged at INFO; at FAIL when the area cannot grow). The area
  // shrinks back to its usual size at each call, so earlier recvBuf
  // contents and pointers into it are gone after the next call.
  bool Receive();
  int getSock() const { return sock_; }

 private:
  int sock_ = -1;
  // A heap sockaddr_storage, so that any sender's address fits; only the
  // first destSize_ bytes are the destination.
  void* dest_ = nullptr;
  uint32_t destSize_ = 0;
  uint32_t up_ = 0;        // bytes sent
  uint32_t down_ = 0;      // bytes received
  uint32_t capacity_ = 0;  // bytes in recvBuf
  int family_ = 0;         // AF_INET6 or AF_INET, the socket's family

 public:
  // The last received datagram, valid after Receive returned true.
  char* recvBuf = nullptr;
  uint32_t recvLen = 0;  // 0 when the last Receive got nothing
};

}  // namespace Socket

#pragma GCC visibility pop
#endif  // VORN_UDP_H
