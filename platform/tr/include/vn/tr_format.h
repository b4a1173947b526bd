// The trace file, as the library writes it and tracereport reads it: a fixed header, then a
// circular area tiled by variable-length slots. All numbers are in the writer's byte order.
//
// The writer keeps the area tiled at all times: the slot at the writer position holds the
// oldest record (or an unused or filler slot), each record takes over the slots it covers,
// and a left-over piece becomes a filler slot. Sequence numbers go up by 2 per record, so a
// filler (type 0, sequence 4095) never looks like a record. A record's sequence number is
// stored last, so a reader that meets a record still being written sees the old number.
#ifndef VN_TR_FORMAT_H
#define VN_TR_FORMAT_H

#include <cstdint>

namespace vn::tr {

// Header offsets.
constexpr uint32_t kHdrFlags = 0;        // u8: bit 7 little-endian, bit 6 64-bit writer
constexpr uint32_t kHdrPlatform = 1;     // u8: 2 Linux/Intel
constexpr uint32_t kHdrVersion = 2;      // u16
constexpr uint32_t kHdrStatus = 4;       // u16: bit 15 set while the writer has the file
constexpr uint32_t kHdrNode = 6;         // u16 node number
constexpr uint32_t kHdrFirstSlot = 8;    // u32
constexpr uint32_t kHdrReaderPos = 12;   // u32, written by readers
constexpr uint32_t kHdrReaderWord = 16;  // u32, written by readers
constexpr uint32_t kHdrSize = 20;        // u32 file size
constexpr uint32_t kHdrTimeConv = 24;    // 4 x u32
constexpr uint32_t kHdrMachine = 40;     // u32
constexpr uint32_t kHdrWriterPos = 44;   // u32
constexpr uint32_t kHdrPid = 48;         // u32
constexpr uint32_t kHdrProgram = 52;     // 32 bytes, zero-terminated
constexpr uint32_t kHdrBuildLevel = 84;  // 32 bytes, zero-terminated
constexpr uint32_t kHdrNodeId = 116;     // u64
constexpr uint32_t kHeaderSize = 124;    // a shorter file is not a trace file

constexpr uint8_t kFlagLittleEndian = 0x80;
constexpr uint8_t kFlag64Bit = 0x40;
constexpr uint8_t kPlatformLinuxIntel = 2;
constexpr uint16_t kFileVersion = 4;
constexpr uint16_t kStatusWriterActive = 0x8000;

constexpr uint32_t kFirstSlot = 128;     // where this writer starts the circular area

// Record offsets.
constexpr uint32_t kRecLength = 0;       // u32: distance to the next slot
constexpr uint32_t kRecType = 4;         // u16
constexpr uint32_t kRecSeq = 8;          // u32
constexpr uint32_t kRecComp = 12;        // 4 characters
constexpr uint32_t kRecThread = 16;      // u32
constexpr uint32_t kRecTime = 20;        // 2 x u32 raw time stamp
constexpr uint32_t kRecId = 28;          // u32 trace point, then data by type
constexpr uint32_t kRecHeader = 28;
constexpr uint32_t kMinSlot = 16;        // no slot is shorter, so every slot has its header

enum RecordType : uint16_t {
  kTypeEmpty = 0,
  kTypeId = 1,         // id only
  kTypeText = 2,       // a zero-terminated text at 28, no id
  kTypeData = 3,       // count at 32; items {u32 length, bytes, pad to 4} from 36
  kTypeValue32 = 4,    // one u32 at 32 (6 the same)
  kTypeValues32x2 = 5, // two u32 at 32, 36 (7 the same)
  kTypeValue32b = 6,
  kTypeValues32x2b = 7,
  kTypeValue64 = 8,    // one u64 at 32 (10 the same)
  kTypeValues64x2 = 9, // two u64 at 32, 40 (11 the same)
  kTypeValue64b = 10,
  kTypeValues64x2b = 11,
  kTypeValues32 = 12,  // count at 32, u32 values from 36
  kTypeValues64 = 13,  // count at 32, u64 values from 36
  kTypeError = 14,     // error record, offsets below
  kTypeStrings = 15,   // count at 32, total length at 36, zero-terminated texts from 40
  kTypeStarted = 16,   // pid at 32, time conversion words at 36
  kTypeTimeConv = 17,  // time conversion words at 28, no id
  kTypeMarker = 0xfffe,  // never stored: the reader's "records dropped" marker
  kTypeUnused = 0xffff,
};
constexpr uint16_t kLastRecordType = 17;
constexpr uint32_t kFillerSeq = 4095;

// Error record (type 14), offsets from the start of the record.
constexpr uint32_t kErrNumber = 32;
constexpr uint32_t kErrLine = 36;
constexpr uint32_t kErrFunction = 40;   // offset of the text
constexpr uint32_t kErrFile = 44;       // offset of the text
constexpr uint32_t kErrFfdcId = 48;     // offset or 0
constexpr uint32_t kErrMsgSet = 52;
constexpr uint32_t kErrMsgNum = 56;
constexpr uint32_t kErrCatalog = 60;    // offset or 0
constexpr uint32_t kErrDefault = 64;    // offset or 0
constexpr uint32_t kErrArgCount = 68;
constexpr uint32_t kErrArgs = 72;       // 12 bytes each: u32 type, 8-byte value
constexpr uint32_t kErrArgSize = 12;
constexpr uint32_t kErrArgText = 5;     // a text argument: the value is an offset

// The library's own component, and its "trace started" point.
constexpr char kLibraryComponent[5] = "____";
constexpr uint32_t kStartedPoint = 0;

// Time stamps: the raw stamp is the writer's monotonic clock (seconds, nanoseconds); the
// conversion words are {wall-clock seconds, nanoseconds at monotonic zero, kind, 0}. Kind 1 adds
// the two; any other kind means the raw stamp is already the wall-clock time.
constexpr uint32_t kTimeConvMonotonic = 1;

inline void convert_time(const uint32_t conv[4], uint32_t raw_sec, uint32_t raw_nsec,
                         uint32_t* sec, uint32_t* nsec) {
  if (raw_nsec >= 1000000000u) raw_nsec = 999999999u;
  if (conv[2] != kTimeConvMonotonic) {
    *sec = raw_sec;
    *nsec = raw_nsec;
    return;
  }
  uint32_t base_nsec = conv[1] >= 1000000000u ? 999999999u : conv[1];
  uint64_t n = uint64_t(base_nsec) + raw_nsec;
  uint64_t s = uint64_t(conv[0]) + raw_sec + n / 1000000000u;
  *sec = static_cast<uint32_t>(s);
  *nsec = static_cast<uint32_t>(n % 1000000000u);
}

}  // namespace vn::tr

#endif
