// Error blocks of manager messages: what is carried, what is refused, and the descriptor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "kvqd.h"
#include "kvqd_blk.h"
#include "kvqd_conn.h"
#include "kvqd_rmerr.h"
#include "kvqd_utils.h"
#include "kvqd_wire.h"
#include "vn/cdef.h"
#include "vn/pmsg.h"

namespace {

// Builds manager messages byte by byte, reads their error blocks with kvq_read_rm_error, and
// passes the result on to the descriptor, the log and the response records. The tables pair one
// input with its expected outcome, and the record tests compare single words at fixed offsets. The
// record tests also share the global response_queue and the count of shared blocks, so each round
// has to empty both before the next one starts. This value marks an absent offset or identifier,
// in the messages built here as well as in the records read back.
constexpr uint32_t kNone = 0xFFFFFFFF;

// One argument as it lies in the message: three 32-bit words, 12 bytes. For type 5, w1 is the
// string's offset from the start of the message; for type 0 it is the integer itself.
struct Arg {
  uint32_t type, w1, w2;
};

// A message: 40 header bytes, the error block at 40, its arguments, then the texts.
// A string argument whose offset is 0 names the text "node7" that follows the message text.
std::vector<uint8_t> message(const char *cat, const char *text, std::vector<Arg> args) {
  // The fixed part of the block is 32 bytes: six words, a 16-bit argument count and 6 zeros. With
  // two arguments the texts start at 40 + 32 + 24 = 96; "vntest.cat" then puts the message text at
  // 107, and "%1$d on %2$s" puts "node7" at 120.
  uint32_t texts_at = 40 + 32 + 12 * static_cast<uint32_t>(args.size());
  uint32_t cat_off = cat ? texts_at : kNone;
  uint32_t text_off = texts_at + (cat ? static_cast<uint32_t>(std::strlen(cat)) + 1 : 0);
  uint32_t str_off = text_off + static_cast<uint32_t>(std::strlen(text)) + 1;
  vn::Writer w(kvqw::kOrder);
  w.zeros(40);
  w.u32(0x10005).u32(kNone).u32(cat_off).u32(1).u32(7).u32(text_off).u16(static_cast<uint16_t>(args.size())).zeros(6);
  // Only a type 5 argument with offset 0 is redirected to "node7"; other offsets pass unchanged,
  // which lets a row place a string outside the message.
  for (const Arg &a : args) w.u32(a.type).u32(a.type == 5 && a.w1 == 0 ? str_off : a.w1).u32(a.w2);
  if (cat) w.cstr(cat);
  w.cstr(text).cstr("node7");
  return w.take();
}

// Result 0 means the block was taken, 1 that it was refused. The rows put the limit at eight
// arguments. The offsets near 2^32 catch a bounds check that adds in 32 bits: 0xFFFFFFF0 + 32
// wraps to 16, which would seem to lie inside the message.
TEST(RmError, CarriedAndRefused) {
  std::vector<Arg> nine(9, Arg{0, 1, 0});
  std::vector<Arg> eight(8, Arg{0, 1, 0});
  struct {
    const char *what;
    std::vector<uint8_t> m;
    uint32_t at;
    int result;
  } cases[] = {
      {"int and string", message("vntest.cat", "%1$d on %2$s", {{0, 3, 0}, {5, 0, 0}}), 40, 0},
      {"eight arguments", message(nullptr, "x", eight), 40, 0},
      {"nine arguments", message(nullptr, "x", nine), 40, 1},
      {"a pointer argument", message(nullptr, "%1$p", {{6, 0, 0}}), 40, 1},
      {"the reserved type", message(nullptr, "x", {{4, 0, 0}}), 40, 1},
      {"an unknown type", message(nullptr, "x", {{99, 0, 0}}), 40, 1},
      {"a string outside the message", message(nullptr, "%1$s", {{5, 5000, 0}}), 40, 1},
      {"a string offset near 2^32", message(nullptr, "%1$s", {{5, 0xFFFFFFF0, 0}}), 40, 1},
      {"the block beyond the message", message(nullptr, "x", {}), 70, 1},
      {"the block offset near 2^32", message(nullptr, "x", {}), 0xFFFFFFF0, 1},
  };
  for (auto &c : cases) {
    kvq_rm_error e;
    vn::Reader r(c.m, kvqw::kOrder);
    EXPECT_EQ(kvq_read_rm_error(r, c.at, &e), c.result) << c.what;
  }
}

// Follows one block from the message through kvq_rm_error into the command's error descriptor. The
// second argument must arrive as the text itself, no longer as an offset.
TEST(RmError, TheDescriptorHasTheTextAndArguments) {
  std::vector<uint8_t> m = message("vntest.cat", "%1$d on %2$s", {{0, 3, 0}, {5, 0, 0}});
  kvq_rm_error e;
  ASSERT_EQ(kvq_read_rm_error(vn::Reader(m, kvqw::kOrder), 40, &e), 0);
  EXPECT_EQ(e.err.cu_error_id, 0x10005);
  EXPECT_STREQ(e.err.cu_msg_cat, "vntest.cat");
  EXPECT_EQ(e.err.cu_arg_cnt, 2u);
  EXPECT_STREQ(e.err.cu_args[1].cu_arg_value.cu_arg_char_str, "node7");
  // Starts as a non-null string so that the null expected below must have been written by the
  // call.
  const char *ffdc = "unset";
  cmd_err_desc_t *ced = vqp_make_ced_rm_error("C", e, &ffdc);
  ASSERT_NE(ced, nullptr);
  EXPECT_EQ(ffdc, nullptr);
  // The descriptor is released with a single free, so the caller owns it as one allocation.
  std::free(ced);
}

// The slash costs the block only its catalogue name: the read still succeeds, the name becomes
// null and the default text remains usable.
TEST(RmError, ACatalogueNameWithASlashIsNotOpened) {
  std::vector<uint8_t> m = message("../../etc/passwd", "default", {});
  kvq_rm_error e;
  ASSERT_EQ(kvq_read_rm_error(vn::Reader(m, kvqw::kOrder), 40, &e), 0);
  EXPECT_EQ(e.err.cu_msg_cat, nullptr);
  EXPECT_STREQ(e.err.cu_msg_default, "default");
}

// What log_rm_error writes to standard error.
std::string logged(const kvq_rm_error &e) {
  char path[] = "/tmp/vn-rmerr-XXXXXX";
  int fd = mkstemp(path);
  // Text buffered earlier has to leave before the switch, or it would land in the file and be
  // taken for the logger's output.
  fflush(stderr);
  int saved = dup(2);
  dup2(fd, 2);
  log_rm_error(e);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out(4096, '\0');
  // Both descriptors share one file offset, which the logger's writes have moved to the end;
  // reading at an explicit offset 0 gets the text without a seek.
  ssize_t n = pread(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  close(fd);
  unlink(path);
  return out;
}

TEST(RmError, LoggedThroughTheCheckedFormatter) {
  // A mismatch turns off formatting for the whole text, not just for the conversion at fault: in
  // the last row even the fitting %1$d comes out literally.
  struct {
    const char *what, *text;
    std::vector<Arg> args;
    const char *want;
  } cases[] = {
      {"numbered conversions", "%1$d on %2$s\n", {{0, 3, 0}, {5, 0, 0}}, "3 on node7\n"},
      {"no arguments", "plain\n", {}, "plain\n"},
      // A manager's text is never a format the arguments do not fit: it is written as it is.
      {"an index past the arguments", "%3$s\n", {{0, 3, 0}}, "%3$s\n"},
      {"a string conversion of an integer", "%1$s\n", {{0, 3, 0}}, "%1$s\n"},
      {"%n", "%1$d%n\n", {{0, 3, 0}}, "%1$d%n\n"},
  };
  for (auto &c : cases) {
    std::vector<uint8_t> m = message(nullptr, c.text, c.args);
    kvq_rm_error e;
    ASSERT_EQ(kvq_read_rm_error(vn::Reader(m, kvqw::kOrder), 40, &e), 0) << c.what;
    EXPECT_EQ(logged(e), c.want) << c.what;
  }
}

// A zeroed session with just the fields the response code is given here. In these tests socket -1
// stands for a peer and 99 for a client. The host's byte order is set for replies so that w32 can
// read the records directly. The caller frees it.
log_conn_cb *session(int socket, uint16_t version) {
  auto *lc = static_cast<log_conn_cb *>(kvqd_malloc_clear(sizeof(log_conn_cb)));
  lc->eye_catcher = LCCB_EYE;
  lc->socket = socket;
  lc->version = version;
  lc->reply_order = vn_pmsg_host_order_code();
  return lc;
}

// Copies the bytes because offsets inside a record need not be aligned for a 32-bit load. There is
// no bounds check: four bytes must exist at off.
uint32_t w32(const uint8_t *r, uint32_t off) {
  uint32_t v;
  std::memcpy(&v, r + off, 4);
  return v;
}

// A response whose error block (at 40) comes first, then 8 data bytes "DATA-123" at 40 + size.
std::vector<uint8_t> response_with_data(uint16_t flags, std::vector<uint8_t> m) {
  m.insert(m.end(), {'D', 'A', 'T', 'A', '-', '1', '2', '3'});
  std::memcpy(m.data() + 6, &flags, 2);
  // The index is split over two words: its low 8 bits are the top byte of the word at 24, the rest
  // is in the word at 28. Joined again, 0x7A + (0x0102 << 8) gives the 0x01027A expected in the
  // trailer.
  uint32_t w24 = 0x7Au << 24, w28 = 0x0102;  // handle-list index 0x01027A
  std::memcpy(m.data() + 24, &w24, 4);
  std::memcpy(m.data() + 28, &w28, 4);
  return m;
}

// Each row builds one record for a client or a peer and checks its fixed words, data, error part
// and trailer. In the peer rows the mark is set when either the message's flag bit 0 or the final
// argument is set.
TEST(RmError, ResponseRecordsFromAManagersResponse) {
  struct {
    const char *what;
    int socket;
    uint16_t version, flags;
    int final;
    bool with_error, with_data;
    uint16_t marks;
    // Rows that leave this out refer to all 8 data bytes.
    uint32_t data_len = 8;
  } cases[] = {
      {"client, error and data", 99, 22, 1, 0, true, true, 0},
      {"client of version 16, no error", 99, 16, 1, 0, false, true, 0},
      // Data of a length off the 8-byte boundary: the bytes up to it are zeros.
      {"client, error and data of 5 bytes", 99, 22, 1, 0, true, true, 0, 5},
      // The trailer's bit 0 marks the last response of the command from this node.
      {"peer, not the last response", -1, 22, 0, 0, true, false, 0},
      {"peer, the last response", -1, 22, 1, 0, true, true, 1},
      {"peer, not the last but final for the caller", -1, 22, 0, 1, false, false, 1},
  };
  for (auto &c : cases) {
    std::vector<uint8_t> m = response_with_data(c.flags, message("vntest.cat", "%1$d on %2$s", {{0, 3, 0}, {5, 0, 0}}));
    // The data are the last 8 bytes of the message, wherever the texts before them end; here that
    // is offset 126, off any 8-byte boundary.
    const uint32_t data_at = static_cast<uint32_t>(m.size()) - 8;
    kvqw::Msg msg{0, 0, static_cast<uint32_t>(m.size()), kvqw::kResponse, vn::Reader(m, kvqw::kOrder)};
    kvq_rm_error e;
    ASSERT_EQ(kvq_read_rm_error(msg.r, 40, &e), 0);
    log_conn_cb *lc = session(c.socket, c.version);
    cmd_trkng_blk_t *ctb = alloc_ctb(1, nullptr, 0, nullptr, 0, "C");
    ctb->session = lc;
    ctb->origin_index = 11;
    ctb->origin_seq = 12;
    kvq_data_ref ref{data_at, c.data_len};
    xcb_slot_t *s = vqprsp_rm_common(ctb, 80, c.final, c.with_error ? &e : nullptr, msg, c.with_data ? &ref : nullptr);
    ASSERT_NE(s, nullptr) << c.what;
    const auto *r = static_cast<const uint8_t *>(s->buf);
    uint32_t len = w32(r, 0);
    EXPECT_EQ(len, s->length) << c.what;
    EXPECT_EQ(len % 8, 0u) << c.what;
    EXPECT_EQ(w32(r, 28), c.version == 16 ? 0u : kNone) << c.what;
    if (c.with_data) {
      EXPECT_EQ(w32(r, 20), 80u) << c.what;
      EXPECT_EQ(w32(r, 24), c.data_len) << c.what;
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(r + 80), c.data_len), std::string("DATA-123", c.data_len))
          << c.what;
      // With 5 data bytes the data end at 85, so bytes 85 to 87 must be zero and not the "123"
      // that follows them in the message.
      for (uint32_t k = 80 + c.data_len; k % 8; ++k) EXPECT_EQ(r[k], 0) << c.what << ": byte " << k;
    } else {
      EXPECT_EQ(w32(r, 20), kNone) << c.what;
    }
    if (c.with_error) {
      EXPECT_EQ(w32(r, 32), 0x10005u) << c.what;
      EXPECT_EQ(w32(r, 36), kNone) << c.what << ": no identifier";
      EXPECT_STREQ(reinterpret_cast<const char *>(r + w32(r, 40)), "%1$d on %2$s") << c.what;
      ASSERT_EQ(w32(r, 48), 2u) << c.what;
      // Arguments take 16 bytes each in the record, against 12 in the message: the type at 0 and
      // the value at 8. The second therefore has its type at 16 and its string offset at 24,
      // counted from the start of the record.
      uint32_t args = w32(r, 44);
      EXPECT_EQ(args % 8, 0u) << c.what;
      EXPECT_EQ(w32(r, args), 0u) << c.what;
      EXPECT_EQ(w32(r, args + 8), 3u) << c.what;
      EXPECT_EQ(w32(r, args + 16), 5u) << c.what;
      uint32_t str = w32(r, args + 24);
      ASSERT_LT(str, len) << c.what;
      EXPECT_STREQ(reinterpret_cast<const char *>(r + str), "node7") << c.what;
    } else {
      EXPECT_EQ(w32(r, 32), 0u) << c.what;
      EXPECT_EQ(w32(r, 40), kNone) << c.what;
      EXPECT_EQ(w32(r, 44), kNone) << c.what;
    }
    if (c.socket < 0) {
      // Only peer records end in a trailer, and the word at 52 gives its offset; client records
      // hold the absent mark there.
      ASSERT_EQ(w32(r, 52), len - RSP_TRAILER_LEN) << c.what;
      const uint8_t *t = r + len - RSP_TRAILER_LEN;
      EXPECT_EQ(w32(t, 0), 11u) << c.what;
      EXPECT_EQ(w32(t, 4), 12u) << c.what;
      EXPECT_EQ(w32(t, 8), 0x01027Au) << c.what << ": the handle-list index";
      uint16_t marks;
      std::memcpy(&marks, t + 12, 2);
      EXPECT_EQ(marks, c.marks) << c.what;
    } else {
      EXPECT_EQ(w32(r, 52), kNone) << c.what;
    }
    free_xcb(lc->reply_cur);
    response_queue.head = response_queue.tail = nullptr;  // the session leaves the reply queue
    std::free(lc);
    // The session is already freed, so the block must drop its pointer before it is released.
    ctb->session = nullptr;
    free_ctb_check(ctb);
  }
  // Referenced bytes beyond the response make no record.
  std::vector<uint8_t> m = response_with_data(1, message(nullptr, "x", {}));
  kvqw::Msg msg{0, 0, static_cast<uint32_t>(m.size()), kvqw::kResponse, vn::Reader(m, kvqw::kOrder)};
  log_conn_cb *lc = session(99, 22);
  cmd_trkng_blk_t *ctb = alloc_ctb(1, nullptr, 0, nullptr, 0, "C");
  ctb->session = lc;
  // The message has 88 bytes; the reference starts at 84 and would end at 92.
  kvq_data_ref past{static_cast<uint32_t>(m.size()) - 4, 8};
  EXPECT_EQ(vqprsp_rm_common(ctb, 80, 1, nullptr, msg, &past), nullptr);
  // Added to the 80 bytes in front of the data, this length wraps in 32 bits to 64, so a size
  // computed before the check would look small.
  kvq_data_ref huge{8, 0xFFFFFFF0};  // refused before anything is allocated for it
  EXPECT_EQ(vqprsp_rm_common(ctb, 80, 1, nullptr, msg, &huge), nullptr);
  // A refusal leaves no transmit block on the session, which is why none is freed below.
  EXPECT_EQ(lc->reply_cur, nullptr);
  response_queue.head = response_queue.tail = nullptr;
  std::free(lc);
  ctb->session = nullptr;
  free_ctb_check(ctb);
}

// The bytes of the record that starts at `s`, through the pieces that continue it; *shared
// tells whether a piece points into a shared block.
std::vector<uint8_t> record_of(const log_conn_cb *lc, const xcb_slot_t *s, bool *shared) {
  const xmit_cb_t *x = lc->reply_cur;
  std::vector<uint8_t> out;
  *shared = false;
  for (uint32_t i = static_cast<uint32_t>(s - x->slots); i < x->slots_used; ++i) {
    if (out.size() && !(x->slots[i].part & XCB_PART_CONT)) break;
    *shared |= (x->slots[i].part & ~XCB_PART_CONT) != 0;
    auto *b = static_cast<const uint8_t *>(x->slots[i].buf);
    out.insert(out.end(), b, b + x->slots[i].length);
  }
  return out;
}

// A large data area of an answer without an error stays in the received block, shared by the
// record; the record's bytes are those of a copy, and the block lives until the record goes.
TEST(RmError, LargeDataIsSharedWithTheStreamAndTheRecordStaysTheSame) {
  struct {
    const char *what;
    uint32_t data_len;
    bool with_error, close_after, offered;
    int socket;
    bool shared;
  } cases[] = {
      {"large data", 40000, false, false, true, 99, true},
      {"large data off the 8-byte boundary", 40003, false, false, true, 99, true},
      {"small data is copied", 1000, false, false, true, 99, false},
      {"with an error it is copied", 40000, true, false, true, 99, false},
      {"a message that goes at once copies", 40000, false, true, true, 99, false},
      {"a peer session copies", 40000, false, false, true, -1, false},
      {"no block offered", 40000, false, false, false, 99, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> m = message("vntest.cat", "%1$d on %2$s", {{0, 3, 0}, {5, 0, 0}});
    const uint32_t data_at = static_cast<uint32_t>(m.size());
    // k * 31 alone repeats every 256 bytes; adding k / 256 makes pieces displaced by 256 bytes
    // differ.
    for (uint32_t k = 0; k < c.data_len; ++k) m.push_back(static_cast<uint8_t>(k * 31 + k / 256));
    std::vector<uint8_t> records[2];
    for (int pass = 0; pass < 2; ++pass) {  // 0: the copy, 1: with the stream's block offered
      auto *block = static_cast<uint8_t *>(std::malloc(m.size()));
      std::memcpy(block, m.data(), m.size());
      const bool offer = pass == 1 && c.offered;
      // The offer returns the previous one, which has to be handed back when this one is
      // withdrawn.
      const uint32_t previous = offer ? xcb_block_offer(block, static_cast<uint32_t>(m.size())) : 0;
      kvqw::Msg msg{0, 0, static_cast<uint32_t>(m.size()), kvqw::kResponse,
                    vn::Reader(block, static_cast<uint32_t>(m.size()), kvqw::kOrder)};
      kvq_rm_error e;
      ASSERT_EQ(kvq_read_rm_error(msg.r, 40, &e), 0);
      log_conn_cb *lc = session(c.socket, 22);
      if (c.close_after) lc->flags |= LCCB_F_CLOSE_AFTER;
      cmd_trkng_blk_t *ctb = alloc_ctb(1, nullptr, 0, nullptr, 0, "C");
      ctb->session = lc;
      kvq_data_ref ref{data_at, c.data_len};
      // A record before and one after, so that the pieces lie among others.
      vqprsp_rm_common(ctb, 80, 0, nullptr, msg, nullptr);
      xcb_slot_t *s = vqprsp_rm_common(ctb, 96, 0, c.with_error ? &e : nullptr, msg, &ref);
      ASSERT_NE(s, nullptr);
      // Kept as an index so the slot can be looked up again after another record has been added to
      // the block.
      const uint32_t at = static_cast<uint32_t>(s - lc->reply_cur->slots);
      vqprsp_rm_common(ctb, 80, 0, nullptr, msg, nullptr);
      bool shared = false;
      records[pass] = record_of(lc, &lc->reply_cur->slots[at], &shared);
      EXPECT_EQ(shared, pass == 1 && c.shared);
      // An offered block is no longer freed here: after the withdrawal it lives only as long as a
      // record refers to it. A block that was not offered still belongs to the test.
      if (offer) xcb_block_withdraw(previous);
      else std::free(block);
      EXPECT_EQ(xcb_shared_blocks(), shared ? 1u : 0u) << "the record holds the block";
      free_xcb(lc->reply_cur);
      EXPECT_EQ(xcb_shared_blocks(), 0u);
      response_queue.head = response_queue.tail = nullptr;
      std::free(lc);
      ctb->session = nullptr;
      free_ctb_check(ctb);
    }
    EXPECT_EQ(records[0], records[1]);
    ASSERT_GE(records[1].size(), 96u + c.data_len);
    // The length word covers the whole record, including the pieces held in other slots.
    EXPECT_EQ(w32(records[1].data(), 0), records[1].size());
    EXPECT_EQ(0, std::memcmp(records[1].data() + 96, m.data() + data_at, c.data_len));
  }
}

}  // namespace
