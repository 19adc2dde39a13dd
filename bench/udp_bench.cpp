// Receiving 1,000-byte datagrams over loopback: UDPConnection::Receive
// (peek for the length, then read) against a plain recvfrom loop on the
// same kind of socket. Each iteration sends a batch untimed, then times
// receiving the whole batch, so both sides see the same queue.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "udp.h"

namespace {

constexpr int datagramSize = 1000;
constexpr int batch = 64;  // well inside the enlarged receive queue

struct Setup {
  Socket::UDPConnection receiver{true};
  int sender = -1;
  std::string payload = std::string(datagramSize, 'u');

  Setup() {
    int port = receiver.bind(0, "127.0.0.1", "");
    int size = 8 << 20;
    // Root may go past net.core.rmem_max; otherwise take what is allowed.
    if (setsockopt(receiver.getSock(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
      setsockopt(receiver.getSock(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (port == 0 || connect(sender, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
      ::close(sender);
      sender = -1;
    }
  }
  ~Setup() {
    if (sender >= 0) ::close(sender);
  }
  bool sendBatch() {
    for (int i = 0; i < batch; ++i) {
      if (send(sender, payload.data(), payload.size(), 0) != (ssize_t)payload.size()) return false;
    }
    return true;
  }
};

template <typename ReceiveOne>
void run(benchmark::State& state, Setup& s, ReceiveOne receiveOne) {
  if (s.sender < 0) {
    state.SkipWithError("no loopback socket pair");
    return;
  }
  int64_t received = 0, bad = 0;
  for (auto _ : state) {
    if (!s.sendBatch()) {
      state.SkipWithError("send failed");
      return;
    }
    auto start = std::chrono::steady_clock::now();
    int got = 0;
    // A datagram not yet queued shows as "none waiting"; retry until all
    // of the batch is in, but give up after a second without one, so that
    // a dropped datagram cannot hang the run.
    // The clock is read only while waiting, not for each datagram.
    bool waiting = false;
    auto waitStart = start;
    while (got < batch) {
      ssize_t n = receiveOne();
      if (n < 0) {
        auto now = std::chrono::steady_clock::now();
        if (!waiting) {
          waiting = true;
          waitStart = now;
        } else if (now - waitStart > std::chrono::seconds(1)) {
          state.SkipWithError("a datagram was lost");
          return;
        }
        continue;
      }
      waiting = false;
      if (n != datagramSize) ++bad;
      ++got;
    }
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    received += got;
  }
  if (bad) state.SkipWithError("a datagram was truncated or damaged");
  state.SetItemsProcessed(received);
  state.SetBytesProcessed(received * datagramSize);
  state.counters["truncated"] = (double)bad;
}

void BM_UDPReceive(benchmark::State& state) {
  Setup s;
  run(state, s, [&s]() -> ssize_t {
    if (!s.receiver.Receive()) return -1;
    return s.receiver.recvLen;
  });
}
BENCHMARK(BM_UDPReceive)->UseManualTime();

// Peer: the plain loop a caller would write, on the very same socket set-up.
void BM_PlainRecvfrom(benchmark::State& state) {
  Setup s;
  static char buf[65536];
  int fd = s.receiver.getSock();
  run(state, s, [fd]() -> ssize_t {
    sockaddr_storage from;
    socklen_t len = sizeof(from);
    return recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
  });
}
BENCHMARK(BM_PlainRecvfrom)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
