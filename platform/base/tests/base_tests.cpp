#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <string>

#include "vn/bytes.h"
#include "vn/files.h"
#include "vn/root.h"
#include "vn/small_buf.h"
#include "vn_test_root.h"

namespace {

struct RootCase {
  const char* root;  // nullptr: unset
  const char* fixed;
  const char* want;
};

TEST(RunRoot, PrefixesFixedPaths) {
  const RootCase cases[] = {
      {nullptr, "/var/vn/IW/log", "/var/vn/IW/log"},
      {"", "/var/vn/IW/log", "/var/vn/IW/log"},
      {"/tmp/r", "/var/vn/IW/log", "/tmp/r/var/vn/IW/log"},
      {"/tmp/r/", "/etc/hosts", "/tmp/r/etc/hosts"},
      {"/tmp/r//", "/etc/hosts", "/tmp/r/etc/hosts"},
      {"/", "/etc/hosts", "/etc/hosts"},
  };
  for (const auto& c : cases) {
    if (c.root) setenv("VN_ROOT", c.root, 1); else unsetenv("VN_ROOT");
    EXPECT_EQ(vn::root_path(c.fixed), c.want) << (c.root ? c.root : "(unset)");
    char buf[64];
    ASSERT_NE(vn_root_path(c.fixed, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, c.want);
  }
  unsetenv("VN_ROOT");
}

TEST(RunRoot, TooSmallBufferFailsCleanly) {
  setenv("VN_ROOT", "/a/long/private/root", 1);
  char buf[8];
  EXPECT_EQ(vn_root_path("/var/vn", buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "");
  unsetenv("VN_ROOT");
}

TEST(Bytes, ReaderBoundsAndOrder) {
  const uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0x05};
  vn::Reader be(b, sizeof b, vn::Order::big);
  uint32_t v = 0;
  ASSERT_TRUE(be.u32(v));
  EXPECT_EQ(v, 0x01020304u);
  EXPECT_FALSE(be.u32(v));  // only one byte left
  EXPECT_EQ(be.remaining(), 1u);
  vn::Reader le(b, sizeof b, vn::Order::little);
  ASSERT_TRUE(le.u32(v));
  EXPECT_EQ(v, 0x04030201u);

  vn::Reader inner;
  uint8_t len5[] = {5, 1, 2};
  vn::Reader bad(len5, sizeof len5);
  EXPECT_FALSE(bad.u8_prefixed(inner));
  EXPECT_EQ(bad.position(), 0u);  // failed read leaves the reader in place
  std::string s;
  const uint8_t nz[] = {'a', 'b'};
  vn::Reader nr(nz, 2);
  EXPECT_FALSE(nr.cstr(s));
}

TEST(Bytes, WriterPatchesAndRoundTrips) {
  for (auto o : {vn::Order::big, vn::Order::little}) {
    // A long block goes in by another path than a field's few bytes: both land in order.
    std::vector<uint8_t> block(300);
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7 + 1);
    auto fill = [&](vn::Writer& x) {
      x.u32(0).u16(0xbeef).u64(0x1122334455667788ull).cstr("hi").bytes(block.data(), block.size()).u8(9).align(4);
    };
    vn::Writer w(o), roomy(o);
    fill(w);
    // With room already there the fields are written in place: the same bytes.
    roomy.reserve(64);
    fill(roomy);
    EXPECT_EQ(roomy.data(), w.data());
    EXPECT_TRUE(w.put_u32_at(0, static_cast<uint32_t>(w.size())));
    EXPECT_FALSE(w.put_u32_at(w.size() - 2, 1));
    vn::Reader r(w.data().data(), w.size(), o);
    uint32_t len;
    uint16_t h;
    uint64_t q;
    std::string s;
    std::vector<uint8_t> back(block.size());
    uint8_t after = 0;
    ASSERT_TRUE(r.u32(len) && r.u16(h) && r.u64(q) && r.cstr(s) && r.bytes(back.data(), back.size()) && r.u8(after));
    EXPECT_EQ(len, w.size());
    EXPECT_EQ(h, 0xbeef);
    EXPECT_EQ(q, 0x1122334455667788ull);
    EXPECT_EQ(s, "hi");
    EXPECT_EQ(back, block);
    EXPECT_EQ(after, 9);
    EXPECT_EQ(w.size() % 4, 0u);
  }
}

// Room swept by prefill is kept zeroed past the end: every write must come out as it would
// without it. The same writes go into a plain writer and into one over a used buffer (its old
// bytes 0xA5) that is prefilled now and then, by less and more than the next writes take; the
// size must agree after each write, the bytes wherever they are read, and an extend's room is
// filled only in part, so a zero it should have had would show.
TEST(Bytes, PrefilledRoomWritesAsWithout) {
  enum Op { kU8, kU32, kU64, kShort, kLong, kZeros, kZerosLong, kAlign, kExtend, kTruncate, kPatch, kRead, kOps };
  std::vector<uint8_t> block(200);
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 5 + 3);
  for (size_t room : {1, 7, 16, 100, 4096}) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      vn::Writer want(vn::Order::little), got(vn::Order::little);
      got.adopt(std::vector<uint8_t>(8192, 0xA5));
      uint32_t x = seed;
      for (int step = 0; step < 120; ++step) {
        x = x * 1103515245u + 12345u;
        const uint32_t r = x >> 8;
        if (r % 4 == 0) got.prefill(room + r % 13);
        auto both = [&](auto f) { f(want), f(got); };
        switch (Op((r >> 4) % kOps)) {
          case kU8: both([&](vn::Writer& w) { w.u8(uint8_t(r)); }); break;
          case kU32: both([&](vn::Writer& w) { w.u32(r); }); break;
          case kU64: both([&](vn::Writer& w) { w.u64(uint64_t(r) << 20 | 7); }); break;
          case kShort: both([&](vn::Writer& w) { w.bytes(block.data(), r % 40); }); break;
          case kLong: both([&](vn::Writer& w) { w.bytes(block.data(), 128 + r % 72); }); break;
          case kZeros: both([&](vn::Writer& w) { w.zeros(r % 9); }); break;
          case kZerosLong: both([&](vn::Writer& w) { w.zeros(9 + r % 50); }); break;
          case kAlign: both([&](vn::Writer& w) { w.align(size_t(1) << (r % 4)); }); break;
          case kExtend:
            both([&](vn::Writer& w) {
              const size_t k = r % 60;
              uint8_t* p = w.extend(k);
              for (size_t i = 0; i < k; i += 3) p[i] = uint8_t(i + 1);
            });
            break;
          case kTruncate: both([&](vn::Writer& w) { w.truncate(w.size() - std::min<size_t>(w.size(), r % 30)); }); break;
          case kPatch:
            if (want.size() >= 4) {
              const size_t at = r % (want.size() - 3);
              ASSERT_TRUE(want.put_u32_at(at, r));
              ASSERT_TRUE(got.put_u32_at(at, r));
            }
            EXPECT_FALSE(got.put_u32_at(got.size() - std::min<size_t>(got.size(), 3), r));
            break;
          default: ASSERT_EQ(got.data(), want.data()) << "seed " << seed << " step " << step; break;
        }
        ASSERT_EQ(got.size(), want.size()) << "seed " << seed << " step " << step;
      }
      EXPECT_EQ(got.take(), want.take()) << "seed " << seed;
      EXPECT_EQ(got.size(), 0u);
    }
  }
}

// The word-at-a-time search against memchr: every length across the word and 64-byte steps,
// the byte at every place (and a second one behind it), bytes whose high bit is set around it,
// and the short texts read in one word that reaches back into the bytes before them.
TEST(Bytes, FindByteAgreesWithMemchr) {
  for (uint8_t c : {uint8_t(0), uint8_t('\n'), uint8_t(0x80), uint8_t(0xFF)}) {
    for (uint8_t fill : {uint8_t('a'), uint8_t(c ^ 0x80), uint8_t(c + 1)}) {
      for (size_t n = 0; n <= 80; ++n) {
        for (size_t before : {size_t(0), size_t(3), size_t(8)}) {
          for (size_t at = 0; at <= n; ++at) {  // at == n: no match
            std::vector<uint8_t> b(8 + n + 8, c);  // the bytes around the text hold `c`
            uint8_t* p = b.data() + 8;
            std::memset(p, fill, n);
            if (at < n) p[at] = c;
            if (at + 2 < n) p[at + 2] = c;
            const void* want = std::memchr(p, c, n);
            ASSERT_EQ(static_cast<const void*>(vn::find_byte(p, n, c, before)), want)
                << "byte " << int(c) << " fill " << int(fill) << " n " << n << " at " << at << " before " << before;
          }
        }
      }
    }
  }
}

// The short copy moves exactly n bytes at any alignment, across each of its fixed-move lengths
// and the library call past them: nothing before or after the destination is touched.
TEST(Bytes, CopyShortMovesExactlyItsBytes) {
  for (size_t n = 0; n <= 80; ++n) {
    for (size_t from : {size_t(0), size_t(1), size_t(7)}) {
      for (size_t to : {size_t(0), size_t(3), size_t(8)}) {
        std::vector<uint8_t> src(from + n + 16), dst(to + n + 16, 0xEE);
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + 1);
        vn::copy_short(dst.data() + to, src.data() + from, n);
        for (size_t i = 0; i < dst.size(); ++i) {
          const bool inside = i >= to && i < to + n;
          ASSERT_EQ(dst[i], inside ? src[from + i - to] : 0xEE) << "n " << n << " from " << from << " to " << to << " at " << i;
        }
      }
    }
  }
}

TEST(Files, AtomicWriteReplacesWhole) {
  vn_test::RunRoot dir("vnbase", vn_test::RunRoot::Env::kLeave);
  const std::string tmpl = dir.path();
  ASSERT_FALSE(tmpl.empty());
  std::string p = tmpl + "/f";
  ASSERT_EQ(vn::write_file_atomic(p, std::string("first")), 0);
  ASSERT_EQ(vn::write_file_atomic(p, std::string("second")), 0);
  std::string got;
  ASSERT_EQ(vn::read_file(p, got), 0);
  EXPECT_EQ(got, "second");
  EXPECT_EQ(vn::read_file(p, got, 3), EFBIG);
  EXPECT_NE(vn::read_file(tmpl + "/missing", got), 0);
  ASSERT_TRUE(dir.remove());
}

// Whole writes at the position and at an offset, and whole reads across the 64 KiB staging
// into either kind of buffer, the limit counted over the whole file.
TEST(Files, WholeWritesAndReads) {
  vn_test::RunRoot dir("vnbase", vn_test::RunRoot::Env::kLeave);
  const std::string p = dir.path() + "/w";
  ASSERT_FALSE(dir.path().empty());
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(vn::write_all(fd, std::string("abcdef")), 0);
  EXPECT_EQ(vn::pwrite_all(fd, "XY", 2, 1), 0);
  EXPECT_EQ(vn::pwrite_all(fd, "Z", 1, 8), 0);  // past the end: a hole of zeros
  EXPECT_EQ(vn::write_all(fd, "g", 1), 0);      // the position is not moved by pwrite_all
  ::close(fd);
  std::string got;
  ASSERT_EQ(vn::read_file(p, got), 0);
  EXPECT_EQ(got, std::string("aXYdefg\0Z", 9));
  EXPECT_EQ(vn::write_all(-1, "a", 1), EBADF);
  EXPECT_EQ(vn::pwrite_all(-1, "a", 1, 0), EBADF);
  EXPECT_EQ(vn::write_all(-1, "", 0), 0);

  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_EQ(vn::write_file_atomic(p, big), 0);
  ASSERT_EQ(vn::read_file(p, got, big.size()), 0);
  EXPECT_EQ(got, big);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(vn::read_file(p, bytes), 0);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), big.begin(), big.end(),
                         [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
  EXPECT_EQ(vn::read_file(p, got, big.size() - 1), EFBIG);
  EXPECT_EQ(vn::read_file(p, bytes, 70000), EFBIG);
  ASSERT_TRUE(dir.remove());
}

// The domain daemon's session workers run on 64 KiB stacks and read files there (the session
// start reads the security configuration): a whole read must not need a stack buffer.
TEST(Files, WholeReadsOnASmallStack) {
  vn_test::RunRoot dir("vnbase", vn_test::RunRoot::Env::kLeave);
  ASSERT_FALSE(dir.path().empty());
  struct Job {
    std::string path, text;
    std::vector<uint8_t> bytes;
    int rcText = -1, rcBytes = -1;
  } job{dir.path() + "/s", {}, {}};
  ASSERT_EQ(vn::write_file_atomic(job.path, std::string(150000, 'x')), 0);
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 65536), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr,
                           [](void* a) -> void* {
                             auto* j = static_cast<Job*>(a);
                             j->rcText = vn::read_file(j->path, j->text);
                             j->rcBytes = vn::read_file(j->path, j->bytes);
                             return nullptr;
                           },
                           &job),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.rcText, 0);
  EXPECT_EQ(job.rcBytes, 0);
  EXPECT_EQ(job.text, std::string(150000, 'x'));
  EXPECT_EQ(job.bytes.size(), 150000u);
  ASSERT_TRUE(dir.remove());
}

// Files named by a peer: read only when regular and not a link, created only where nothing is.
TEST(Files, RegularReadsAndExclusiveCreates) {
  vn_test::RunRoot dir("vnbase", vn_test::RunRoot::Env::kLeave);
  const std::string d = dir.path();
  ASSERT_FALSE(d.empty());
  const std::vector<uint8_t> data = {1, 2, 3};
  ASSERT_EQ(vn::create_file_exclusive(d + "/f", data, 0644), 0);
  const char *step = nullptr;
  EXPECT_EQ(vn::create_file_exclusive(d + "/f", data, 0644, &step), EEXIST);
  EXPECT_STREQ(step, "open");
  ASSERT_EQ(symlink((d + "/f").c_str(), (d + "/link").c_str()), 0);
  EXPECT_EQ(vn::create_file_exclusive(d + "/link", data, 0644), EEXIST) << "never through a link";
  ASSERT_EQ(mkdir((d + "/dir").c_str(), 0755), 0);
  struct Case {
    const char *name;
    size_t limit;
    int rc;
  } cases[] = {{"f", 3, 0}, {"f", 2, EFBIG}, {"link", 3, ELOOP}, {"dir", 3, EINVAL}, {"missing", 3, ENOENT}};
  for (const Case &c : cases) {
    std::vector<uint8_t> got;
    EXPECT_EQ(vn::read_regular_file(d + "/" + c.name, got, c.limit), c.rc) << c.name;
    EXPECT_EQ(got, c.rc ? std::vector<uint8_t>{} : data) << c.name;
  }
  ASSERT_TRUE(dir.remove());
}

// A scratch array keeps up to its inline count inside itself and takes the heap beyond; either
// way every one of the n values it was asked for holds what was written to it.
TEST(SmallBuf, InlineUpToItsCountHeapBeyond) {
  constexpr size_t kInline = 8;
  for (size_t n : {size_t(0), size_t(1), kInline, kInline + 1, 40 * kInline}) {
    vn::SmallBuf<uint64_t, kInline> b(n);
    EXPECT_EQ(b.size(), n);
    EXPECT_EQ(b.on_heap(), n > kInline) << n;
    const auto *self = reinterpret_cast<const char *>(&b);
    const auto *at = reinterpret_cast<const char *>(b.data());
    EXPECT_EQ(at >= self && at < self + sizeof b, n <= kInline) << n;
    ASSERT_NE(b.data(), nullptr) << "a pointer to hand on even for no values";
    for (size_t i = 0; i < n; ++i) b[i] = 0x5151000000000000ull + i;
    size_t i = 0;
    for (uint64_t v : b) EXPECT_EQ(v, 0x5151000000000000ull + i++) << n;
    EXPECT_EQ(i, n);
  }
}

}  // namespace
