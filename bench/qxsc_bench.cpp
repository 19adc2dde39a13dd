// Reading media packets in place: member lookup in a payload of 10 members,
// and a borrowing packet answering time, track and data. The peer is
// msgpack-cxx unpacking the same 10 members and looking the member up.
//
// Packets from a connection: 16 MB of packets of one shape through a local
// socket pair, read with reInit (the bytes move into the packet as they
// arrive); with the other way of getting past the part limit, joining the
// parts that the reader waits for into one (emulated: join, take out, copy
// in); with the old way (wait until the whole packet is buffered, shapes
// under the part limit only); and, as the reference, plain read() calls
// into one buffer of the same size.
#define MSGPACK_NO_BOOST 1
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <msgpack.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bit.h"
#include "json.h"
#include "qxsc.h"
#include "socket.h"

namespace {

// Ten members as a media packet's payload has them: short keys, integers,
// a few strings and the data itself (last in key order).
JSON::Value tenMembers() {
  JSON::Value v;
  v["bpos"] = 123456;
  v["offset"] = 40;
  v["keyframe"] = 1;
  v["codec"] = "H264";
  v["a_time"] = 2000;
  v["a_track"] = 1;
  v["b_flags"] = 0;
  v["b_note"] = "live";
  v["c_seq"] = 99;
  v["data"] = std::string(1234, 'x');
  return v;
}

void ScanGetMember(benchmark::State& state, const char* name) {
  std::string packed = tenMembers().toPacked();
  QXSC::Scan scan(&packed[0], packed.size());
  for (auto _ : state) {
    QXSC::Scan m = scan.getMember(name);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(ScanGetMember, first_member, "a_time");
BENCHMARK_CAPTURE(ScanGetMember, last_member, "offset");
BENCHMARK_CAPTURE(ScanGetMember, data, "data");

// Packets laid out one after another, as in a file buffer or shared page.
void PacketBorrowTimeTrackData(benchmark::State& state) {
  std::string buffer;
  std::vector<std::pair<size_t, unsigned int>> at;
  for (int i = 0; i < 64; ++i) {
    QXSC::Packet p;
    std::string payload(1000 + i, (char)i);
    p.genericFill(2000 + 40 * i, i % 3 ? 40 : 0, 1 + i % 2, payload.data(), payload.size(),
                  100000 + i, i % 8 == 0);
    at.emplace_back(buffer.size(), (unsigned int)p.getDataLen());
    buffer.append(p.getData(), p.getDataLen());
  }
  QXSC::Packet p;
  size_t k = 0;
  for (auto _ : state) {
    const auto& where = at[k++ & 63];
    p.reInit(&buffer[where.first], where.second, true);
    uint64_t time = p.getTime();
    long track = p.getTrackId();
    char* data;
    unsigned int len;
    p.getString("data", data, len);
    benchmark::DoNotOptimize(time);
    benchmark::DoNotOptimize(track);
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(len);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PacketBorrowTimeTrackData);

// Peer: the same ten members as a msgpack map, unpacked (zero-copy for the
// strings) and searched for one key per iteration.
void MsgpackUnpackFind(benchmark::State& state, const char* name) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(&buf);
  const JSON::Value v = tenMembers();
  pk.pack_map(10);
  for (const JSON::Member& m : v.members()) {
    pk.pack(m.key);
    if (m.val->isString()) {
      pk.pack(m.val->asStringRef());
    } else {
      pk.pack(m.val->asInt());
    }
  }
  const std::string key(name);
  auto zeroCopy = [](msgpack::type::object_type, std::size_t, void*) { return true; };
  for (auto _ : state) {
    msgpack::object_handle oh = msgpack::unpack(buf.data(), buf.size(), zeroCopy);
    const msgpack::object_map& map = oh.get().via.map;
    const msgpack::object* found = nullptr;
    for (uint32_t i = 0; i < map.size; ++i) {
      const msgpack::object_str& k = map.ptr[i].key.via.str;
      if (k.size == key.size() && !memcmp(k.ptr, key.data(), k.size)) {
        found = &map.ptr[i].val;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(MsgpackUnpackFind, last_member, "offset");
BENCHMARK_CAPTURE(MsgpackUnpackFind, data, "data");

// ------------------------------------------------ packets from a connection

constexpr size_t streamBytes = 16u << 20;

// One "QXP2" packet of the given payload size: random bytes (0x0A about
// once in 256), or nothing but 0x0A.
std::string shapedPacket(size_t payloadSize, bool newlines) {
  std::string payload(payloadSize, '\n');
  if (!newlines) {
    unsigned int x = 77;
    for (char& c : payload) {
      x = x * 1103515245u + 12345u;
      c = (char)(x >> 23);
    }
  }
  QXSC::Packet p;
  p.genericFill(1000, 0, 1, payload.data(), (long long)payload.size(), 0, true);
  return std::string(p.getData(), p.getDataLen());
}

// The emulated joining reader: parts collect in one string as they arrive,
// the packet is cut out of it and copied in.
bool joinRead(Socket::Connection& c, std::string& joined, QXSC::Packet& p) {
  Socket::Buffer& in = c.Received();
  while (c.connected()) {
    if (joined.size() < 8 || joined.size() < Bit::btohl(joined.data() + 4) + 8ull) {
      unsigned int n = in.bytes(0xFFFFFFFFu);
      if (n) {
        size_t at = joined.size();
        joined.resize(at + n);
        in.take(&joined[at], n);
      }
    }
    if (joined.size() >= 8) {
      size_t whole = Bit::btohl(joined.data() + 4) + 8ull;
      if (joined.size() >= whole) {
        std::string bytes = joined.substr(0, whole);
        joined.erase(0, whole);
        p.reInit(bytes.data(), (unsigned int)whole, false);
        return true;
      }
    }
    c.spool();
  }
  return false;
}

// The old reader: the whole packet waits in the buffer's parts.
bool wholeRead(Socket::Connection& c, QXSC::Packet& p) {
  Socket::Buffer& in = c.Received();
  while (c.connected()) {
    if (in.available(8)) {
      std::string head = in.copy(8);
      unsigned int whole = Bit::btohl(head.data() + 4) + 8;
      if (in.available(whole)) {
        std::string bytes = in.remove(whole);
        p.reInit(bytes.data(), whole, false);
        return true;
      }
    }
    c.spool();
  }
  return false;
}

enum class Way { Drain, Join, Whole, RawRead };

void PacketsFromConnection(benchmark::State& state, size_t payloadSize, bool newlines, Way way) {
  const std::string packet = shapedPacket(payloadSize, newlines);
  const size_t count = std::max<size_t>(1, streamBytes / packet.size());
  std::string stream;
  for (size_t i = 0; i < count; ++i) stream += packet;
  std::vector<char> raw(stream.size());
  for (auto _ : state) {
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) {
      state.SkipWithError("socketpair failed");
      break;
    }
    std::thread writer([&] {
      size_t done = 0;
      while (done < stream.size()) {
        ssize_t n = send(fd[0], stream.data() + done,
                         std::min<size_t>(stream.size() - done, 1 << 16), MSG_NOSIGNAL);
        if (n <= 0) break;
        done += (size_t)n;
      }
    });
    Socket::Connection c(fd[1]);
    size_t got = 0;
    if (way == Way::RawRead) {
      while (got < stream.size()) {
        ssize_t n = read(fd[1], raw.data() + got, std::min<size_t>(stream.size() - got, 4096));
        if (n <= 0) break;
        got += (size_t)n;
      }
      got = got == stream.size() ? count : 0;
    } else {
      QXSC::Packet p;
      std::string joined;
      for (size_t i = 0; i < count; ++i) {
        bool ok = way == Way::Drain  ? (p.reInit(c), (bool)p)
                  : way == Way::Join ? joinRead(c, joined, p)
                                     : wholeRead(c, p);
        if (!ok || (size_t)p.getDataLen() != packet.size()) break;
        benchmark::DoNotOptimize(p.getData());
        ++got;
      }
    }
    writer.join();
    c.drop();
    ::close(fd[0]);
    if (got != count) {
      state.SkipWithError("packets lost");
      break;
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)stream.size());
}

#define VORN_SHAPE(name, size, newlines)                                                 \
  BENCHMARK_CAPTURE(PacketsFromConnection, name##_drain, size, newlines, Way::Drain)     \
      ->UseRealTime()                                                                    \
      ->Unit(benchmark::kMillisecond);                                                   \
  BENCHMARK_CAPTURE(PacketsFromConnection, name##_join, size, newlines, Way::Join)       \
      ->UseRealTime()                                                                    \
      ->Unit(benchmark::kMillisecond);                                                   \
  BENCHMARK_CAPTURE(PacketsFromConnection, name##_rawread, size, newlines, Way::RawRead) \
      ->UseRealTime()                                                                    \
      ->Unit(benchmark::kMillisecond)

VORN_SHAPE(random_1k, 1000, false);
VORN_SHAPE(random_64k, 64000, false);
VORN_SHAPE(random_1m, 1000000, false);
VORN_SHAPE(random_4m, 4000000, false);
VORN_SHAPE(newlines_1m, 1000000, true);
// The old way, where it works at all: under 10000 parts per packet.
BENCHMARK_CAPTURE(PacketsFromConnection, random_1k_whole, 1000, false, Way::Whole)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PacketsFromConnection, random_64k_whole, 64000, false, Way::Whole)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(PacketsFromConnection, random_1m_whole, 1000000, false, Way::Whole)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
