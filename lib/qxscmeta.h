// QXSC track metadata: the key, part and fragment index of each track, the
// stream-wide flags, and their stream header, JSON and text forms.
//
// Track and Meta are deep-copied values. Nothing here takes a lock: a Meta
// and its tracks belong to one thread at a time, and threads that each own
// their metadata may work side by side. Process-wide state: the atomic
// wrong-order flag of Track::update and the buffers of the convert
// functions, which the writers themselves do not use. The stand-ins handed
// out on misses (the all-zero key of getKey, the all-zero part of an
// exhausted PartIter, the empty track of mainTrack) are one per thread.
// Nothing is thrown apart from the standard containers' own exceptions.
#ifndef VORN_QXSCMETA_H
#define VORN_QXSCMETA_H
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <initializer_list>
#include <iterator>
#include <map>
#include <new>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "bit.h"
#include "json.h"
#include "qxsc.h"

namespace Socket {
class Connection;
}

namespace QXSC {

// Big-endian forms of a value in process-wide static buffers of 2, 4 and 8
// bytes, one per function, each overwritten by that function's next call:
// copy or send the bytes before converting the next value of the same
// width. Not for use from two threads at once.
char* convertShort(short val);
char* convertInt(int val);
char* convertLongLong(long long val);

// The index records below are exactly their bytes (sizeof 9, 25 and 13, no
// padding), big-endian, read and written in place. A default-constructed
// record is all zero; copies copy the bytes. Setters store the low bits of
// what they are given, so values beyond a field's width wrap.

// One media packet: size (24 bits), duration in ms (24 bits) and the
// packet's signed "offset" member (24 bits).
class Part {
 public:
  Part() : data_() {}
  char* getData() { return data_; }
  const char* getData() const { return data_; }
  unsigned int getSize() const { return (unsigned int)Bit::btoh24(data_); }
  void setSize(unsigned int newSize) { Bit::htob24(data_, newSize); }
  unsigned int getDuration() const { return (unsigned int)Bit::btoh24(data_ + 3); }
  void setDuration(unsigned int newDuration) { Bit::htob24(data_ + 3, newDuration); }
  // Bit 23 is the sign: bytes FF FF FF read as -1.
  int getOffset() const {
    uint32_t v = (uint32_t)Bit::btoh24(data_ + 6);
    return (int)((v & 0x800000u) ? (v | 0xFF000000u) : v);
  }
  void setOffset(unsigned int newOffset) { Bit::htob24(data_ + 6, newOffset); }
  // indent spaces, "Part: Size(..), Dur(..), Offset(..)" and a line feed;
  // the offset shows as an unsigned 32-bit number.
  void toPrettyString(std::ostream& out, int indent = 0) const;

 private:
  char data_[9];
};

// One random-access point: byte position in the source file (64 bits, 0
// live), length in ms (24 bits), key number (32 bits, from 1), parts count
// (16 bits) and time of its first packet in ms (64 bits).
class Key {
 public:
  Key() : data_() {}
  char* getData() { return data_; }
  const char* getData() const { return data_; }
  unsigned long long getBpos() const { return Bit::btohll(data_); }
  void setBpos(unsigned long long newBpos) { Bit::htobll(data_, newBpos); }
  unsigned long getLength() const { return Bit::btoh24(data_ + 8); }
  void setLength(unsigned long newLength) { Bit::htob24(data_ + 8, newLength); }
  unsigned long getNumber() const { return Bit::btohl(data_ + 11); }
  void setNumber(unsigned long newNumber) { Bit::htobl(data_ + 11, newNumber); }
  unsigned short getParts() const { return Bit::btohs(data_ + 15); }
  void setParts(unsigned short newParts) { Bit::htobs(data_ + 15, newParts); }
  unsigned long long getTime() const { return Bit::btohll(data_ + 17); }
  void setTime(unsigned long long newTime) { Bit::htobll(data_ + 17, newTime); }
  // indent spaces, "Key N: Pos(..), Dur(..), Parts(..), Time(..)", line feed.
  void toPrettyString(std::ostream& out, int indent = 0) const;

 private:
  char data_[25];
};

// A run of whole keys: duration in ms until the next fragment (32 bits, 0
// while last), number of keys (8 bits), number of its first key (32 bits)
// and the sum of its parts' sizes (32 bits).
class Fragment {
 public:
  Fragment() : data_() {}
  char* getData() { return data_; }
  const char* getData() const { return data_; }
  unsigned long getDuration() const { return Bit::btohl(data_); }
  void setDuration(unsigned long newDuration) { Bit::htobl(data_, newDuration); }
  // 0 to 255.
  unsigned int getLength() const { return (unsigned char)data_[4]; }
  void setLength(char newLength) { data_[4] = newLength; }
  unsigned long getNumber() const { return Bit::btohl(data_ + 5); }
  void setNumber(unsigned long newNumber) { Bit::htobl(data_ + 5, newNumber); }
  unsigned long getSize() const { return Bit::btohl(data_ + 9); }
  void setSize(unsigned long newSize) { Bit::htobl(data_ + 9, newSize); }
  // indent spaces, "Fragment N: Dur(..), Len(..), Size(..)", line feed.
  void toPrettyString(std::ostream& out, int indent = 0) const;

 private:
  char data_[13];
};

// A double-ended queue of records (or plain integers) in one contiguous
// block, taken at the first insertion: an empty list is 16 bytes and owns
// no memory, so that a track that holds nothing stays small. Adding at
// either end and removing from either end are amortised constant time;
// removing from the front leaves room that the next growth reuses.
// Iterators are pointers. Unlike std::deque, any insertion may move the
// elements, so it invalidates references and iterators (removal at an end
// invalidates only those to the removed elements); clear() keeps the block,
// shrink_to_fit() releases it. Copies are deep. At most 2^32 - 1 elements
// (std::length_error beyond).
template <typename T>
class RecordDeque {
  static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                "records are copied as bytes");

 public:
  typedef T value_type;
  typedef size_t size_type;
  typedef std::ptrdiff_t difference_type;
  typedef T& reference;
  typedef const T& const_reference;
  typedef T* pointer;
  typedef const T* const_pointer;
  typedef T* iterator;
  typedef const T* const_iterator;
  typedef std::reverse_iterator<iterator> reverse_iterator;
  typedef std::reverse_iterator<const_iterator> const_reverse_iterator;

  RecordDeque() : block_(nullptr), head_(0), size_(0) {}
  RecordDeque(std::initializer_list<T> list) : RecordDeque() { assign(list.begin(), list.end()); }
  RecordDeque(const RecordDeque& rhs) : RecordDeque() { assign(rhs.begin(), rhs.end()); }
  RecordDeque(RecordDeque&& rhs) noexcept : block_(rhs.block_), head_(rhs.head_), size_(rhs.size_) {
    rhs.block_ = nullptr;
    rhs.head_ = rhs.size_ = 0;
  }
  RecordDeque& operator=(const RecordDeque& rhs) {
    if (this != &rhs) assign(rhs.begin(), rhs.end());
    return *this;
  }
  RecordDeque& operator=(RecordDeque&& rhs) noexcept {
    swap(rhs);
    return *this;
  }
  RecordDeque& operator=(std::initializer_list<T> list) {
    assign(list.begin(), list.end());
    return *this;
  }
  ~RecordDeque() { free(block_); }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  size_t max_size() const { return 0xFFFFFFFFu; }
  size_t capacity() const { return cap(); }

  T& operator[](size_t i) { return data()[head_ + i]; }
  const T& operator[](size_t i) const { return data()[head_ + i]; }
  T& at(size_t i) {
    if (i >= size_) throw std::out_of_range("RecordDeque::at");
    return (*this)[i];
  }
  const T& at(size_t i) const {
    if (i >= size_) throw std::out_of_range("RecordDeque::at");
    return (*this)[i];
  }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  iterator begin() { return data() + head_; }
  iterator end() { return begin() + size_; }
  const_iterator begin() const { return data() + head_; }
  const_iterator end() const { return begin() + size_; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  void push_back(const T& v) { emplace_back(v); }
  void push_front(const T& v) { emplace_front(v); }
  template <typename... A>
  T& emplace_back(A&&... args) {
    if (head_ + size_ == cap()) {
      T v(std::forward<A>(args)...);  // args may name an element that moves
      makeRoom(false);
      return *new (data() + head_ + size_++) T(v);
    }
    return *new (data() + head_ + size_++) T(std::forward<A>(args)...);
  }
  template <typename... A>
  T& emplace_front(A&&... args) {
    T v(std::forward<A>(args)...);
    if (head_ == 0) makeRoom(true);
    --head_;
    ++size_;
    return *new (data() + head_) T(v);
  }
  void pop_back() {
    if (--size_ == 0) head_ = 0;
  }
  void pop_front() {
    ++head_;
    if (--size_ == 0) head_ = 0;
  }
  void clear() { head_ = size_ = 0; }

  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    const size_t from = (size_t)(first - begin());
    const size_t n = (size_t)(last - first);
    if (!n) return begin() + from;
    if (from == 0) {
      // From the front, as old index entries leave: no bytes move.
      head_ += (uint32_t)n;
      size_ -= (uint32_t)n;
      if (!size_) head_ = 0;
      return begin();
    }
    memmove((void*)(begin() + from), (const void*)(begin() + from + n),
            (size_ - from - n) * sizeof(T));
    size_ -= (uint32_t)n;
    return begin() + from;
  }
  iterator insert(const_iterator pos, const T& v) { return insert(pos, &v, &v + 1); }
  template <typename It>
  iterator insert(const_iterator pos, It first, It last) {
    const size_t at = (size_t)(pos - begin());
    RecordDeque add;
    add.assign(first, last);  // first may point into this list
    const size_t n = add.size();
    if (!n) return begin() + at;
    reserveBack(n);
    memmove((void*)(begin() + at + n), (const void*)(begin() + at), (size_ - at) * sizeof(T));
    memcpy((void*)(begin() + at), (const void*)add.begin(), n * sizeof(T));
    size_ += (uint32_t)n;
    return begin() + at;
  }
  // A list of exactly the elements given: one block of that size.
  template <typename It, typename = typename std::iterator_traits<It>::iterator_category>
  void assign(It first, It last) {
    if constexpr (std::is_convertible<It, const T*>::value) {
      assignBytes(first, last);
    } else {
      RecordDeque fresh;
      for (; first != last; ++first) fresh.emplace_back(*first);
      fresh.shrink_to_fit();
      swap(fresh);
    }
  }

  void assign(size_t n, const T& v) {
    RecordDeque fresh;
    fresh.resize(n, v);
    swap(fresh);
  }
  void resize(size_t n) { resize(n, T()); }
  void resize(size_t n, const T& value) {
    const T v = value;  // value may name an element that moves
    if (n <= size_) {
      size_ = (uint32_t)n;
      if (!size_) head_ = 0;
      return;
    }
    reserveBack(n - size_);
    while (size_ < n) new (data() + head_ + size_++) T(v);
  }
  void shrink_to_fit() {
    if (!size_) {
      free(block_);
      block_ = nullptr;
      head_ = 0;
    } else if (size_ < cap()) {
      reallocate(size_, 0);
    }
  }
  void swap(RecordDeque& rhs) noexcept {
    std::swap(block_, rhs.block_);
    std::swap(head_, rhs.head_);
    std::swap(size_, rhs.size_);
  }

  friend bool operator==(const RecordDeque& a, const RecordDeque& b) {
    return a.size_ == b.size_ && (!a.size_ || !memcmp(a.begin(), b.begin(), a.size_ * sizeof(T)));
  }
  friend bool operator!=(const RecordDeque& a, const RecordDeque& b) { return !(a == b); }

 private:
  void assignBytes(const T* first, const T* last) {
    const size_t n = (size_t)(last - first);
    if (n > cap()) {
      // The elements given cannot lie in this block: they are more than it
      // holds.
      size_ = 0;
      reallocate(n, 0);
    }
    head_ = 0;
    size_ = (uint32_t)n;
    if (n) memmove((void*)data(), (const void*)first, n * sizeof(T));
  }
  // The block: its capacity (8 bytes, so that the elements stay aligned
  // for 8-byte integers), then the elements.
  static constexpr size_t headBytes = 8;
  size_t cap() const { return block_ ? (size_t) * reinterpret_cast<const uint64_t*>(block_) : 0; }
  T* data() { return block_ ? reinterpret_cast<T*>(block_ + headBytes) : nullptr; }
  const T* data() const {
    return block_ ? reinterpret_cast<const T*>(block_ + headBytes) : nullptr;
  }
  // A block of capacity newCap with the elements starting at newHead.
  void reallocate(size_t newCap, size_t newHead) {
    if (newCap > max_size()) throw std::length_error("RecordDeque");
    char* b = static_cast<char*>(malloc(headBytes + newCap * sizeof(T)));
    if (!b) throw std::bad_alloc();
    *reinterpret_cast<uint64_t*>(b) = newCap;
    if (size_) memcpy(b + headBytes + newHead * sizeof(T), (const void*)begin(), size_ * sizeof(T));
    free(block_);
    block_ = b;
    head_ = (uint32_t)newHead;
  }
  // Room for one more at the back (or the front): moves the elements to
  // the other end when at least as much room lies there as they take,
  // else doubles the block. The first block holds a few elements.
  void makeRoom(bool front) {
    const size_t first = sizeof(T) >= 16 ? 4 : 8;
    const size_t c = cap();
    const size_t spare = c - size_;
    if (spare >= size_ && spare > 0) {
      const size_t newHead = front ? c - size_ : 0;
      memmove((void*)(data() + newHead), (const void*)begin(), size_ * sizeof(T));
      head_ = (uint32_t)newHead;
      return;
    }
    const size_t newCap = c ? 2 * c : first;
    reallocate(newCap, front ? newCap - size_ : 0);
  }
  // Room for n more at the back.
  void reserveBack(size_t n) {
    const size_t c = cap();
    if (size_ + n > max_size()) throw std::length_error("RecordDeque");
    if (head_ + size_ + n <= c) return;
    if (size_ + n <= c && head_ >= size_) {
      memmove((void*)data(), (const void*)begin(), size_ * sizeof(T));
      head_ = 0;
      return;
    }
    size_t newCap = c ? 2 * c : 1;
    if (newCap < size_ + n) newCap = size_ + n;
    if (newCap > max_size()) newCap = max_size();
    reallocate(newCap, 0);
  }

  char* block_;  // null until the first insertion
  uint32_t head_;
  uint32_t size_;
};

// One track: its properties and the index of its media. Kept by update and
// removeFirstKey: keys and keySizes have equal lengths, so do fragments and
// fragInsertTime; each key's parts are the next getParts() entries of parts;
// firstms is the first key's time whenever there is a key. Deep copies.
class Track {
 public:
  Track();
  // Reads one track object of a stream header (the value of a member of
  // "tracks"). Reads only within the scan's bytes and allocates records
  // only for bytes that are there: missing or mistyped members give empty
  // lists, 0 or "", and record strings are cut into whole records.
  // Points into nothing afterwards: everything is copied.
  explicit Track(Scan& source);
  // Reads the JSON form of toJSON. Members it looks up and that are missing
  // are added to source as null (non-const lookups).
  explicit Track(JSON::Value& source);

  // Folds one packet into the index: times in ms, segmentSize is the wanted
  // fragment duration. A packet older than the previous one is ignored with
  // "Received packets for track %u in wrong order ..." at ERROR the first
  // time in the process and at HIGH after that.
  void update(long long packTime, long long packOffset, long long packDataSize,
              unsigned long packBytePos, bool isKeyframe, long long packSendSize,
              unsigned long segmentSize = 5000);
  // Drops the oldest key with its parts (HIGH "Erasing key %d:%lu"), then
  // every fragment whose first key is gone, counting them in missedFrags.
  // With fewer than two keys it does nothing.
  void removeFirstKey();
  // The last key's length up to the end of the last part. Does nothing
  // without keys or parts.
  void finalize();
  // The longest fragment duration; 0 without fragments.
  uint32_t biggestFragment();
  // The held key with that number, or a shared all-zero key (one per
  // thread) when there is none. The shared key must not be written; it is
  // cleared again on every miss, so a stray write does not outlive the next
  // lookup.
  Key& getKey(unsigned int keyNum);
  // Number of the last key at or before timestamp; 0 when none.
  uint32_t timeToKeynum(unsigned int timestamp);
  // Position in fragments (not a key number) of the first fragment that ends
  // after timestamp; otherwise the last position, 4294967295 without any.
  uint32_t timeToFragnum(unsigned long long timestamp);
  // Whole seconds since the first held fragment was added; 0 without
  // insert times (none held, or a track read from a header, which carries
  // none).
  uint32_t secsSinceFirstFragmentInsert();
  // Empties the index and zeroes bps, firstms and lastms; the properties,
  // missedFrags and cachedIdent stay.
  void reset();

  // "metadata_<id>" without a type, else type_codec_ with the audio or video
  // details, and "_<lang>" when lang is set and not "und".
  std::string getIdentifier();
  // getIdentifier() + "_" + track number, computed once into cachedIdent.
  std::string getWritableIdentifier();
  // Exact byte count of the track entry that send(conn, skipIndex) makes;
  // with skipIndex false also that of writeTo.
  uint32_t getSendLen(bool skipIndex = false);
  // Writes the track entry with its index at p and moves p past it; p must
  // have getSendLen(false) bytes of room.
  void writeTo(char*& p);
  // Sends the same bytes as writeTo (without the index and "missed_frags"
  // when skipIndex) with conn.SendNow; send failures are the connection's.
  void send(Socket::Connection& conn, bool skipIndex = false);
  JSON::Value toJSON(bool skipIndex = false);
  // Text form; verbosity bits 1, 2 and 4 add the fragment, key (and key
  // size) and part lines.
  void toPrettyString(std::ostream& out, int indent = 0, int verbosity = 0);

  RecordDeque<Fragment> fragments;
  RecordDeque<Key> keys;
  RecordDeque<uint64_t> keySizes;  // wire bytes of each key's packets
  RecordDeque<Part> parts;
  uint32_t trackID;
  uint64_t firstms;
  uint64_t lastms;
  int32_t bps;
  int32_t missedFrags;
  std::string init;
  std::string codec;
  std::string type;
  std::string lang;
  int32_t rate;
  int32_t size;
  int32_t channels;
  int32_t width;
  int32_t height;
  int32_t fpks;
  std::string cachedIdent;
  RecordDeque<uint32_t> fragInsertTime;  // Util::bootSecs() based, one per fragment
};

// A stream's metadata: its tracks by number and the stream-wide flags.
// Deep copies.
class Meta {
 public:
  Meta();
  // Reads a stream header packet (or what toFile wrote). An invalid packet
  // gives no tracks, all flags false and version 0. Reads nothing past the
  // packet's bytes, allocates only for bytes that are there, and logs
  // nothing.
  explicit Meta(const Packet& source);
  // Reads the JSON form of toJSON. Members it looks up and that are missing
  // are added to source as null.
  explicit Meta(JSON::Value& source);
  // Replaces everything with what source holds, as Meta(source) reads it.
  void reinit(const Packet& source);

  // Sets vod/live from packBytePos (INFO "Changing stream from %s to %s
  // (bPos=%lld)" when vod changes), then Track::update on the track whose
  // number is packTrack's low 32 bits, when packTrack is at least 1 and that
  // track exists; tracks are never created here. packSendSize 0 is
  // estimated as the size of a "QXP2" packet with these fields.
  void update(long long packTime, long long packOffset, long long packTrack,
              long long packDataSize, unsigned long packBytePos, bool isKeyframe,
              long long packSendSize = 0, unsigned long segmentSize = 5000);
  // The core update with the packet's time, track, "offset", "data" length,
  // "bpos" and "keyframe" members and its data length, read in one walk.
  void update(Packet& pack, unsigned long segmentSize = 5000);
  // As update(pack, 5000) with bytePos in place of the "bpos" member.
  void updatePosOverride(Packet& pack, unsigned long bytePos);
  // The core update from a packet's JSON form; missing members looked up
  // are added to pack as null.
  void update(JSON::Value& pack, unsigned long segmentSize = 5000);
  // The first video track, else the first track. Without tracks: WARN
  // "Returning nonsense reference - crashing is likely" and a reference to a
  // per-thread empty track, emptied again on every such call, which
  // callers must not use.
  Track& mainTrack();
  // mainTrack().biggestFragment(); 0 (and no WARN) without tracks.
  uint32_t biggestFragment();
  // reset() on every track; tracks and flags stay.
  void reset();

  // Exact size of the stream header packet that send(conn, skipIndex,
  // selectedTracks) makes, "QXSC" and length included; an empty set selects
  // every track. With (false, {}) also that of writeTo.
  uint32_t getSendLen(bool skipIndex = false, std::set<unsigned long> selectedTracks = {});
  // Writes the whole header packet, every track with its index, to p, which
  // must have getSendLen(false, {}) bytes of room (not checked).
  void writeTo(char* p);
  // Sends the header packet of the selected tracks piece by piece with
  // conn.SendNow; send failures are the connection's.
  void send(Socket::Connection& conn, bool skipIndex = false,
            std::set<unsigned long> selectedTracks = {});
  JSON::Value toJSON();
  // Writes toJSON() in net-packed form to path, truncating it. Failures to
  // open or write are not reported.
  void toFile(const std::string& path);
  // Every track's text form, then the stream flags.
  void toPrettyString(std::ostream& out, int indent = 0, int verbosity = 0);

  std::map<uint32_t, Track> tracks;
  bool vod;
  bool live;
  bool merged;
  uint16_t version;
  int64_t moreheader;    // byte position of a further header; 0 none
  int64_t bufferWindow;  // ms
  std::string sourceURI;
};

// Iterates over the parts of the keys of one fragment, in order. Points into
// the track, which must outlive the iterator and must not change while it
// is in use.
class PartIter {
 public:
  PartIter(Track& track, Fragment& fragment);
  // Whether there is a current part.
  explicit operator bool() const;
  // The current part; exhausted: WARN "Dereferenced invalid Part iterator"
  // and a shared all-zero part, one per thread (cleared again on each such
  // call).
  Part& operator*() const;
  Part* operator->() const;
  // Moves to the next part of the fragment; nothing once exhausted.
  PartIter& operator++();

 private:
  uint32_t lastKey_;       // number of the key just past the fragment
  uint32_t partsPassed_;   // within the current key
  Track* tr_;              // null once exhausted
  RecordDeque<Part>::iterator pIt_;
  RecordDeque<Key>::iterator kIt_;
};

}  // namespace QXSC

#endif  // VORN_QXSCMETA_H
