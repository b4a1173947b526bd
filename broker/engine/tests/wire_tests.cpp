// The stream's layouts: what the daemon composes against the shared fixtures, the walk over a
// received stream (offset table, message extents, kinds), identifications.
#include <gtest/gtest.h>

#include "engine_kit.h"
#include "kvqd_wire.h"

namespace {

using engine_kit::fixture;
using Bytes = std::vector<uint8_t>;

using engine_tables::stream_of;

// Each composed message is compared as a whole vector, so a wrong length, padding byte or byte
// order fails as surely as a wrong field. Values such as 300 and 301 need more than one byte and
// would show a field cut to eight bits.
TEST(Wire, ComposedMessagesMatchTheFixtures) {
  const uint16_t ids[] = {32, 33};
  // Spelled out as an array so that the terminating zero counts: seven characters and the zero
  // make the eight bytes passed on.
  const uint8_t locale[] = {'L', 'O', 'C', 'A', 'L', 'E', '!', 0};
  const uint8_t node[16] = {8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 1, 0, 0, 0};
  struct {
    const char *fixture;
    Bytes made;
  } cases[] = {
      {"daemon.1001.idle0", kvqw::msg_client_identity(0)},
      {"daemon.1001.idle300", kvqw::msg_client_identity(300)},
      {"daemon.1002.seg12345", kvqw::msg_shmseg(12345)},
      {"daemon.1003.reason1.code2", kvqw::msg_error_status(1, 2)},
      {"daemon.1003.reason1.code301", kvqw::msg_error_status(1, 301)},
      {"daemon.1003.reason2.code4096", kvqw::msg_error_status(2, 0x1000)},
      {"daemon.1006.class32", kvqw::msg_recovery_complete(32)},
      {"daemon.1007.type5", kvqw::msg_status(5, node)},
      {"daemon.1008", kvqw::msg_plain(0x1008)},
      {"daemon.1009", kvqw::msg_plain(0x1009)},
      {"daemon.100A", kvqw::msg_plain(0x100A)},
      {"daemon.4002.locale8.classes32.33", kvqw::msg_bind_rccp(locale, ids)},
      {"daemon.stream.1001.1003",
       stream_of({kvqw::msg_client_identity(0), kvqw::msg_error_status(2, 0x1000)})},
  };
  for (const auto &c : cases) EXPECT_EQ(c.made, fixture(c.fixture)) << c.fixture;
}

// The length in the message word equals the bytes built (for 6 or more), so a row made with this
// passes the extent check and fails on its kind or on being too short for that kind's header.
Bytes word(uint8_t kind, uint32_t len, uint16_t code) {
  vn::Writer w(kvqw::kOrder);
  w.u32(kvqw::msg_word(kind, len)).u16(code);
  w.zeros(len > 6 ? len - 6 : 0);
  return w.take();
}

TEST(Wire, WalkRefusesWhatDoesNotFit) {
  Bytes idle = fixture("manager.200C");
  Bytes two = stream_of({idle, idle});
  // Takes the stream by value, so each row patches its own copy and `two` stays intact for the
  // next.
  auto with_u32 = [](Bytes s, size_t at, uint32_t v) {
    vn::store_u32(s.data() + at, v, kvqw::kOrder);
    return s;
  };
  // A stream is a 16-byte header, 8 bytes of table per message, then the messages. In `two` the
  // second offset is at 24 and the messages start at 32 and 52, ending at 72: a length of 21 ends
  // at 73. A count of 0x20000000 times 8 is 2^32, which is 0 in 32 bits, so the table size must
  // not be computed in that width.
  struct {
    const char *what;
    Bytes s;
    int result;
    uint32_t failed;
    int handled;
  } cases[] = {
      {"no message", stream_of({}), 0, 0, 0},
      {"two messages", two, 0, 1, 2},
      {"shorter than a header", Bytes{8, 0, 0, 0, 1, 2, 2, 0}, kvqw::kTableDoesNotFit, 0, 0},
      {"total is not the length", with_u32(two, 0, 200), kvqw::kTableDoesNotFit, 0, 0},
      {"offset table beyond the stream", with_u32(stream_of({}), 8, 3), kvqw::kTableDoesNotFit, 3, 0},
      {"count wrapping 32 bits", with_u32(two, 8, 0x20000000), kvqw::kTableDoesNotFit, 0x20000000, 0},
      {"message word past the end", with_u32(two, 24, 70), kvqw::kMsgWordPastEnd, 1, 1},
      {"offset near 2^32", with_u32(two, 24, 0xFFFFFFFE), kvqw::kMsgWordPastEnd, 1, 1},
      {"one byte past the end", with_u32(two, 32 + 20, kvqw::msg_word(1, 21)), kvqw::kMsgPastEnd, 1, 1},
      {"a command from a manager", stream_of({word(2, 20, 0x4001)}), kvqw::kBadKind, 0, 0},
      {"kind 0", stream_of({word(0, 20, 0)}), kvqw::kBadKind, 0, 0},
      {"notification shorter than its header", stream_of({word(1, 12, 0x200C)}), kvqw::kMsgTooShort, 0, 0},
      {"response shorter than its header", stream_of({word(3, 39, 0x4013)}), kvqw::kMsgTooShort, 0, 0},
  };
  for (const auto &c : cases) {
    int handled = 0;
    // No row expects 99, so an output that the walk leaves unwritten fails the comparison.
    uint32_t failed = 99;
    int rc = kvqw::walk_stream(
        c.s,
        [&](kvqw::Msg &m) {
          ++handled;
          // The reader handed to the handler must span just its own message, or reads could run
          // into the next one.
          EXPECT_EQ(m.length, m.r.size()) << c.what;
          return 0;
        },
        &failed);
    EXPECT_EQ(rc, c.result) << c.what;
    EXPECT_EQ(failed, c.failed) << c.what;
    // Messages ahead of a bad one have already been handled when the walk fails: with the second
    // one bad, one was handled and the failed index is 1.
    EXPECT_EQ(handled, c.handled) << c.what;
  }
}

TEST(Wire, Identification) {
  Bytes good = fixture("manager.ident.VN.TestRM");
  // Overwrites bytes without changing the length, so only the patched field can cause the refusal.
  auto set = [](Bytes s, size_t at, std::initializer_list<uint8_t> v) {
    std::copy(v.begin(), v.end(), s.begin() + static_cast<long>(at));
    return s;
  };
  // Dropping the first 24 bytes (header and one table entry) leaves the bare message; with two
  // entries the first message moves to 16 + 2 * 8 = 32, the value reported.
  Bytes two = stream_of({Bytes(good.begin() + 24, good.end()), Bytes(good.begin() + 24, good.end())});
  Bytes unterminated = good;
  // The name starts 32 bytes into the message, at 56; filling from there to the end leaves no zero
  // to stop at.
  for (size_t i = 24 + 32; i < unterminated.size(); ++i) unterminated[i] = 'x';
  struct {
    const char *what;
    Bytes s;
    int result;
    uint32_t value;
  } cases[] = {
      {"good", good, kvqw::kIdentOk, 0},
      {"byte 4", set(good, 4, {7}), kvqw::kIdentBadByte4, 7},
      {"two messages: offset 0 is 32", two, kvqw::kIdentBadOffset, 32},
      {"no message", stream_of({}), kvqw::kIdentBadOffset, 0},
      {"kind 3", set(good, 27, {3}), kvqw::kIdentBadKind, 3},
      {"code 0x2002", set(good, 28, {2, 0x20}), kvqw::kIdentBadCode, 0x2002},
      {"name without its end", unterminated, kvqw::kIdentBadName, 0},
      {"empty name", set(good, 24 + 32, {0}), kvqw::kIdentBadName, 0},
      {"cut short", Bytes(good.begin(), good.begin() + 30), kvqw::kIdentBadByte4, 0},
  };
  for (const auto &c : cases) {
    std::string name;
    uint32_t value = 99;
    uint16_t version = 0;
    EXPECT_EQ(kvqw::check_identification(c.s, &name, &value, &version), c.result) << c.what;
    if (c.result == kvqw::kIdentOk) {
      EXPECT_EQ(name, "VN.TestRM");
      EXPECT_EQ(version, 3);
    } else {
      // The value tells apart refusals that share a result: 7 for the patched byte 4, 0 for the
      // stream cut to 30 bytes. It is compared on refusals only.
      EXPECT_EQ(value, c.value) << c.what;
    }
  }
}

}  // namespace
