#include "relaccx.h"

#include <string.h>

#include <charconv>
#include <vector>

#include "bit.h"
#include "diag.h"

namespace {
// Header field positions and widths.
constexpr size_t flagsPos = 0;
constexpr size_t tableStartPos = 1;
constexpr size_t rCountPos = 2;
constexpr size_t rSizePos = 6;
constexpr size_t startPosPos = 10;
constexpr size_t deletedPos = 14;
constexpr size_t presentPos = 22;
constexpr size_t offsetPos = 26;

constexpr uint8_t flagReady = 1;
constexpr uint8_t flagExit = 2;
constexpr uint8_t flagReload = 4;

constexpr uint8_t kindUnsigned = 0x1;
constexpr uint8_t kindSigned = 0x2;
constexpr uint8_t kindString = 0x3;

uint8_t kindOf(uint8_t type) { return type >> 4; }
bool isInteger(uint8_t type) { return kindOf(type) == kindUnsigned || kindOf(type) == kindSigned; }

// Host-order loads through memcpy: the block is unaligned shared memory.
template <typename T>
T load(const char* p) {
  T v;
  memcpy(&v, p, sizeof(T));
  return v;
}
template <typename T>
void store(char* p, T v) {
  memcpy(p, &v, sizeof(T));
}

// Reads an integer field of the given type and size at p. False for a size
// that integers do not come in.
bool readInt(const char* p, uint8_t type, uint32_t size, uint64_t& out) {
  bool sign = kindOf(type) == kindSigned;
  switch (size) {
    case 1:
      out = sign ? (uint64_t)(int64_t)load<int8_t>(p) : load<uint8_t>(p);
      return true;
    case 2:
      out = sign ? (uint64_t)(int64_t)load<int16_t>(p) : load<uint16_t>(p);
      return true;
    // Stored most significant first and never sign-extended, also when
    // signed: stored pages and their readers rely on this.
    case 3:
      out = Bit::btoh24(p);
      return true;
    case 4:
      out = sign ? (uint64_t)(int64_t)load<int32_t>(p) : load<uint32_t>(p);
      return true;
    case 8:
      out = load<uint64_t>(p);
      return true;
    default:
      return false;
  }
}

// Writes the low size bytes of value at p, in the layout readInt reads.
// size is one that integers come in.
void writeInt(char* p, uint32_t size, uint64_t value) {
  switch (size) {
    case 1:
      store<uint8_t>(p, (uint8_t)value);
      break;
    case 2:
      store<uint16_t>(p, (uint16_t)value);
      break;
    case 3:
      Bit::htob24(p, (unsigned long)(value & 0xFFFFFF));
      break;
    case 4:
      store<uint32_t>(p, (uint32_t)value);
      break;
    default:
      store<uint64_t>(p, value);
      break;
  }
}

void appendNumber(std::string& out, uint64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof(buf), v).ptr);
}
// "  #a:" style record label, or "  #a - #b:" for a range.
void appendRange(std::string& out, uint64_t first, uint64_t count, const char* what) {
  out += "  #";
  appendNumber(out, first);
  if (count > 1) {
    out += " - #";
    appendNumber(out, first + count - 1);
  }
  out += ": ";
  out += what;
  out += '\n';
}
char* copy(char* to, const char* from, size_t n) {
  memcpy(to, from, n);
  return to + n;
}
// Writes text straight into a string's buffer: room() makes sure of space
// for one whole record, so that the record's bytes need no further checks.
// flush() cuts the string to what was written, resume() carries on after
// plain appends.
class TextOut {
 public:
  explicit TextOut(std::string& s) : s_(s), used_(s.size()) {}
  void expect(size_t n) { s_.reserve(used_ + n); }
  char* room(size_t n) {
    if (s_.size() - used_ < n) {
      size_t grown = s_.size() * 2;
      s_.resize(grown > used_ + n ? grown : used_ + n);
    }
    return &s_[used_];
  }
  void advance(char* end) { used_ = (size_t)(end - &s_[0]); }
  void flush() { s_.resize(used_); }
  void resume() { used_ = s_.size(); }
  size_t used() const { return used_; }

 private:
  std::string& s_;
  size_t used_;
};
// Most bytes toPrettyString reserves up front; the text grows past it as
// needed, so this only bounds what a damaged header can make it allocate.
constexpr size_t maxReserve = 256u << 20;
}  // namespace

Util::RelAccX::RelAccX(char* data, bool waitReady, size_t size) : p_(data), size_(data ? size : 0) {
  if (!p_) return;
  // A block too small for its header can never be read as ready; waiting
  // for it would never end.
  if (waitReady && size_ >= headerSize) {
    while (!isReady()) Util::sleep(50);
  }
  if (!isReady()) return;
  if (size_ < headerSize) {
    DIAG_MSG(DIAG_FAIL, "Memory structure of %zu bytes is too small for its %zu-byte header", size_,
             headerSize);
    p_ = nullptr;
    size_ = 0;
    return;
  }
  parseFields();
}

Util::RelAccX::~RelAccX() {}

char* Util::RelAccX::at(uint64_t off, uint64_t len) const {
  if (!p_ || off > size_ || len > size_ - off) return nullptr;
  return p_ + off;
}

char* Util::RelAccX::fieldAt(const RelAccXFieldData& f, uint64_t slot, uint64_t rsize,
                             uint64_t offset) const {
  if ((uint64_t)f.offset + f.size > rsize) return nullptr;
  uint64_t pos;
  if (__builtin_mul_overflow(slot, rsize, &pos) || __builtin_add_overflow(pos, offset, &pos) ||
      __builtin_add_overflow(pos, (uint64_t)f.offset, &pos)) {
    return nullptr;
  }
  return at(pos, f.size);
}

uint64_t Util::RelAccX::readHeader(size_t off, size_t width) const {
  const char* p = at(off, width);
  uint64_t value = 0;
  if (p) readInt(p, kindUnsigned << 4, (uint32_t)width, value);
  return value;
}

void Util::RelAccX::writeHeader(size_t off, size_t width, uint64_t value) {
  if (char* p = at(off, width)) writeInt(p, (uint32_t)width, value);
}

void Util::RelAccX::parseFields() {
  uint64_t start = readHeader(tableStartPos, 1);
  uint64_t end = getOffset();
  if (start <= 10 || start >= end) {
    DIAG_MSG(DIAG_FAIL, "Invalid field offset: %u", (unsigned)start);
    p_ = nullptr;
    size_ = 0;
    return;
  }
  uint64_t recordOffset = 0;  // 64 bits: a damaged table may sum past 32
  for (uint64_t pos = start; pos < end;) {
    const char* entry = at(pos, 1);
    unsigned nameLen = entry ? (uint8_t)entry[0] >> 3 : 0;
    unsigned form = entry ? (uint8_t)entry[0] & 7 : 0;
    unsigned sizeBytes = (form >= 2 && form <= 5) ? form - 1 : 0;
    if (!entry || !at(pos, 2 + nameLen + sizeBytes)) {
      DIAG_MSG(DIAG_WARN, "Field table runs past the end of the memory structure at offset %lu",
               (unsigned long)pos);
      break;
    }
    std::string name(entry + 1, nameLen);
    uint8_t type = (uint8_t)entry[1 + nameLen];
    const char* sz = entry + 2 + nameLen;
    uint32_t size = 0;
    switch (form) {
      case 1:
        size = getDefaultSize(type);
        if (!size) DIAG_MSG(DIAG_WARN, "Unhandled field type!");
        break;
      case 2:
        size = (uint8_t)sz[0];
        break;
      case 3:
        size = load<uint16_t>(sz);
        break;
      case 4:
        size = (uint32_t)Bit::btoh24(sz);
        break;
      case 5:
        size = load<uint32_t>(sz);
        break;
      default:
        DIAG_MSG(DIAG_WARN, "Unhandled field data size!");
        break;
    }
    // An offset past 32 bits can never fit in a record; the clamped value
    // keeps it outside every record, so it is never read.
    uint32_t off = recordOffset > UINT32_MAX ? UINT32_MAX : (uint32_t)recordOffset;
    fields_[name] = RelAccXFieldData(type, size, off);
    DIAG_MSG(DIAG_DONTEVEN, "Field %s: type %u, size %lu, offset %lu", name.c_str(), (unsigned)type,
             (unsigned long)size, (unsigned long)off);
    recordOffset += size;
    pos += nameLen + form + 1;
  }
}

bool Util::RelAccX::isReady() const { return p_ && (readHeader(flagsPos, 1) & flagReady); }
bool Util::RelAccX::isExit() const { return !p_ || (readHeader(flagsPos, 1) & flagExit); }
bool Util::RelAccX::isReload() const { return p_ && (readHeader(flagsPos, 1) & flagReload); }

void Util::RelAccX::setReady() {
  if (isExit() || isReload() || isReady()) {
    DIAG_MSG(DIAG_WARN, "Could not set ready on structure with pre-existing state");
    return;
  }
  writeHeader(flagsPos, 1, readHeader(flagsPos, 1) | flagReady);
}
void Util::RelAccX::setExit() { writeHeader(flagsPos, 1, readHeader(flagsPos, 1) | flagExit); }
void Util::RelAccX::setReload() { writeHeader(flagsPos, 1, readHeader(flagsPos, 1) | flagReload); }

uint32_t Util::RelAccX::getRCount() const { return (uint32_t)readHeader(rCountPos, 4); }
uint32_t Util::RelAccX::getRSize() const { return (uint32_t)readHeader(rSizePos, 4); }
uint32_t Util::RelAccX::getStartPos() const { return (uint32_t)readHeader(startPosPos, 4); }
uint64_t Util::RelAccX::getDeleted() const { return readHeader(deletedPos, 8); }
uint32_t Util::RelAccX::getPresent() const {
  uint32_t present = (uint32_t)readHeader(presentPos, 4);
  return present ? present : getRCount();
}
uint16_t Util::RelAccX::getOffset() const { return (uint16_t)readHeader(offsetPos, 2); }
void Util::RelAccX::setRCount(uint32_t count) { writeHeader(rCountPos, 4, count); }
void Util::RelAccX::setStartPos(uint32_t pos) { writeHeader(startPosPos, 4, pos); }
void Util::RelAccX::setDeleted(uint64_t count) { writeHeader(deletedPos, 8, count); }
void Util::RelAccX::setPresent(uint32_t count) { writeHeader(presentPos, 4, count); }

bool Util::RelAccX::isRecordAvailable(uint64_t recordNo) const {
  uint64_t deleted = getDeleted();
  return deleted <= recordNo && recordNo - deleted < getPresent();
}

uint64_t Util::RelAccX::getRecordPosition(uint64_t recordNo) const {
  uint32_t count = getRCount();
  return count ? recordNo % count : recordNo;
}

void Util::RelAccX::addRecords(uint32_t count) {
  uint64_t sum = readHeader(presentPos, 4) + (uint64_t)count;
  setPresent(sum > getRCount() ? 0 : (uint32_t)sum);
}

void Util::RelAccX::deleteRecords(uint32_t count) {
  setStartPos(getStartPos() + count);
  setDeleted(getDeleted() + count);
  uint32_t present = (uint32_t)readHeader(presentPos, 4);
  setPresent(present < count ? 0 : present - count);
}

char* Util::RelAccX::getPointer(const std::string& name, uint64_t recordNo) const {
  auto it = fields_.find(name);
  if (it == fields_.end()) return nullptr;
  return fieldAt(it->second, getRecordPosition(recordNo), getRSize(), getOffset());
}

uint32_t Util::RelAccX::getSize(const std::string& name, uint64_t recordNo) const {
  auto it = fields_.find(name);
  if (it == fields_.end() || !isRecordAvailable(recordNo)) return 0;
  const char* p = fieldAt(it->second, getRecordPosition(recordNo), getRSize(), getOffset());
  if (!p) return 0;
  if (kindOf(it->second.type) != kindString) return it->second.size;
  const char* zero = (const char*)memchr(p, 0, it->second.size);
  return zero ? (uint32_t)(zero - p) : it->second.size;
}

uint64_t Util::RelAccX::getInt(const std::string& name, uint64_t recordNo) const {
  auto it = fields_.find(name);
  if (it == fields_.end() || !isInteger(it->second.type)) return 0;
  const char* p = fieldAt(it->second, getRecordPosition(recordNo), getRSize(), getOffset());
  if (!p) return 0;
  uint64_t v = 0;
  if (!readInt(p, it->second.type, it->second.size, v)) {
    DIAG_MSG(DIAG_WARN, "Unimplemented integer");
    return 0;
  }
  return v;
}

void Util::RelAccX::setInt(const std::string& name, uint64_t value, uint64_t recordNo) {
  auto it = fields_.find(name);
  if (it == fields_.end()) {
    DIAG_MSG(DIAG_WARN, "Setting non-existent integer %s", name.c_str());
    return;
  }
  const RelAccXFieldData& f = it->second;
  if (!isInteger(f.type)) {
    DIAG_MSG(DIAG_WARN, "Setting non-integer %s", name.c_str());
    return;
  }
  if (f.size != 1 && f.size != 2 && f.size != 3 && f.size != 4 && f.size != 8) {
    DIAG_MSG(DIAG_WARN, "Unimplemented integer size %u", (unsigned)f.size);
    return;
  }
  char* p = fieldAt(f, getRecordPosition(recordNo), getRSize(), getOffset());
  if (!p) {
    DIAG_MSG(DIAG_WARN, "Field %s of record %lu lies outside the memory structure", name.c_str(),
             (unsigned long)recordNo);
    return;
  }
  writeInt(p, f.size, value);
}

void Util::RelAccX::setString(const std::string& name, const std::string& text, uint64_t recordNo) {
  auto it = fields_.find(name);
  if (it == fields_.end()) {
    DIAG_MSG(DIAG_WARN, "Setting non-existent string %s", name.c_str());
    return;
  }
  const RelAccXFieldData& f = it->second;
  if (kindOf(f.type) != kindString) {
    DIAG_MSG(DIAG_WARN, "Setting non-string %s", name.c_str());
    return;
  }
  char* p = fieldAt(f, getRecordPosition(recordNo), getRSize(), getOffset());
  if (!p) {
    DIAG_MSG(DIAG_WARN, "Field %s of record %lu lies outside the memory structure", name.c_str(),
             (unsigned long)recordNo);
    return;
  }
  if (!f.size) return;  // no room even for the terminator
  size_t n = text.size() < f.size ? text.size() : f.size;
  memcpy(p, text.data(), n);
  p[text.size() < f.size - 1 ? text.size() : f.size - 1] = 0;
}

void Util::RelAccX::addField(const std::string& name, uint8_t type, uint32_t size) {
  if (isExit() || isReload() || isReady() || size_ < headerSize) {
    DIAG_MSG(DIAG_WARN, "Attempting to add a field to a non-writeable memory area");
    return;
  }
  if (name.empty() || name.size() >= 32) {
    DIAG_MSG(DIAG_WARN, "Attempting to add a field with illegal name: %s (%u chars)", name.c_str(),
             (unsigned)name.size());
    return;
  }
  uint32_t defaultSize = getDefaultSize(type);
  if (!size) size = defaultSize;
  if (!size) {
    DIAG_MSG(DIAG_WARN, "Attempting to add a mandatory-size field without size");
    return;
  }
  bool first = fields_.empty();
  uint64_t offset = first ? headerSize : getOffset();
  uint64_t rsize = first ? 0 : getRSize();
  unsigned form = size == defaultSize ? 1 : size <= 255 ? 2 : size <= 65535 ? 3 : 5;
  uint64_t entryLen = name.size() + form + 1;
  // The record area offset is 16 bits and the record size 32: an entry that
  // would wrap either would corrupt the table for every reader.
  char* entry = at(offset, entryLen);
  if (!entry || offset + entryLen > 0xFFFF || rsize + size > UINT32_MAX) {
    DIAG_MSG(DIAG_WARN, "No room for field %s in the memory structure", name.c_str());
    return;
  }
  if (first) {
    writeHeader(rSizePos, 4, 0);
    writeHeader(offsetPos, 2, headerSize);
    writeHeader(tableStartPos, 1, headerSize);
  }
  fields_[name] = RelAccXFieldData(type, size, (uint32_t)rsize);
  entry[0] = (char)(name.size() * 8 + form);
  memcpy(entry + 1, name.data(), name.size());
  char* tail = entry + 1 + name.size();
  tail[0] = (char)type;
  switch (form) {
    case 2:
      tail[1] = (char)size;
      break;
    case 3:
      store<uint16_t>(tail + 1, (uint16_t)size);
      break;
    case 5:
      store<uint32_t>(tail + 1, size);
      break;
    default:
      break;
  }
  writeHeader(offsetPos, 2, offset + entryLen);
  writeHeader(rSizePos, 4, rsize + size);
}

uint32_t Util::RelAccX::getDefaultSize(uint8_t type) {
  uint8_t n = type & 0x0F;
  switch (kindOf(type)) {
    case kindUnsigned:
    case kindSigned:
      return n + 1u;
    case kindString:
    case 0x4:
      return 16u << n;
    default:
      return 0;
  }
}

std::string Util::RelAccX::toPrettyString() const {
  // One read of each header value: a writer may change them meanwhile, and
  // every bound below must agree with what is printed.
  const uint64_t rcount = getRCount();
  const uint64_t rsize = getRSize();
  const uint64_t offset = getOffset();
  const uint64_t deleted = getDeleted();
  uint64_t present = readHeader(presentPos, 4);
  if (!present) present = rcount;

  std::string out;
  out += "RelAccX: ";
  appendNumber(out, rcount);
  out += " x ";
  appendNumber(out, rsize);
  out += "b @";
  appendNumber(out, offset);
  out += " (#";
  appendNumber(out, deleted);
  out += " - #";
  appendNumber(out, deleted + present - 1);
  out += ")\n";
  if (!rcount) return out;
  // 0-byte records hold nothing, and their count alone could ask for
  // billions of identical lines.
  if (!rsize) {
    appendRange(out, deleted, rcount, "[EMPTY RECORDS]");
    return out;
  }
  // Slots 0 to inside - 1 lie wholly in the block.
  uint64_t inside = (!p_ || offset > size_) ? 0 : (size_ - offset) / rsize;
  if (inside > rcount) inside = rcount;

  // The fields in name order, with what printing each of them needs.
  struct Column {
    std::string prefix;  // "    name: "
    const RelAccXFieldData* f;
    uint8_t kind;
    bool fits;    // lies wholly inside the record
    bool warned;  // "Unimplemented integer" was logged for this field
  };
  std::vector<Column> columns;
  size_t maxRecord = 32;  // "  #" + 20 digits + ":\n", rounded up
  size_t typicalRecord = 32;
  for (const auto& field : fields_) {
    const RelAccXFieldData& f = field.second;
    Column c{"    " + field.first + ": ", &f, kindOf(f.type), (uint64_t)f.offset + f.size <= rsize,
             false};
    // Fields that fit lie apart in the record, so their strings add up to
    // at most the record size.
    size_t longest = c.kind == kindString && c.fits && f.size > 20 ? f.size : 20;
    maxRecord += c.prefix.size() + longest + 1;
    typicalRecord += c.prefix.size() + 21;
    columns.push_back(std::move(c));
  }
  // Every field that lies in a record takes at least one byte of it and
  // prints at most 67 bytes per byte, so the text of a consistent page stays
  // below 128 times the block's size. Only a damaged table (fields of 0
  // bytes, fields outside the record) can go further, and it is cut there.
  const uint64_t limit =
      size_ > (SIZE_MAX - 65536) / 128 ? UINT64_MAX : (uint64_t)size_ * 128 + 65536;
  TextOut text(out);
  uint64_t want = inside * typicalRecord;
  text.expect(want > maxReserve ? maxReserve : (size_t)want);

  for (uint64_t i = 0; i < rcount;) {
    uint64_t r = deleted + i;
    uint64_t slot = r % rcount;
    if (slot >= inside) {
      // Every slot from here to the end of the ring is outside too.
      uint64_t run = rcount - slot;
      if (run > rcount - i) run = rcount - i;
      text.flush();
      appendRange(out, r, run, "[OUTSIDE BLOCK]");
      text.resume();
      i += run;
      continue;
    }
    if (text.used() + maxRecord > limit) {
      text.flush();
      appendRange(out, r, rcount - i, "[NOT PRINTED: TEXT LIMIT]");
      return out;
    }
    char* w = text.room(maxRecord);
    w = copy(w, "  #", 3);
    w = std::to_chars(w, w + 20, r).ptr;
    w = copy(w, ":\n", 2);
    const char* record = p_ + offset + slot * rsize;
    for (Column& c : columns) {
      w = copy(w, c.prefix.data(), c.prefix.size());
      const RelAccXFieldData& f = *c.f;
      if (c.kind != kindUnsigned && c.kind != kindSigned && c.kind != kindString) {
        w = copy(w, "[UNIMPLEMENTED]\n", 16);
        continue;
      }
      if (!c.fits) {
        w = copy(w, "[OUTSIDE RECORD]\n", 17);
        continue;
      }
      const char* p = record + f.offset;
      if (c.kind == kindString) {
        const char* zero = (const char*)memchr(p, 0, f.size);
        w = copy(w, p, zero ? (size_t)(zero - p) : f.size);
      } else {
        uint64_t v = 0;
        // Once per field, not once per record.
        if (!readInt(p, f.type, f.size, v) && !c.warned) {
          DIAG_MSG(DIAG_WARN, "Unimplemented integer");
          c.warned = true;
        }
        if (c.kind == kindSigned) {
          w = std::to_chars(w, w + 20, (int64_t)v).ptr;
        } else {
          w = std::to_chars(w, w + 20, v).ptr;
        }
      }
      *w++ = '\n';
    }
    text.advance(w);
    ++i;
  }
  text.flush();
  return out;
}

bool Util::stringScan(const std::string& text, const std::string& pattern,
                      std::deque<std::string>& results) {
  results.clear();
  // A placeholder is two characters, so the search for the next one starts
  // after both: "%%" is one placeholder, not two overlapping ones.
  std::deque<size_t> marks;
  for (size_t at = pattern.find('%'); at != std::string::npos; at = pattern.find('%', at + 2)) {
    marks.push_back(at);
  }
  if (marks.empty()) return false;
  size_t t = 0, p = 0;
  for (size_t i = 0; i < marks.size(); ++i) {
    size_t q = marks[i];
    size_t len = q - p;
    if (text.size() - t < len || text.compare(t, len, pattern, p, len) != 0) break;
    t += len;
    if (i + 1 == marks.size()) {
      results.push_back(text.substr(t));
      break;
    }
    p = q + 2;
    size_t found = text.find(pattern.substr(p, marks[i + 1] - p), t);
    if (found == std::string::npos) {
      results.push_back(text.substr(t));
      break;
    }
    results.push_back(text.substr(t, found - t));
    t = found;
  }
  return results.size() == marks.size();
}

int Util::fseek(FILE* stream, long long offset, int whence) {
  return fseeko(stream, (off_t)offset, whence);
}

long long Util::ftell(FILE* stream) { return (long long)ftello(stream); }
