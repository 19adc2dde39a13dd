// Reading media packets in place: member lookup in a payload of 10 members,
// and a borrowing packet answering time, track and data. The peer is
// msgpack-cxx unpacking the same 10 members and looking the member up.
#define MSGPACK_NO_BOOST 1
#include <benchmark/benchmark.h>

#include <cstring>
#include <msgpack.hpp>
#include <string>
#include <vector>

#include "json.h"
#include "qxsc.h"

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

}  // namespace

BENCHMARK_MAIN();
