// QXSC container packets and the in-place QXMI scanner.
//
// A Packet holds one self-delimiting container packet as a run of bytes that
// it either owns or borrows; a Scan points into QXMI bytes and answers
// questions about the value there without decoding or copying it. Neither
// takes a lock: an object belongs to one thread at a time, and borrowed
// bytes must not change or go away while they are in use.
#ifndef VORN_QXSC_H
#define VORN_QXSC_H
#include <stdint.h>

#include <string>

#include "json.h"

#pragma GCC visibility push(default)

namespace Socket {
class Connection;
}

namespace QXSC {

// The four packet magics, each the four letters and a terminating zero.
// Packets are recognised by their first four bytes only.
extern char Magic_Header[5];   // "QXSC": stream header
extern char Magic_Packet[5];   // "QXPD": data, version 1
extern char Magic_Packet2[5];  // "QXP2": data, version 2
extern char Magic_Command[5];  // "QXCM": command

// A view of one QXMI value where it lies: a pointer to its type marker and
// the number of bytes that may be read from there (the value itself may be
// shorter). Points into memory that someone else owns; that memory must stay
// unchanged and alive while this scan and every scan derived from it are in
// use. Copies copy the two fields. Nothing is reported: malformed or cut data
// gives empty scans, "", 0, false, or marker texts in toPrettyString. No
// operation reads at or past pointer + count, whatever the bytes say.
//
// Cut values: an integer whose 8 bytes run past the end reads as 0, and a
// string whose bytes (or length field) run past the end reads as the empty
// string, in every conversion and in the rendering; neither is ever clamped
// to the bytes that happen to be there, so a cut value never passes for a
// whole one.
//
// Nesting: lookups and rendering look at most JSON::maxDepth container levels
// below the scanned value. A deeper value counts as one that cannot be
// skipped (lookups past it give empty results) and renders as "Error".
class Scan {
 public:
  Scan();
  // Points into pointer[0..len), which must outlive this scan.
  Scan(char* pointer, unsigned long len);
  // True when there is a pointer and at least one byte.
  explicit operator bool() const;
  // The type marker (0x01, 0x02, 0x0A, 0xE0, 0xFF, or whatever byte is
  // there), or 0 for an empty scan.
  char getType() const;

  // The value of the first object member whose name is exactly these bytes
  // (compared as strncmp does); an empty scan when there is none or this is
  // not an object. The result reaches to this scan's end.
  Scan getMember(const char* name, unsigned int nameLen) const;
  Scan getMember(const char* name) const;
  Scan getMember(const std::string& name) const;
  bool hasMember(const char* name, unsigned int nameLen) const;
  bool hasMember(const std::string& name) const;

  // Elements of an array or members of an object; 0 for anything else. A
  // walk that meets an element it cannot skip stops after counting it; an
  // object whose member name length lies across the end counts 0.
  unsigned int getSize() const;
  // The element (array) or member value (object) at zero-based position num;
  // an empty scan when there is none.
  Scan getIndice(unsigned int num) const;
  // The name of the object member at position num; "" when there is none,
  // when its name runs past the end, or when this is not an object.
  std::string getIndiceName(unsigned int num) const;

  // Integer: not 0. String: not empty. Array or object: not empty (the two
  // bytes after the marker are not the end marker). Anything else: false.
  bool asBool() const;
  // Integer: its value. String: parsed as strtoll with base 0 parses it,
  // stopping at the string's last byte; 0 without digits. Else 0.
  long long asInt() const;
  // Integer: its decimal text. String: its bytes. Else "".
  std::string asString() const;
  // For a string, out points at its first byte inside the scanned bytes
  // (no copy) and len is its length; otherwise out is null and len 0.
  void getString(char*& out, unsigned int& len) const;
  // The whole value decoded with JSON::fromQXMI from this scan's bytes
  // (at most 4 GiB of them).
  JSON::Value asJSON() const;
  // Indented text; indent is the number of spaces of the current level.
  // Strings over 250 bytes show as their byte count; cut or malformed
  // containers end in "} //walked out of object here" or
  // "} //could not locate next object"; anything unknown is "Error".
  std::string toPrettyString(unsigned int indent = 0) const;

 private:
  char* p_;
  uint64_t len_;
};

// One container packet: "QXSC" stream header, "QXPD" or "QXP2" media data,
// or "QXCM" command. It owns its bytes (allocated with malloc, only ever
// grown, freed on null(), on switching to borrowing and on destruction) or
// borrows bytes whose owner keeps them alive and unchanged while the packet
// uses them. A copy of an owning packet owns a copy of the bytes; a copy of
// a borrowing packet borrows the same bytes. One thread at a time.
//
// Accessors never read beyond the packet's data length. Every named-member
// accessor scans the payload afresh; on an invalid packet it works on an
// empty scan (and prints the reason, as operator bool does).
class Packet {
 public:
  Packet();
  // reInit(data, len, noCopy) on an empty packet.
  Packet(const char* data, unsigned int len, bool noCopy = false);
  Packet(const Packet& other);
  Packet& operator=(const Packet& other);
  ~Packet();

  // Frees owned storage and makes the packet empty.
  void null();
  // Owning packets only: grows the storage to exactly len bytes when it is
  // smaller. If memory runs out: FAIL "Out of memory on parsing a packet",
  // and the packet becomes empty (callers test capacity afterwards).
  void resize(unsigned int len);
  // Whether the bytes form a whole packet of a known kind: data present, at
  // least 8 bytes, a known magic, and the length field plus 8 (computed
  // without wrapping) not beyond the data length. Prints the first failed
  // reason at DONTEVEN ("No data") or VERYHIGH.
  explicit operator bool() const;
  // 0 none or unknown, 1 "QXSC", 2 "QXPD", 3 "QXP2", 4 "QXCM".
  int getVersion() const;

  // Takes a packet from memory. noCopy borrows data, which must then outlive
  // the packet's use of it; otherwise the bytes are copied into owned
  // storage. len 0 takes the length from the packet's own header: the caller
  // then guarantees that data holds a whole packet. Null data (WARN), four
  // zero bytes (silent), bytes that do not start with "QX" (HIGH) and, with
  // len 0, a length field of 0xFFFFFFF8 or more (VERYHIGH "Length mismatch":
  // no packet of 4 GiB can be held) leave the packet empty; an unknown magic
  // or fewer than 4 bytes (FAIL) keep the bytes with version 0, so that the
  // packet tests false.
  void reInit(const char* data, unsigned int len, bool noCopy = false);
  // Blocks until the next whole packet has arrived on src and takes it (an
  // owned copy), whatever bytes it holds and however large it is; the bytes
  // after it stay buffered for the next call. Gives an empty packet when
  // src is or gets disconnected, when the buffered bytes do not start with
  // "QX" (WARN; they stay buffered), or after 151 waits of 100 ms without
  // new data (WARN; counted over the call, not only in a row), on blocking
  // connections as on non-blocking ones. The bytes of the packet move into
  // its storage as they arrive (what src has buffered first, then read
  // straight from src, never past the packet's end). The storage grows
  // only with them, to at most twice what has arrived plus 64 KiB, never
  // from the length field alone; owned storage is reused. When the call
  // gives up, the bytes it took go back to the front of src's buffer as
  // one part, so nothing is lost. A length field of 0, or one that makes
  // the packet 4 GiB or larger, is never taken: the call ends by close or
  // time-out.
  void reInit(Socket::Connection& src);

  // The first byte of the packet (the magic), or null.
  char* getData() const;
  int getDataLen() const;
  // Data length less the header: 20 for "QXP2", 8 for every other kind.
  int getPayloadLen() const;
  // A scan of the payload; empty unless the packet is valid and the payload
  // holds at least one byte.
  Scan getScan() const;
  // "QXP2": the header fields (bytes 12-19 and 8-11), each 0 when the packet
  // is too short to hold it. Other kinds: the members "time" and "trackid"
  // read through a 32-bit int (values above 2^31 come back wrapped, widened
  // with their sign).
  uint64_t getTime() const;
  long getTrackId() const;
  // A string member: out points into this packet's bytes, len its length;
  // null and 0 when missing or not a string.
  void getString(const char* name, char*& out, unsigned int& len) const;
  // A member's asString(): a string's bytes, an integer's decimal text, or "".
  void getString(const char* name, std::string& out) const;
  // A member's asInt() truncated to int; 0 when missing.
  void getInt(const char* name, int& out) const;
  int getInt(const char* name) const;
  // Whether getInt of the member is not 0.
  void getFlag(const char* name, bool& out) const;
  bool getFlag(const char* name) const;
  bool hasMember(const char* name) const;
  // "QXPD": the payload decoded with JSON::fromQXMI; "QXP2": the body
  // decoded with JSON::fromQXMI2 (with "time" and "trackid" members). Every
  // other kind gives null.
  JSON::Value toJSON() const;
  // "<trackid>@<time>: <data length> bytes", plus " (keyframe)" when the
  // payload has a member "keyframe".
  std::string toSummary() const;

  // Replaces the contents with a newly built, owned "QXP2" packet of track
  // trackId at time (ms) holding the members offset and bpos (each only when
  // not 0), keyframe (1, only when set) and data (payloadSize bytes from
  // payloadData, or zero bytes when it is null). A payloadSize below 1, or
  // one that would make the packet larger than 4 GiB, gives FAIL "Attempted
  // to fill a packet with %lli bytes!" and a packet without data.
  void genericFill(long long time, long long offset, long long trackId, const char* payloadData,
                   long long payloadSize, unsigned long bytePos, bool keyframe);

 private:
  bool ownsData;
  int version;
  char* data;
  uint32_t capacity;
  uint32_t dataLen;
};

// For readers that walk a payload's members in one pass with the scanner's
// own rules. Offset (from data) just past the QXMI value at data[at], where
// depth counts the containers around it; UINT64_MAX when the value cannot be
// skipped (cut, unknown type, or containers nested below JSON::maxDepth
// levels). A container cut short ends where the bytes end, so the result
// may lie past end. Reads nothing at or past end.
uint64_t skipValue(const unsigned char* data, uint64_t at, uint64_t end, unsigned int depth);

}  // namespace QXSC

#pragma GCC visibility pop
#endif  // VORN_QXSC_H
