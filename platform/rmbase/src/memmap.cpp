// A heap of blocks in one memory-mapped file. Everything in the file is an offset from the
// mapping's base, so the file may be mapped anywhere and grow (ftruncate + mremap) without
// changing a single stored link. Layout, in this node's order:
//   header (64 bytes): 0 "VNMM", 4 order word 0x01020304, 8 version 1, 12 total size,
//     16 offset of the first free block (0 none), 20 allocated blocks, 24 user header size,
//     28 user header offset (64), 32 offset of the first block, the rest 0;
//   the user header, rounded up to 16;
//   blocks, 16-aligned, each with a 16-byte head {size with the head, flags 1 used / 0 free,
//     magic "VBLK", next free block (free blocks; kept in address order)}.
// Every offset read from the file is checked against the mapped size before it is used.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "vn/bytes.h"
#include "vn/files.h"
#include "vn/vorn_base.h"

namespace vorn_base {

void (*CMemMap::testStep)(int step) = nullptr;

namespace {
constexpr uint32_t kMagic = 0x4D4D4E56;     // "VNMM" read as a little-endian word
constexpr uint32_t kOrderWord = 0x01020304;
constexpr uint32_t kBlkMagic = 0x4B4C4256;  // "VBLK"
constexpr uint32_t kGrowStep = 65536;
constexpr uint32_t kMaxTotal = 0x7FFFF000;
constexpr vn::Order kO = vn::host_order();

enum : uint32_t { H_MAGIC = 0, H_ORDER = 4, H_VERSION = 8, H_TOTAL = 12, H_FREE = 16,
                  H_COUNT = 20, H_USER = 24, H_USEROFF = 28, H_FIRST = 32 };
enum : uint32_t { B_SIZE = 0, B_FLAGS = 4, B_MAGIC = 8, B_NEXT = 12 };
static_assert(B_SIZE == 0 && kO == vn::host_order(), "getBlkSize (inline) reads the size as the head's first word");

uint32_t align16(uint64_t v) { return uint32_t((v + 15) & ~uint64_t(15)); }
}  // namespace

#define HGET(f) vn::load_u32(base_ + (f), kO)
#define HSET(f, v) vn::store_u32(base_ + (f), (v), kO)

namespace {
// A block head is usable when it lies inside the mapping.
struct Blk {
  uint8_t* base;
  uint32_t total;
  bool ok(uint32_t off) const { return CMemMap::headAt(off, total); }
  uint32_t get(uint32_t off, uint32_t f) const { return vn::load_u32(base + off + f, kO); }
  void set(uint32_t off, uint32_t f, uint32_t v) { vn::store_u32(base + off + f, v, kO); }
};
}  // namespace

CMemMap::CMemMap(const char* path, uint32_t userHeaderSize, int option, const void* reserved)
    : path_(path ? path : ""), option_(option), reserved_(reserved) {
  (void)option_;
  (void)reserved_;
  if (userHeaderSize > kMaxTotal / 2) throw CException("CMemMap", EINVAL);
  fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw CException("open", errno);
  auto fail = [this](const char* call, int e) {
    if (base_) munmap(base_, mapped_);
    base_ = nullptr;
    close(fd_);
    fd_ = -1;
    throw CException(call, e);
  };
  struct stat st;
  if (fstat(fd_, &st) != 0) fail("fstat", errno);
  bool fresh = st.st_size == 0;
  if (!fresh && (st.st_size < off_t(kHdr) || st.st_size > off_t(kMaxTotal))) fail(kHeaderCall, EINVAL);
  size_t size = fresh ? align16(kHdr + align16(userHeaderSize) + kGrowStep) : size_t(st.st_size);
  if (!fresh) {
    // A growth that a kill ended before the header took the new size leaves the file longer
    // than the heap: the heap is the header's size.
    uint8_t h[kHdr];
    if (pread(fd_, h, kHdr, 0) != ssize_t(kHdr)) fail(kHeaderCall, EIO);
    uint32_t total = vn::load_u32(h + H_TOTAL, kO);
    if (vn::load_u32(h + H_MAGIC, kO) == kMagic && total >= kHdr && total % 16 == 0 && total < size) {
      if (ftruncate(fd_, off_t(total)) != 0) fail("ftruncate", errno);
      size = total;
    }
  }
  // Every page the mapping covers has its blocks before the first store (also a file left
  // sparse by an earlier writer).
  if (int e = vn::reserve_file(fd_, 0, off_t(size))) fail("posix_fallocate", e);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) fail("mmap", errno);
  base_ = static_cast<uint8_t*>(p);
  mapped_ = size;
  if (fresh) {
    format(userHeaderSize);
    return;
  }
  uint32_t first = HGET(H_FIRST);
  if (HGET(H_MAGIC) != kMagic || HGET(H_ORDER) != kOrderWord || HGET(H_VERSION) != 1 ||
      HGET(H_TOTAL) != size || HGET(H_USER) != userHeaderSize || HGET(H_USEROFF) != kHdr ||
      first != align16(uint64_t(kHdr) + userHeaderSize) || first > size)
    fail(kHeaderCall, EINVAL);
}

CMemMap::CMemMap(Salvage, const char* path, uint32_t userHeaderSize)
    : path_(path ? path : ""), option_(0), reserved_(nullptr), salvage_(true) {
  fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw CException("open", errno);
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    int e = errno;
    close(fd_);
    fd_ = -1;
    throw CException("fstat", e);
  }
  first_ = align16(uint64_t(kHdr) + userHeaderSize);
  user_ = userHeaderSize;
  // Offsets are 32-bit: a longer file is read up to the largest heap there can be.
  size_t size = size_t(std::min<off_t>(st.st_size, off_t(kMaxTotal))) & ~size_t(15);
  if (size == 0) return;
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (p == MAP_FAILED) {
    int e = errno;
    close(fd_);
    fd_ = -1;
    throw CException("mmap", e);
  }
  base_ = static_cast<uint8_t*>(p);
  mapped_ = size;
}

void CMemMap::format(uint32_t userHeaderSize) {
  memset(base_, 0, mapped_);
  uint32_t first = align16(uint64_t(kHdr) + userHeaderSize);
  HSET(H_MAGIC, kMagic);
  HSET(H_ORDER, kOrderWord);
  HSET(H_VERSION, 1);
  HSET(H_TOTAL, uint32_t(mapped_));
  HSET(H_USER, userHeaderSize);
  HSET(H_USEROFF, kHdr);
  HSET(H_FIRST, first);
  HSET(H_COUNT, 0);
  Blk b{base_, uint32_t(mapped_)};
  b.set(first, B_SIZE, uint32_t(mapped_) - first);
  b.set(first, B_FLAGS, 0);
  b.set(first, B_MAGIC, kBlkMagic);
  b.set(first, B_NEXT, 0);
  HSET(H_FREE, first);
}

CMemMap::~CMemMap() {
  if (base_) {
    if (!salvage_) msync(base_, mapped_, MS_SYNC);
    munmap(base_, mapped_);
  }
  if (fd_ >= 0) close(fd_);
}

void* CMemMap::getHeader() {
  if (salvage_) return mapped_ >= uint64_t(kHdr) + user_ ? base_ + kHdr : nullptr;
  return base_ + kHdr;
}
uint32_t CMemMap::firstBlock() const { return salvage_ ? first_ : HGET(H_FIRST); }
uint32_t CMemMap::getBlockCount() const { return salvage_ ? 0 : HGET(H_COUNT); }

uint32_t CMemMap::getFreeSize() const {
  if (salvage_) return 0;
  Blk b{base_, uint32_t(mapped_)};
  uint64_t sum = 0;
  uint32_t prev = 0;
  for (uint32_t off = HGET(H_FREE); off && b.ok(off) && off > prev; off = b.get(off, B_NEXT)) {
    sum += b.get(off, B_SIZE);
    prev = off;
  }
  return uint32_t(sum > mapped_ ? mapped_ : sum);
}

// The new space is reserved on the disk before the mapping covers it; a growth that cannot
// be reserved or mapped leaves the heap as it was (same size, same mapping).
bool CMemMap::growTo(uint32_t total) {
  uint32_t old = uint32_t(mapped_);
  if (int e = vn::reserve_file(fd_, off_t(old), off_t(total - old))) {
    growError_ = e;
    return false;
  }
  if (testStep) testStep(1);
  void* p = mremap(base_, mapped_, total, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) {
    growError_ = errno;
    if (ftruncate(fd_, off_t(old)) != 0) {
      // The file stays longer than the heap: the next open cuts it back to the header's size.
    }
    return false;
  }
  base_ = static_cast<uint8_t*>(p);
  mapped_ = total;
  if (testStep) testStep(2);
  // The new space becomes a free block at the end of the free list (address order). Its head
  // is written before the header takes the new size, so a kill at any point leaves either the
  // old heap (plus bytes the next open cuts off) or one the recovery scan reads whole.
  Blk b{base_, total};
  b.set(old, B_SIZE, total - old);
  b.set(old, B_FLAGS, 0);
  b.set(old, B_MAGIC, kBlkMagic);
  b.set(old, B_NEXT, 0);
  if (testStep) testStep(3);
  HSET(H_TOTAL, total);
  if (testStep) testStep(4);
  uint32_t off = HGET(H_FREE), last = 0;
  while (off && b.ok(off) && off < old && off > last) {
    last = off;
    off = b.get(off, B_NEXT);
  }
  if (!last) {
    HSET(H_FREE, old);
  } else if (uint64_t(last) + b.get(last, B_SIZE) == old) {
    b.set(last, B_SIZE, b.get(last, B_SIZE) + (total - old));
  } else {
    b.set(last, B_NEXT, old);
  }
  growError_ = 0;
  return true;
}

void* CMemMap::alloc(uint32_t size, int grow) {
  if (salvage_ || size > kMaxTotal) return nullptr;
  uint32_t need = align16(uint64_t(size) + kBlkHdr);
  for (int pass = 0; pass < 2; ++pass) {
    Blk b{base_, uint32_t(mapped_)};
    uint32_t prev = 0;
    // The list is in address order: a link that does not move forward ends the walk, so a
    // damaged file cannot make it loop.
    for (uint32_t off = HGET(H_FREE); off && b.ok(off) && off > prev; off = b.get(off, B_NEXT)) {
      uint32_t bs = b.get(off, B_SIZE);
      if (uint64_t(off) + bs > mapped_) break;
      if (bs >= need) {
        uint32_t next = b.get(off, B_NEXT);
        if (bs - need >= 2 * kBlkHdr) {
          uint32_t rest = off + need;
          b.set(rest, B_SIZE, bs - need);
          b.set(rest, B_FLAGS, 0);
          b.set(rest, B_MAGIC, kBlkMagic);
          b.set(rest, B_NEXT, next);
          next = rest;
          b.set(off, B_SIZE, need);
        }
        if (prev) b.set(prev, B_NEXT, next);
        else HSET(H_FREE, next);
        b.set(off, B_FLAGS, 1);
        b.set(off, B_NEXT, 0);
        HSET(H_COUNT, HGET(H_COUNT) + 1);
        return base_ + off + kBlkHdr;
      }
      prev = off;
    }
    if (!grow || pass) return nullptr;
    uint64_t total = uint64_t(mapped_) + need + kGrowStep;
    total = (total + 4095) & ~uint64_t(4095);
    if (total > kMaxTotal) {
      growError_ = 0;  // the heap's own limit, not the disk's
      return nullptr;
    }
    if (!growTo(uint32_t(total))) return nullptr;
  }
  return nullptr;
}

void CMemMap::free(void* block) {
  if (salvage_) return;
  uint32_t uoff = offset(block);
  Blk b{base_, uint32_t(mapped_)};
  if (uoff < kBlkHdr) return;
  uint32_t off = uoff - kBlkHdr;
  if (!b.ok(off) || b.get(off, B_MAGIC) != kBlkMagic || b.get(off, B_FLAGS) != 1) return;
  b.set(off, B_FLAGS, 0);
  uint32_t prev = 0, cur = HGET(H_FREE);
  while (cur && b.ok(cur) && cur < off && cur > prev) {
    prev = cur;
    cur = b.get(cur, B_NEXT);
  }
  b.set(off, B_NEXT, cur);
  if (prev) b.set(prev, B_NEXT, off);
  else HSET(H_FREE, off);
  HSET(H_COUNT, HGET(H_COUNT) - 1);
  compress(0);
}

int CMemMap::compress(uint32_t size) {
  if (salvage_) return 0;
  Blk b{base_, uint32_t(mapped_)};
  uint32_t need = size ? align16(uint64_t(size) + kBlkHdr) : 0;
  int found = need == 0;
  uint32_t prev = 0;
  for (uint32_t off = HGET(H_FREE); off && b.ok(off) && off > prev; off = b.get(off, B_NEXT)) {
    prev = off;
    uint32_t next = b.get(off, B_NEXT);
    while (next && b.ok(next) && uint64_t(off) + b.get(off, B_SIZE) == next) {
      b.set(off, B_SIZE, b.get(off, B_SIZE) + b.get(next, B_SIZE));
      next = b.get(next, B_NEXT);
      b.set(off, B_NEXT, next);
    }
    if (b.get(off, B_SIZE) >= need) found = 1;
  }
  return found;
}

int CMemMap::isCorrupted() const {
  if (salvage_) return 7;
  Blk b{base_, uint32_t(mapped_)};
  if (HGET(H_MAGIC) != kMagic || HGET(H_TOTAL) != mapped_) return 1;
  uint32_t used = 0, free_blocks = 0;
  uint32_t off = firstBlock();
  while (off < mapped_) {
    if (!b.ok(off) || b.get(off, B_MAGIC) != kBlkMagic) return 2;
    uint32_t sz = b.get(off, B_SIZE), fl = b.get(off, B_FLAGS);
    if (sz < kBlkHdr || sz % 16 || uint64_t(off) + sz > mapped_ || fl > 1) return 3;
    if (fl) ++used;
    else ++free_blocks;
    off += sz;
  }
  if (off != mapped_ || used != HGET(H_COUNT)) return 4;
  // The free list: in address order (so it cannot loop), every entry a free block.
  uint32_t listed = 0, prev = 0;
  for (uint32_t f = HGET(H_FREE); f; f = b.get(f, B_NEXT)) {
    if (!b.ok(f) || f <= prev || b.get(f, B_MAGIC) != kBlkMagic || b.get(f, B_FLAGS) != 0)
      return 5;
    if (++listed > free_blocks) return 6;
    prev = f;
  }
  return listed == free_blocks ? 0 : 6;
}

void* CMemMap::nextBlock(const void* block) {
  Blk b{base_, uint32_t(mapped_)};
  auto sound = [&](uint32_t off) {
    if (!b.ok(off) || b.get(off, B_MAGIC) != kBlkMagic) return false;
    uint32_t sz = b.get(off, B_SIZE);
    return sz >= kBlkHdr && sz % 16 == 0 && uint64_t(off) + sz <= mapped_ && b.get(off, B_FLAGS) <= 1;
  };
  uint32_t off;
  if (!block) {
    off = firstBlock();
  } else {
    uint32_t u = offset(block);
    if (u < kBlkHdr || !sound(u - kBlkHdr)) return nullptr;
    off = u - kBlkHdr + b.get(u - kBlkHdr, B_SIZE);
  }
  while (uint64_t(off) + kBlkHdr <= mapped_) {
    if (!sound(off)) {
      off += 16;
      continue;
    }
    if (b.get(off, B_FLAGS) == 1) return base_ + off + kBlkHdr;
    off += b.get(off, B_SIZE);
  }
  return nullptr;
}

int CMemMap::sync() {
  if (salvage_ || !base_) return 0;
  return msync(base_, mapped_, MS_SYNC) == 0 ? 0 : errno;
}

}  // namespace vorn_base
