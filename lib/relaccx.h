// Structured record pages: a header, typed named fields and a ring of records,
// laid over memory that someone else owns (normally a shared page). Also a
// small pattern scanner and 64-bit file positioning.
//
// Block layout (host byte order except 3-byte integers, which are stored
// most significant byte first):
//   0  flags: 1 ready, 2 exit, 4 reload
//   1  field table start (28)
//   2  record count (4)     6  record size (4)     10 start position (4)
//   14 deleted count (8)    22 present count (4, 0 reads as record count)
//   26 record area offset (2), where the field table ends
// then the field table and then record count x record size bytes of records.
#ifndef VORN_RELACCX_H
#define VORN_RELACCX_H
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <deque>
#include <map>
#include <string>

#pragma GCC visibility push(default)

namespace Util {

// One field of a record: its type byte (kind in the upper four bits, size
// code in the lower four), its size in bytes and its offset in the record.
class RelAccXFieldData {
 public:
  RelAccXFieldData() {}  // values stay unset
  RelAccXFieldData(uint8_t t, uint32_t s, uint32_t o) : type(t), size(s), offset(o) {}
  uint8_t type;
  uint32_t size;
  uint32_t offset;
};

// Accessor of a structured record page. Points into memory it does not own:
// the block must outlive the accessor (and its copies, which have their own
// field map and the same address). No lock: the block is shared memory that
// other processes may change at any time; the ready bit is the only
// handshake.
//
// Every read and write is checked against the block's size when the caller
// tells it (the size argument of the constructor); a value that does not lie
// wholly inside the block, or a field that runs past the end of its record,
// reads as 0, null or "" and is never written. With the default unknownSize
// the caller vouches that the header, the field table and all record slots
// fit in the block; the checks against the record size still apply.
class RelAccX {
 public:
  static constexpr size_t unknownSize = SIZE_MAX;
  // Size of the header at the start of every block.
  static constexpr size_t headerSize = 28;

  // Attaches to the block at data, which holds size bytes, and parses its
  // field table once the block is ready. With waitReady it polls every 50 ms
  // until the block is ready, without a time limit (but not on a block that
  // is smaller than its header, which can never become ready). A block that
  // is not ready stays attached with no fields. An invalid field table start
  // logs at FAIL "Invalid field offset: %u" and detaches; so does a ready
  // block smaller than its header. Field table entries that run past the
  // block are dropped with a WARN.
  explicit RelAccX(char* data = nullptr, bool waitReady = true, size_t size = unknownSize);
  ~RelAccX();

  // Attached and bit 0 set.
  bool isReady() const;
  // Not attached, or bit 1 set.
  bool isExit() const;
  // Bit 2 set; false when not attached.
  bool isReload() const;
  // Only from the state without any bit; otherwise logs at WARN "Could not
  // set ready on structure with pre-existing state" and changes nothing.
  void setReady();
  void setExit();
  void setReload();

  // Header values; 0 when not attached or outside the block.
  uint32_t getRCount() const;
  uint32_t getRSize() const;
  uint32_t getStartPos() const;
  uint64_t getDeleted() const;
  // The stored present count, or the record count when it is 0.
  uint32_t getPresent() const;
  uint16_t getOffset() const;
  void setRCount(uint32_t count);
  void setStartPos(uint32_t pos);
  void setDeleted(uint64_t count);
  void setPresent(uint32_t count);

  // deleted count <= recordNo and recordNo - deleted count < getPresent().
  bool isRecordAvailable(uint64_t recordNo) const;
  // The slot of a record: recordNo modulo the record count, or recordNo
  // itself when the record count is 0.
  uint64_t getRecordPosition(uint64_t recordNo) const;
  // Adds to the stored present count; a sum above the record count stores 0
  // (all slots present).
  void addRecords(uint32_t count);
  // Moves the start position and the deleted count on by count and takes it
  // from the stored present count, which stops at 0.
  void deleteRecords(uint32_t count);

  // Address of a field's value in a record, or null when the field does not
  // exist or its value does not lie inside its record and the block. No
  // availability check.
  char* getPointer(const std::string& name, uint64_t recordNo = 0) const;
  // 0 for a missing field, an unavailable record or a value outside the
  // block; the text length (up to the first zero byte, at most the field's
  // size) for a string field; the field's size otherwise.
  uint32_t getSize(const std::string& name, uint64_t recordNo = 0) const;
  // An integer field's value: unsigned sizes 1, 2, 4, 8 in host order, size 3
  // most significant first; signed sizes 1, 2, 4, 8 sign-extended, signed
  // size 3 as the unsigned 24-bit value. Other integer sizes log at WARN
  // "Unimplemented integer" and give 0; so do missing fields and other kinds
  // (without a message). No availability check.
  uint64_t getInt(const std::string& name, uint64_t recordNo = 0) const;
  // Stores the low bytes of value at the field's size (sizes 1, 2, 3, 4, 8).
  // Logs at WARN for a missing field, a field that is no integer or another
  // size, and stores nothing then.
  void setInt(const std::string& name, uint64_t value, uint64_t recordNo = 0);
  // Stores text, cut to the field's size - 1 bytes, and a zero byte. Logs at
  // WARN for a missing or non-string field and stores nothing then.
  void setString(const std::string& name, const std::string& text, uint64_t recordNo = 0);
  // For the writer, before setReady: appends a field to the table. size 0
  // means the type's default size. Logs at WARN and adds nothing when the
  // block is not writeable (not attached or any state bit set), the name is
  // empty or longer than 31 bytes, the size is unknown, or the entry does not
  // fit (in the block, below the 16-bit record area offset, or in a 32-bit
  // record size).
  void addField(const std::string& name, uint8_t type, uint32_t size = 0);
  // n + 1 for integers, 16 x 2^n for strings and other data, else 0.
  static uint32_t getDefaultSize(uint8_t type);

  // The header line, then every record slot with each field, in name order.
  // Slots outside the block are summarised as "  #a - #b: [OUTSIDE BLOCK]",
  // fields that run past their record print "[OUTSIDE RECORD]", and a ring
  // of 0-byte records prints one line "  #a - #b: [EMPTY RECORDS]". With a
  // known block size the text stops at 128 times that size (which only a
  // damaged field table can reach) with "  #a - #b: [NOT PRINTED: TEXT
  // LIMIT]" for the records left. "Unimplemented integer" is logged at most
  // once per field and call.
  std::string toPrettyString() const;

  // The parsed fields, by name.
  const std::map<std::string, RelAccXFieldData>& getFields() const { return fields_; }
  // Size of the block as given at attach time.
  size_t getBlockSize() const { return size_; }

 private:
  // Address of len bytes at off, or null when they are not inside the block.
  char* at(uint64_t off, uint64_t len) const;
  // Address of a field's value in a slot, or null when it lies outside.
  char* fieldAt(const RelAccXFieldData& f, uint64_t slot, uint64_t rsize, uint64_t offset) const;
  uint64_t readHeader(size_t off, size_t width) const;
  void writeHeader(size_t off, size_t width, uint64_t value);
  void parseFields();

  char* p_;
  size_t size_;
  std::map<std::string, RelAccXFieldData> fields_;
};

// Matches text against pattern, in which each "%" and the character after
// it is a placeholder, and collects the text at each placeholder in results
// (cleared first). True when every placeholder was filled; false when the
// pattern has none or the literal parts do not match.
bool stringScan(const std::string& text, const std::string& pattern,
                std::deque<std::string>& results);
// fseeko and ftello with 64-bit positions.
int fseek(FILE* stream, long long offset, int whence);
long long ftell(FILE* stream);

}  // namespace Util

#pragma GCC visibility pop
#endif  // VORN_RELACCX_H
