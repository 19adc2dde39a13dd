// Socket::Buffer moving 4096-byte chunks in and 1 MB reads out, binary and
// as 80-byte text lines, against memcpy of the same bytes in and out; and
// a Connection pair over a local stream socket (SendNow on one side,
// spool plus Received().remove on the other) against a plain blocking
// write/read loop with the same piece sizes over the same kind of socket.
#include <benchmark/benchmark.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "diag.h"
#include "socket.h"

namespace {

constexpr size_t chunk = 4096;
constexpr size_t readSize = 1 << 20;
constexpr size_t streamTotal = 64u << 20;
constexpr size_t writePiece = 8092;  // what SendNow hands to one write
constexpr size_t readPiece = 4096;   // what spool reads at once

// 1 MB of bytes without a newline, so only the part limit splits them.
std::string binaryData() {
  std::string s(readSize, '\0');
  unsigned int x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = (char)(x >> 24);
    if (c == '\n') c = 'n';
  }
  return s;
}

// 1 MB of 80-byte lines (newline included).
std::string textData() {
  std::string s;
  while (s.size() < readSize) {
    std::string line = std::to_string(s.size());
    line.resize(79, 'x');
    s += line + "\n";
  }
  s.resize(readSize);
  return s;
}

void bufferRun(benchmark::State& state, const std::string& data) {
  Socket::Buffer b;
  for (auto _ : state) {
    for (size_t at = 0; at < data.size(); at += chunk) b.append(data.data() + at, chunk);
    std::string out = b.remove((unsigned int)readSize);
    if (out.size() != readSize) {
      state.SkipWithError("short read");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)readSize);
}

void BM_BufferBinary(benchmark::State& state) { bufferRun(state, binaryData()); }
// 1 MB of 80-byte lines is about 13000 parts, past the warning limit;
// the warning itself is not what is measured, so it is not printed.
void BM_BufferText(benchmark::State& state) {
  uint32_t saved = Util::DebugLevel::printDebugLevel;
  Util::DebugLevel::printDebugLevel = DIAG_ERROR;
  bufferRun(state, textData());
  Util::DebugLevel::printDebugLevel = saved;
}

// The peer: the same bytes copied in by chunks and out as one read, into
// a fresh result like the one remove() returns.
void BM_MemcpyPeer(benchmark::State& state) {
  std::string data = binaryData();
  std::vector<char> staging(readSize);
  for (auto _ : state) {
    for (size_t at = 0; at < data.size(); at += chunk) memcpy(staging.data() + at, data.data() + at, chunk);
    std::string out;
    out.reserve(readSize);
    out.append(staging.data(), readSize);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)readSize);
}

bool makePair(int fd[2]) { return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) == 0; }

void BM_ConnectionPair(benchmark::State& state) {
  std::string data(streamTotal, 'c');
  for (auto _ : state) {
    int fd[2];
    if (!makePair(fd)) {
      state.SkipWithError("socketpair failed");
      break;
    }
    Socket::Connection sender(fd[0]);
    Socket::Connection receiver(fd[1]);
    std::thread t([&] { sender.SendNow(data); });
    size_t got = 0;
    while (got < streamTotal && receiver) {
      if (receiver.spool()) {
        Socket::Buffer& r = receiver.Received();
        got += r.remove(r.bytes(0xFFFFFFFFu)).size();
      }
    }
    t.join();
    sender.close();
    receiver.close();
    if (got != streamTotal) {
      state.SkipWithError("short transfer");
      break;
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)streamTotal);
}

void BM_PlainSocketPeer(benchmark::State& state) {
  std::string data(streamTotal, 'c');
  for (auto _ : state) {
    int fd[2];
    if (!makePair(fd)) {
      state.SkipWithError("socketpair failed");
      break;
    }
    std::thread t([&] {
      size_t done = 0;
      while (done < streamTotal) {
        ssize_t n = write(fd[0], data.data() + done, std::min(writePiece, streamTotal - done));
        if (n <= 0) break;
        done += (size_t)n;
      }
    });
    size_t got = 0;
    char buf[readPiece];
    while (got < streamTotal) {
      ssize_t n = read(fd[1], buf, sizeof(buf));
      if (n <= 0) break;
      got += (size_t)n;
      benchmark::DoNotOptimize(buf);
    }
    t.join();
    close(fd[0]);
    close(fd[1]);
    if (got != streamTotal) {
      state.SkipWithError("short transfer");
      break;
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)streamTotal);
}

}  // namespace

BENCHMARK(BM_BufferBinary);
BENCHMARK(BM_BufferText);
BENCHMARK(BM_MemcpyPeer);
BENCHMARK(BM_ConnectionPair)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSocketPeer)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
