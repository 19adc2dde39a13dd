/*
 * Checks a self-describing record block by building it through RelAccX, or by hand as raw bytes,
 * and comparing the bytes, accessor results, log text and printed form. A writer adds fields, sets
 * the record count and fills in values, and setReady then lets a reader parse the field table.
 * Both sides share nothing but the block, whose 28-byte header is followed by the table and then
 * the records. The later tests damage header or table bytes in a tightly sized heap copy, and
 * expect bounded output instead of reads outside it. Two short tests at the end cover stringScan
 * and large file offsets.
 */
#include "relaccx.h"

#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

#include "bit.h"
#include "test_util.h"

namespace {

using testutil::buildExample;
using testutil::exampleSize;
using testutil::exampleText;

// Returns a fresh block per call, so a test can change its bytes without affecting another test.
std::vector<char> exampleBlock() {
  std::vector<char> b(exampleSize);
  buildExample(b.data(), b.size());
  return b;
}

// Stores v in host byte order. memcpy is used because header offsets such as 2, 6 and 14 are not
// aligned for the widths written there. There is no bounds check, so off plus sizeof(T) must fit
// in the vector.
template <typename T>
void put(std::vector<char>& b, size_t off, T v) {
  memcpy(b.data() + off, &v, sizeof(v));
}

// Exactly size bytes on the heap, so that a read past the end is caught.
std::unique_ptr<char[]> exactCopy(const std::vector<char>& b, size_t size) {
  // A size of 0 still allocates one byte, which gives the caller a real pointer to pass along with
  // size 0. The size must not exceed b.size(), as the copy reads that many bytes from b.
  std::unique_ptr<char[]> p(new char[size ? size : 1]);
  memcpy(p.get(), b.data(), size);
  return p;
}

}  // namespace

// An entry starts with a byte holding the name length in its upper five bits and, in the lower
// three, how many type and size bytes follow the name. "id" gives 2 * 8 + 1 = 0x11 and "title"
// gives 5 * 8 + 1 = 0x29. The entries take 4 and 7 bytes, so records start at 28 + 11 = 39. Type
// 0x13 is a 4-byte integer and 0x31 a 32-byte string, which makes a record 36 bytes.
TEST(RelAccX, AddFieldWritesTableEntriesAndOffsets) {
  std::vector<char> b(200);
  Util::RelAccX w(b.data(), false, b.size());
  w.addField("id", 0x13);
  w.addField("title", 0x31);
  EXPECT_EQ((uint8_t)b[1], 28);
  const unsigned char table[] = {0x11, 'i', 'd', 0x13, 0x29, 't', 'i', 't', 'l', 'e', 0x31};
  EXPECT_EQ(0, memcmp(b.data() + 28, table, sizeof(table)));
  EXPECT_EQ(w.getOffset(), 39);
  EXPECT_EQ(w.getRSize(), 36u);
  EXPECT_EQ(w.getFields().at("id").offset, 0u);
  EXPECT_EQ(w.getFields().at("title").offset, 4u);
  EXPECT_EQ(w.getFields().at("title").size, 32u);
}

// The writer picks the shortest of its forms: the type alone when the size is the type's default,
// else one, two or four size bytes, low byte first. 300 becomes 44, 1. 70000 would fit in three
// bytes but is written in four.
TEST(RelAccX, SizeFormFollowsSizeAndParsesBack) {
  struct Case {
    uint32_t size;
    std::vector<unsigned char> entry;  // after the name byte 'n'
  };
  const Case cases[] = {
      {4, {0x13}},
      {100, {0x13, 100}},
      {300, {0x13, 300 & 0xFF, 300 >> 8}},
      {70000, {0x13, 70000 & 0xFF, (70000 >> 8) & 0xFF, 70000 >> 16, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Leaves room for the header, up to 16 bytes of table and one full record, since addField
    // refuses a field whose record would not fit in the block.
    std::vector<char> b(28 + 16 + c.size);
    Util::RelAccX w(b.data(), false, b.size());
    w.addField("n", 0x13, c.size);
    unsigned form = (unsigned)c.entry.size();
    // The name is one byte long, so its length contributes 8 and the form is added in the low
    // three bits: 9, 10, 11 or 13 here.
    EXPECT_EQ((uint8_t)b[28], 8 + form);
    EXPECT_EQ(0, memcmp(b.data() + 30, c.entry.data(), c.entry.size()));
    w.setRCount(1);
    // A reader takes fields from the table only once the ready bit is set, so this must come
    // before r is constructed.
    w.setReady();
    Util::RelAccX r(b.data(), false, b.size());
    ASSERT_EQ(r.getFields().count("n"), 1u);
    EXPECT_EQ(r.getFields().at("n").size, c.size);
  }
}

// The writer does not produce this form for the sizes tested above, so the entry is laid out by
// hand. 0x0C is name length 1 with four bytes following: the type and three size bytes. Unlike the
// two- and four-byte forms, these are most significant first, so 01 02 03 reads as 0x010203.
TEST(RelAccX, ReadsThreeByteSizeForm) {
  std::vector<char> b(28 + 6 + 0x010203);
  const unsigned char entry[] = {0x0C, 'n', 0x31, 0x01, 0x02, 0x03};
  memcpy(b.data() + 28, entry, sizeof(entry));
  b[0] = 1;
  b[1] = 28;
  // Offset 26 holds the start of the records, which is also where the field table ends: 28 + 6 =
  // 34.
  put<uint16_t>(b, 26, 34);
  Util::RelAccX r(b.data(), false, b.size());
  ASSERT_EQ(r.getFields().count("n"), 1u);
  EXPECT_EQ(r.getFields().at("n").size, 0x010203u);
}

TEST(RelAccX, PrintsTheExamplePage) {
  std::vector<char> b = exampleBlock();
  Util::RelAccX r(b.data(), false, b.size());
  ASSERT_TRUE(r.isReady());
  EXPECT_EQ(r.toPrettyString(), exampleText);
  // Without a size the caller vouches for the layout; the text is the same.
  EXPECT_EQ(Util::RelAccX(b.data(), false).toPrettyString(), exampleText);
}

TEST(RelAccX, RefusedFieldsLogAndAddNothing) {
  struct Case {
    const char* name;
    std::string field;
    uint8_t type;
    uint32_t size;
    uint8_t flags;
    const char* message;
  };
  // A name length has five bits, so 31 is the longest name and 32 is refused. Type 0x51 has no
  // default size, so leaving the size at 0 is an error. In the last case the block has 30 bytes,
  // far fewer than the table entry and a 4096-byte field need.
  const Case cases[] = {
      {"32-byte name", std::string(32, 'x'), 0x13, 0, 0,
       "Attempting to add a field with illegal name: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx (32 chars)"},
      {"empty name", "", 0x13, 0, 0, "Attempting to add a field with illegal name:  (0 chars)"},
      {"unknown type", "a", 0x51, 0, 0, "Attempting to add a mandatory-size field without size"},
      {"ready", "a", 0x13, 0, 1, "Attempting to add a field to a non-writeable memory area"},
      {"exit", "a", 0x13, 0, 2, "Attempting to add a field to a non-writeable memory area"},
      {"reload", "a", 0x13, 0, 4, "Attempting to add a field to a non-writeable memory area"},
      {"no room in block", "a", 0x31, 0x1000, 0, "No room for field a in the memory structure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> b(30);
    Util::RelAccX w(b.data(), false, b.size());
    // Set after construction on purpose: a block that is already ready with a table start of 0
    // would make the constructor detach, and the flag check in addField would not be reached.
    b[0] = (char)c.flags;
    testutil::StderrCapture err;
    w.addField(c.field, c.type, c.size);
    EXPECT_NE(err.text().find(c.message), std::string::npos) << c.message;
    EXPECT_TRUE(w.getFields().empty());
    // A refused field must leave the table bytes untouched as well as the field map.
    EXPECT_EQ((uint8_t)b[28], 0);
  }
}

// Each entry takes 1 + 31 + 1 = 33 bytes and the records offset is a 16-bit number. 1985 entries
// end at 28 + 33 * 1985 = 65533; one more would need 65566 and is refused. The block has 70000
// bytes, so that the offset limit is reached before the block runs out of room.
TEST(RelAccX, FieldTableIsBoundedBySixteenBitOffset) {
  std::vector<char> b(70000);
  Util::RelAccX w(b.data(), false, b.size());
  testutil::LevelGuard quiet(0);
  std::string name(31, 'a');
  int added = 0;
  for (int i = 0; i < 3000; ++i) {
    // The first three letters encode i in base 26, so the names stay distinct; a duplicate would
    // not grow the map and would end the loop too early.
    name[0] = (char)('A' + i % 26);
    name[1] = (char)('A' + (i / 26) % 26);
    name[2] = (char)('A' + i / 676);
    w.addField(name, 0x11);
    if ((int)w.getFields().size() == added) break;
    ++added;
  }
  EXPECT_EQ(added, (65535 - 28) / 33);
  EXPECT_LE(w.getOffset(), 65535);
  EXPECT_EQ(w.getOffset(), 28 + 33 * added);
}

TEST(RelAccX, StateBits) {
  std::vector<char> b(exampleSize);
  Util::RelAccX w(b.data(), false, b.size());
  EXPECT_FALSE(w.isReady());
  EXPECT_FALSE(w.isExit());
  w.setReady();
  EXPECT_TRUE(w.isReady());
  {
    testutil::StderrCapture err;
    w.setReady();
    EXPECT_NE(err.text().find("Could not set ready on structure with pre-existing state"),
              std::string::npos);
  }
  w.setReload();
  w.setExit();
  // Ready is 1, exit is 2 and reload is 4, so all three together give 7. The refused second
  // setReady has not cleared the first.
  EXPECT_EQ(b[0], 7);
  EXPECT_TRUE(w.isExit() && w.isReload());

  // An object without a block reports exit, so code that loops until exit stops, and its getters
  // give zero or null instead of touching memory.
  Util::RelAccX detached;
  EXPECT_TRUE(detached.isExit());
  EXPECT_FALSE(detached.isReady() || detached.isReload());
  EXPECT_EQ(detached.getRCount(), 0u);
  EXPECT_EQ(detached.getPointer("id"), nullptr);
}

// Records have running numbers and sit in a ring, so with 10 slots number 23 is at position 3.
// After 5 deletions the available numbers are 5 to 14. With a count of 0 there is no ring to wrap
// around, and the number comes back unchanged.
TEST(RelAccX, RecordPositionAndAvailability) {
  std::vector<char> b = exampleBlock();
  Util::RelAccX r(b.data(), false, b.size());
  r.setRCount(10);
  EXPECT_EQ(r.getRecordPosition(23), 3u);
  r.setDeleted(5);
  for (uint64_t n : {5, 9, 14}) EXPECT_TRUE(r.isRecordAvailable(n)) << n;
  for (uint64_t n : {0, 4, 15}) EXPECT_FALSE(r.isRecordAvailable(n)) << n;
  r.setRCount(0);
  EXPECT_EQ(r.getRecordPosition(23), 23u);
}

// A stored present count of 0 means that all slots are in use. Adding 3 to 8 would exceed the 10
// slots, so 0 is stored and getPresent reads 10.
TEST(RelAccX, AddAndDeleteRecords) {
  std::vector<char> b = exampleBlock();
  Util::RelAccX r(b.data(), false, b.size());
  r.setRCount(10);
  r.setPresent(8);
  r.addRecords(2);
  EXPECT_EQ(r.getPresent(), 10u);
  r.setPresent(8);
  r.addRecords(3);
  EXPECT_EQ(b[22], 0);
  EXPECT_EQ(r.getPresent(), 10u);
  r.setPresent(2);
  r.setStartPos(1);
  // Deleting 3 with 2 present must not wrap below zero, so present is stored as 0, while the
  // deleted count and the start position still advance by the full 3. The start moves from 1 to 4.
  r.deleteRecords(3);
  EXPECT_EQ(b[22], 0);
  EXPECT_EQ(r.getDeleted(), 3u);
  EXPECT_EQ(r.getStartPos(), 4u);
  r.setPresent(5);
  r.deleteRecords(2);
  EXPECT_EQ(r.getPresent(), 3u);
}

TEST(RelAccX, IntegersAtEverySize) {
  struct Case {
    uint8_t type;
    uint64_t stored;
    uint64_t read;
  };
  // For integers the low half of the type byte is the width minus one; a high half of 1 is
  // unsigned and 2 is signed. Values too wide for the field lose their upper bytes, as 0x12345
  // does in two bytes. Signed fields of 1, 2 and 4 bytes are sign-extended on reading, so 0xFF
  // comes back as -1.
  const Case cases[] = {
      {0x10, 0x1FF, 0xFF},
      {0x20, 0xFF, (uint64_t)-1},
      {0x11, 0x12345, 0x2345},
      {0x21, 0xFFFE, (uint64_t)-2},
      {0x12, 0x123456, 0x123456},
      {0x22, 0xFFFFFF, 16777215},  // 3-byte signed is not sign-extended
      {0x13, 0x1234567890, 0x34567890},
      {0x23, 0x80000000, (uint64_t)INT32_MIN},
      {0x17, 0xFEDCBA9876543210, 0xFEDCBA9876543210},
      {0x27, (uint64_t)-7, (uint64_t)-7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((int)c.type);
    std::vector<char> b(64);
    Util::RelAccX w(b.data(), false, b.size());
    w.addField("v", c.type);
    w.setRCount(1);
    w.setInt("v", c.stored);
    EXPECT_EQ(w.getInt("v"), c.read);
  }
  // Three bytes are most significant first.
  std::vector<char> b(64);
  Util::RelAccX w(b.data(), false, b.size());
  w.addField("v", 0x12);
  w.setRCount(1);
  w.setInt("v", 0x010203);
  EXPECT_EQ(0, memcmp(b.data() + w.getOffset(), "\x01\x02\x03", 3));
}

TEST(RelAccX, IntegerAndStringMisuseWarns) {
  std::vector<char> b(128);
  Util::RelAccX w(b.data(), false, b.size());
  w.addField("odd", 0x14);  // 5 bytes
  w.addField("s", 0x30);
  w.addField("n", 0x11);
  w.setRCount(1);
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  // Misuse is reported on stderr, not thrown, so a caller goes on. The lambdas hold w by reference
  // and run inside the capture below, which must exist before the call.
  const Case cases[] = {
      {"unimplemented read", [&] { EXPECT_EQ(w.getInt("odd"), 0u); }, "Unimplemented integer"},
      {"unimplemented write", [&] { w.setInt("odd", 1); }, "Unimplemented integer size 5"},
      {"missing integer", [&] { w.setInt("x", 1); }, "Setting non-existent integer x"},
      {"integer into string", [&] { w.setInt("s", 1); }, "Setting non-integer s"},
      {"missing string", [&] { w.setString("x", "a"); }, "Setting non-existent string x"},
      {"string into integer", [&] { w.setString("n", "a"); }, "Setting non-string n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::StderrCapture err;
    c.call();
    EXPECT_NE(err.text().find(c.message), std::string::npos);
  }
  EXPECT_EQ(w.getInt("s"), 0u);
  EXPECT_EQ(w.getInt("x"), 0u);
}

TEST(RelAccX, SetStringCutsToFieldAndGetSizeMeasuresText) {
  // Filled with 'z' so that the terminating zero after a copied string must have been written by
  // setString. Just the header is cleared, as a writer needs it without state bits.
  std::vector<char> b(128, 'z');
  memset(b.data(), 0, 28);
  Util::RelAccX w(b.data(), false, b.size());
  w.addField("s", 0x30);
  w.addField("n", 0x11);
  w.setRCount(2);
  w.setString("s", "abcdefghijklmnopqrst");
  // The 16-byte field keeps 15 characters and a terminating zero, cutting the 20-character text
  // after 'o'.
  EXPECT_EQ(std::string(w.getPointer("s"), 16), std::string("abcdefghijklmno\0", 16));
  EXPECT_EQ(w.getSize("s"), 15u);
  w.setString("s", "ab");
  EXPECT_EQ(w.getSize("s"), 2u);
  EXPECT_EQ(w.getSize("n"), 2u);
  // Not available: present is 1 of 2 slots, starting at record 0.
  w.setPresent(1);
  EXPECT_EQ(w.getSize("s", 1), 0u);
  EXPECT_EQ(w.getSize("x"), 0u);
  // A text filling the field exactly is measured at the field size.
  memset(w.getPointer("s"), 'q', 16);
  EXPECT_EQ(w.getSize("s"), 16u);
}

TEST(RelAccX, InvalidFieldTableStartDetaches) {
  // The example's table lies between 28 and its records at 39. Starts of 0 and 10 fall inside the
  // header, 39 leaves no table, and 60 is past it. The object then detaches, so isReady is false
  // although the byte in the block still says ready.
  for (int start : {0, 10, 39, 60}) {
    SCOPED_TRACE(start);
    std::vector<char> b = exampleBlock();
    b[1] = (char)start;
    testutil::StderrCapture err;
    Util::RelAccX r(b.data(), false, b.size());
    EXPECT_NE(err.text().find("Invalid field offset: " + std::to_string(start)), std::string::npos);
    EXPECT_FALSE(r.isReady());
    EXPECT_TRUE(r.getFields().empty());
  }
}

// Unlike a detached object, this one does not report exit, so a caller can tell a block still
// being set up from one that is gone.
TEST(RelAccX, NotReadyBlockStaysAttachedWithoutFields) {
  std::vector<char> b = exampleBlock();
  b[0] = 0;
  Util::RelAccX r(b.data(), false, b.size());
  EXPECT_FALSE(r.isReady());
  EXPECT_FALSE(r.isExit());
  EXPECT_TRUE(r.getFields().empty());
}

TEST(RelAccX, WaitsForAnotherProcessToSetReady) {
  // Shared memory is needed because after fork a private mapping would keep the child's writes
  // from the parent.
  void* mem = mmap(nullptr, exampleSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  char* p = (char*)mem;
  memset(p, 0, exampleSize);
  pid_t pid = fork();
  if (pid == 0) {
    usleep(150000);
    buildExample(p, exampleSize);
    // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
    // parent.
    _exit(0);
  }
  long long start = Util::getMS();
  Util::RelAccX r(p, true, exampleSize);
  // The child's sleep may begin before the parent takes its start time, so less than the full 150
  // ms is demanded.
  EXPECT_GE(Util::getMS() - start, 100);
  EXPECT_TRUE(r.isReady());
  EXPECT_EQ(r.toPrettyString(), exampleText);
  int status = 0;
  waitpid(pid, &status, 0);
  munmap(mem, exampleSize);
}

// Damaged headers on a block of known size: what lies inside is printed,
// and a clear line stands for what does not.
TEST(RelAccXBadInput, PrintsWhatLiesInsideTheBlock) {
  struct Case {
    const char* name;
    std::function<void(std::vector<char>&)> damage;
    std::string text;
  };
  const std::string rec0 = "  #0:\n    id: 5\n    title: abc\n";
  const std::string rec1 = "  #1:\n    id: 0\n    title: \n";
  // The example's two 36-byte slots cover bytes 39 to 111. Slots that do not fit are merged into
  // one line, so a count of 4294967295 costs no more text than 1000.
  const Case cases[] = {
      {"record count beyond the block", [](std::vector<char>& b) { put<uint32_t>(b, 2, 1000); },
       "RelAccX: 1000 x 36b @39 (#0 - #999)\n" + rec0 + rec1 + "  #2 - #999: [OUTSIDE BLOCK]\n"},
      {"huge record count", [](std::vector<char>& b) { put<uint32_t>(b, 2, 0xFFFFFFFF); },
       "RelAccX: 4294967295 x 36b @39 (#0 - #4294967294)\n" + rec0 + rec1 +
           "  #2 - #4294967294: [OUTSIDE BLOCK]\n"},
      {"ring wraps past the block",
       [](std::vector<char>& b) {
         // With 3 slots and 1 deletion, records 1, 2 and 3 map to positions 1, 2 and 0. Position 2
         // is outside the block, so the unprintable record lies between two good ones and cannot
         // be treated as the tail of the list.
         put<uint32_t>(b, 2, 3);
         put<uint64_t>(b, 14, 1);
       },
       "RelAccX: 3 x 36b @39 (#1 - #3)\n  #1:\n    id: 0\n    title: \n"
       "  #2: [OUTSIDE BLOCK]\n  #3:\n    id: 5\n    title: abc\n"},
      {"record size smaller than the fields", [](std::vector<char>& b) { put<uint32_t>(b, 6, 4); },
       "RelAccX: 2 x 4b @39 (#0 - #1)\n  #0:\n    id: 5\n    title: [OUTSIDE RECORD]\n"
       "  #1:\n    id: " +
           std::to_string(0x636261) + "\n    title: [OUTSIDE RECORD]\n"},
      {"zero record size", [](std::vector<char>& b) { put<uint32_t>(b, 6, 0); },
       "RelAccX: 2 x 0b @39 (#0 - #1)\n  #0 - #1: [EMPTY RECORDS]\n"},
      {"huge record size", [](std::vector<char>& b) { put<uint32_t>(b, 6, 0xFFFFFFFF); },
       "RelAccX: 2 x 4294967295b @39 (#0 - #1)\n  #0 - #1: [OUTSIDE BLOCK]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> b = exampleBlock();
    c.damage(b);
    std::unique_ptr<char[]> block = exactCopy(b, b.size());
    testutil::LevelGuard quiet(0);
    Util::RelAccX r(block.get(), false, b.size());
    ASSERT_TRUE(r.isReady());
    std::string text = r.toPrettyString();
    EXPECT_EQ(text, c.text);
  }
}

TEST(RelAccXBadInput, FieldEntryPastTheRecordPrintsOutsideRecord) {
  // One string field declaring 200 bytes in records of 36.
  std::vector<char> b(28 + 9 + 2 * 36);
  const unsigned char entry[] = {0x0A, 's', 0x30, 200};
  memcpy(b.data() + 28, entry, sizeof(entry));
  b[0] = 1;
  b[1] = 28;
  put<uint32_t>(b, 2, 2);
  put<uint32_t>(b, 6, 36);
  put<uint16_t>(b, 26, 32);
  std::unique_ptr<char[]> block = exactCopy(b, b.size());
  Util::RelAccX r(block.get(), false, b.size());
  EXPECT_EQ(r.toPrettyString(),
            "RelAccX: 2 x 36b @32 (#0 - #1)\n  #0:\n    s: [OUTSIDE RECORD]\n"
            "  #1:\n    s: [OUTSIDE RECORD]\n");
  EXPECT_EQ(r.getPointer("s"), nullptr);
  EXPECT_EQ(r.getSize("s"), 0u);
  testutil::LevelGuard quiet(0);
  r.setString("s", "x");  // must not write past the record
}

TEST(RelAccXBadInput, FieldTableBeyondTheBlockIsCutAndRecordsAreOutside) {
  std::vector<char> b = exampleBlock();
  // The table now seems to run to 65535, so parsing goes on from the real entries into record data
  // and may find more fields there. That is why the test looks for the two real names and the last
  // record line instead of the whole text.
  put<uint16_t>(b, 26, 0xFFFF);
  std::unique_ptr<char[]> block = exactCopy(b, b.size());
  testutil::StderrCapture err;
  Util::RelAccX r(block.get(), false, b.size());
  std::string text = r.toPrettyString();
  EXPECT_NE(err.text().find("Field table runs past the end of the memory structure"),
            std::string::npos);
  EXPECT_EQ(r.getFields().count("id"), 1u);
  EXPECT_EQ(r.getFields().count("title"), 1u);
  EXPECT_EQ(text.substr(text.rfind("  #")), "  #0 - #1: [OUTSIDE BLOCK]\n");
  EXPECT_EQ(r.getPointer("id"), nullptr);
  EXPECT_EQ(r.getInt("id"), 0u);
}

// Fields of 0 bytes take no room in a record, so a small block could
// otherwise print without end: the text stops at 128 times the block size.
TEST(RelAccXBadInput, ZeroSizeFieldsCannotBlowUpTheText) {
  const size_t size = 4096;
  std::vector<char> b(size);
  size_t pos = 28;
  for (int i = 0; i < 200; ++i) {
    // 0x12 is a two-letter name followed by the type and one size byte, here 0. The 200 entries
    // take 1000 bytes, so the records start at 1028.
    const unsigned char entry[] = {0x12, (unsigned char)('a' + i % 26),
                                   (unsigned char)('a' + i / 26), 0x30, 0};
    memcpy(b.data() + pos, entry, sizeof(entry));
    pos += sizeof(entry);
  }
  b[0] = 1;
  b[1] = 28;
  put<uint32_t>(b, 2, 4000);
  // One byte, not 0, because a record size of 0 would be reported as empty records and print no
  // fields.
  put<uint32_t>(b, 6, 1);
  put<uint16_t>(b, 26, (uint16_t)pos);
  std::unique_ptr<char[]> block = exactCopy(b, size);
  Util::RelAccX r(block.get(), false, size);
  ASSERT_EQ(r.getFields().size(), 200u);
  std::string text = r.toPrettyString();
  // Each record prints 200 lines of at least 9 characters, so the limit of 128 * 4096 = 524288 is
  // reached within about 300 records. The extra 65536 allows for the text to overshoot before it
  // stops.
  EXPECT_LE(text.size(), 128 * size + 65536);
  const std::string tail = " - #3999: [NOT PRINTED: TEXT LIMIT]\n";
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(RelAccXBadInput, BlockSmallerThanHeader) {
  std::vector<char> b = exampleBlock();
  for (size_t size : {0, 1, 10, 27}) {
    SCOPED_TRACE(size);
    std::unique_ptr<char[]> block = exactCopy(b, size);
    testutil::StderrCapture err;
    Util::RelAccX r(block.get(), true, size);  // must not wait for ever
    EXPECT_FALSE(r.isReady());
    EXPECT_EQ(r.getRCount(), 0u);
    // Setters on a refused block must do nothing: the count lies at offset 2, beyond a block of 0
    // or 1 bytes.
    r.setRCount(3);
    r.addField("x", 0x11);
    if (size) {
      EXPECT_NE(err.text().find("too small for its 28-byte header"), std::string::npos);
    }
  }
}

// Every prefix of the example and every single-byte change of it, read from
// a block of exactly that size: no read outside (ASan watches), bounded text.
TEST(RelAccXBadInput, CutAndFlippedExampleStaysInside) {
  const std::vector<char> good = exampleBlock();
  testutil::LevelGuard quiet(0);
  // Prints first, then reads and writes each field that survived parsing. Records 1 and 7 and a
  // 300-character string test the bounds on record number and field size as well as those on the
  // header.
  auto exercise = [](char* p, size_t size) {
    Util::RelAccX r(p, false, size);
    std::string text = r.toPrettyString();
    EXPECT_LT(text.size(), 100000u);
    for (const auto& f : r.getFields()) {
      r.getInt(f.first, 1);
      r.getSize(f.first, 0);
      r.getPointer(f.first, 7);
      r.setInt(f.first, 0x1234, 1);
      r.setString(f.first, std::string(300, 'x'), 0);
    }
  };
  for (size_t len = 0; len <= good.size(); ++len) {
    SCOPED_TRACE(len);
    std::unique_ptr<char[]> block = exactCopy(good, len);
    exercise(block.get(), len);
  }
  for (size_t i = 0; i < good.size(); ++i) {
    // Flips the lowest bit, the highest bit and then all bits, giving small shifts, large jumps
    // and full inversions of each byte.
    for (int mask : {0x01, 0x80, 0xFF}) {
      SCOPED_TRACE(i);
      std::vector<char> b = good;
      b[i] = (char)(b[i] ^ mask);
      // A new copy for each change, because exercise writes into the block it is given.
      std::unique_ptr<char[]> block = exactCopy(b, b.size());
      exercise(block.get(), b.size());
    }
  }
}

// Literal text must match up to a placeholder, and a placeholder takes text up to the next
// literal. The last one takes all that remains, so "k=%s tail" yields "v tail". In "%d%d" nothing
// separates the two, so the first is empty. A failed scan keeps what it had found, as "a=1" shows,
// and a pattern without placeholders fails even on equal text.
TEST(StringScan, MatchesPlaceholders) {
  struct Case {
    std::string text, pattern;
    bool ok;
    std::deque<std::string> results;
  };
  const Case cases[] = {
      {"a=1;b=2", "a=%s;b=%s", true, {"1", "2"}},
      {"a=1;b=2", "x=%s", false, {}},
      {"a=1;b=2", "a=%s", true, {"1;b=2"}},
      {"a=1", "a=%s;b=%s", false, {"1"}},
      {"no placeholder", "no placeholder", false, {}},
      {"12", "%d%d", true, {"", "12"}},
      {"a", "abc=%s", false, {}},
      {"k=v tail", "k=%s tail", true, {"v tail"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " on " + c.text);
    // The old entry shows that results are cleared even when the scan fails at once.
    std::deque<std::string> results = {"stale"};
    EXPECT_EQ(Util::stringScan(c.text, c.pattern, results), c.ok);
    EXPECT_EQ(results, c.results);
  }
}

TEST(FileSeek, PositionsBeyondFourGigabytes) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  // 5 GiB is 5368709120, which does not fit in 32 bits; a cut offset would come back as 1 GiB.
  // Seeking past the end of an empty file is allowed and writes no data, so the test needs no disk
  // space for it.
  const long long far = 5LL << 30;
  EXPECT_EQ(Util::fseek(f, far, SEEK_SET), 0);
  EXPECT_EQ(Util::ftell(f), far);
  EXPECT_EQ(Util::fseek(f, -far, SEEK_CUR), 0);
  EXPECT_EQ(Util::ftell(f), 0);
  fclose(f);
}
