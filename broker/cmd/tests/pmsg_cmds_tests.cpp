// Byte order of the batch commands: a command written by a client of the other order, once
// converted, is byte for byte the command a client of this order writes, and gets the same
// replies.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "cmd_testkit.h"
#include "kvqd_env.h"
#include "vn/pmsg_cmds.h"

using namespace cmdtest;

namespace {

using Build = std::function<void(CmdBuilder &)>;

// A relocatable string array in either order.
std::vector<uint8_t> string_array(const std::vector<std::string> &v, bool swap) {
  // The block is an 8-byte head holding the count, one 8-byte slot per string with its offset in
  // the first four bytes, then the texts. Offsets count from the start of the block: {"host"}
  // gives count 1, offset 16 stored at byte 8, the text at 16 and 21 bytes in all.
  std::vector<uint8_t> b(8 + 8 * v.size(), 0);
  // Asks b for its data on each call, since the resize in the loop below can move the buffer.
  auto put = [&](size_t off, uint32_t x) {
    if (swap) x = __builtin_bswap32(x);
    std::memcpy(b.data() + off, &x, 4);
  };
  put(0, static_cast<uint32_t>(v.size()));
  for (size_t i = 0; i < v.size(); ++i) {
    // The offset is the size before the block grows, which is where this text will land, so it has
    // to be stored before the resize.
    put(8 + 8 * i, static_cast<uint32_t>(b.size()));
    const size_t at = b.size();
    b.resize(at + v[i].size() + 1);  // the text and its NUL
    std::memcpy(b.data() + at, v[i].c_str(), v[i].size() + 1);
  }
  return b;
}

// Structured data {count, 0, {type, 0, value}...}: one uint32 and one uint64 element.
std::vector<uint8_t> sd_value(bool swap) {
  // Two 16-byte elements follow the 8-byte head, with their types at 8 and 24 and their values at
  // 16 and 32, 40 bytes in all. Words left at zero read the same in either order.
  std::vector<uint8_t> b(8 + 32, 0);
  auto put32 = [&](size_t off, uint32_t x) {
    if (swap) x = __builtin_bswap32(x);
    std::memcpy(b.data() + off, &x, 4);
  };
  // A 64-bit value is swapped as one unit; two 32-bit swaps would leave its halves in each other's
  // place.
  auto put64 = [&](size_t off, uint64_t x) {
    if (swap) x = __builtin_bswap64(x);
    std::memcpy(b.data() + off, &x, 8);
  };
  put32(0, 2);
  put32(8, VN_UINT32);
  put32(16, 0x11223344);
  put32(24, VN_UINT64);
  put64(32, 0x0102030405060708ull);
  return b;
}

// One command, filled alike for both orders. The flag passed to fill matters only to commands with
// a data area: the builder is handed that area as finished bytes, so fill has to make them in the
// right order itself.
struct Case {
  const char *what;
  uint32_t cw;
  std::function<void(CmdBuilder &, bool)> fill;
};

// The order is chosen before fill runs, so that the words fill writes come out in it.
std::vector<uint8_t> make(const Case &c, bool swap) {
  CmdBuilder b(c.cw, 0x01020304, 128);
  if (swap) b.other_order();
  c.fill(b, swap);
  return b.build();
}

// Shared by the equality test and the reply test, so a case added here is checked by both. Its
// code word must have a converter, because the reply test calls the one it looks up directly.
const std::vector<Case> &cases() {
  static const std::vector<Case> v = {
      {"enumerate", 0x9, [](CmdBuilder &b, bool) { b.str(32, "IW.FileSystem").str(36, "Size > 1"); }},
      {"register by handle", 0x40000004, [](CmdBuilder &b, bool) {
         b.handle(32, C_FS, 0x55).word(52, 0).str(56, "Used > 1").word(60, CMD_NO_OFFSET)
             .names(64, 68, {"Name", "Size"});
       }},
      {"query by select", 0x8800000a, [](CmdBuilder &b, bool) {
         b.str(32, "IW.FileSystem").str(36, "Size > 1").names(56, 60, {"Name"});
       }},
      {"query definitions", 0x11, [](CmdBuilder &b, bool) {
         b.word(32, 1).str(36, "IW.FileSystem").word(40, 0).names(48, 52, {"Name", "Opts"});
       }},
      {"validate handles", 0x19, [](CmdBuilder &b, bool) {
         b.word(32, 2).handle(36, C_FS, 1).handle(56, C_FS, 2);
       }},
      {"set by handle with values", 0x8000001f, [](CmdBuilder &b, bool swap) {
         // Three 24-byte entries at 56, 80 and 104, each with its name at +0, type at +8 and value
         // at +16. The scalars sit in the entry itself; the array's value is an offset and a
         // length in the data area, here 0 and 21.
         b.handle(32, C_FS, 7).word(52, 3);
         b.str(56, "Size").word(64, VN_UINT64).word64(72, 0x1122334455667788ull);
         b.str(80, "Hidden").word(88, VN_UINT32).word(96, 0xabcdef01u);
         auto names = string_array({"host"}, swap);
         b.str(104, "NodeNameList").word(112, VN_CHAR_PTR_ARRAY).word(120, 0)
             .word(124, static_cast<uint32_t>(names.size()));
         b.data(names);
       }},
      {"define with options", 0x1a, [](CmdBuilder &b, bool swap) {
         auto sd = sd_value(swap);
         b.word(32, 0).word(36, static_cast<uint32_t>(sd.size())).str(40, "IW.FileSystem").word(44, 1);
         b.str(48, "Size").word(56, VN_UINT64).word64(64, 9);
         b.data(sd);
       }},
      {"unknown class", 0x9, [](CmdBuilder &b, bool) { b.str(32, "IW.Nope"); }},
      {"class action on nodes", 0x0400003d, [](CmdBuilder &b, bool) {
         b.str(32, "IW.FileSystem").str(52, "Scan").word(56, CMD_NO_OFFSET).names(64, 68, {"host"});
       }},
      {"online", 0x80000035, [](CmdBuilder &b, bool) {
         b.handle(32, C_FS, 3).word(56, CMD_NO_OFFSET).names(64, 68, {"host"});
       }},
      {"set ACL", 0x04000044, [](CmdBuilder &b, bool) {
         b.str(32, "IW.FileSystem").word(56, 3).word(60, 0).word(64, CMD_NO_OFFSET).word(68, 0)
             .word(76, 0).names(80, 84, {"host"});
       }},
      {"class query with a target block", 0x0400003a, [](CmdBuilder &b, bool) {
         // The flag in word 12 announces the block and word 28 gives its offset from the start of
         // the command. The block's count is then at 96 + 16 = 112 and its first name at 116.
         b.str(32, "IW.Global").word(12, CMD_F_TARGET_BLOCK).word(28, 96).word(96 + 16, 1)
             .str(96 + 20, "pd1");
       }},
  };
  return v;
}

// No classes are installed here: conversion goes by the code word and the layout, so the case with
// an unknown class must come out equal too.
TEST(PmsgCommands, ConvertedCommandsEqualNativeOnes) {
  for (const Case &c : cases()) {
    std::vector<uint8_t> native = make(c, false), foreign = make(c, true);
    ASSERT_EQ(native.size(), foreign.size()) << c.what;
    // Without a difference at this point the comparison at the end would say nothing about the
    // converter.
    ASSERT_NE(native, foreign) << c.what;
    uint32_t len;
    std::memcpy(&len, foreign.data(), 4);
    // The converter is given the length in this machine's order and is expected to leave the
    // command's first word alone, so the caller swaps that word for the bytes to match.
    len = __builtin_bswap32(len);
    std::memcpy(foreign.data(), &len, 4);
    vn_pmsg_cmd_cnv_t f = vn_pmsg_batch_command_converter(c.cw);
    ASSERT_NE(f, nullptr) << c.what;
    EXPECT_EQ(f(foreign.data(), len), 0) << c.what;
    EXPECT_EQ(native, foreign) << c.what;
  }
}

TEST(PmsgCommands, EveryAcceptedCodeHasAConverter) {
  for (uint32_t code = 0; code < CMD_VGF_ROWS; ++code) {
    const cmd_vgf_entry_t &r = cmd_vgf_funcs[code];
    // Rows with no versions are skipped, and the lookup uses the row's own code word, not its
    // index.
    if (r.versions) {
      EXPECT_NE(vn_pmsg_batch_command_converter(r.code_word), nullptr) << code;
    }
  }
  EXPECT_EQ(vn_pmsg_batch_command_converter(0x1), nullptr);
  EXPECT_EQ(vn_pmsg_batch_command_converter(0x3), nullptr);
}

TEST(PmsgCommands, CountsThatDoNotFitAreRefused) {
  // A name count beyond the command, an entry count beyond it, a target block outside it, and a
  // data-area array that claims more cells than the area holds.
  std::vector<std::vector<uint8_t>> bad;
  {
    CmdBuilder b(0x8800000a, 1, 64);
    b.other_order().word(56, 1000);
    bad.push_back(b.build());
  }
  {
    CmdBuilder b(0x8000001f, 1, 64);
    // Entries start at 56 and take 24 bytes each, so 1000 of them would end at 24056 in a command
    // of 64.
    b.other_order().word(52, 1000);
    bad.push_back(b.build());
  }
  {
    CmdBuilder b(0x0400003a, 1, 64);
    // The block starts inside the command but does not fit: its count would be at 60 + 16 = 76,
    // past the end at 64.
    b.other_order().word(12, CMD_F_TARGET_BLOCK).word(28, 60);
    bad.push_back(b.build());
  }
  {
    CmdBuilder b(0x8000001f, 1, 96);
    // The entry and its value block both fit, as offset 0 and length 16 match the data area. Only
    // the array's own count is wrong: 500 cells of eight bytes need 4000 bytes.
    b.other_order().word(52, 1).word(56 + 8, VN_UINT64_ARRAY).word(56 + 16, 0).word(56 + 20, 16);
    std::vector<uint8_t> arr(16, 0);
    uint32_t n = __builtin_bswap32(500);
    std::memcpy(arr.data(), &n, 4);
    b.data(arr);
    bad.push_back(b.build());
  }
  for (auto &cmd : bad) {
    uint32_t len;
    std::memcpy(&len, cmd.data(), 4);
    len = __builtin_bswap32(len);
    std::memcpy(cmd.data(), &len, 4);
    uint32_t cw;
    std::memcpy(&cw, cmd.data() + 4, 4);
    // The code word inside the command stays in the other order; only a swapped copy is used for
    // the lookup.
    EXPECT_EQ(vn_pmsg_batch_command_converter(__builtin_bswap32(cw))(cmd.data(), len), -1);
  }
}

// Commands whose own counts or offsets do not fit: from a client of the other order they reach
// validation through the message conversion and get the answers a client of this order gets
// (0x30038), in place of closing the session.
TEST(PmsgCommands, MalformedCommandsGetTheSameAnswerInBothOrders) {
  install_classes(standard_classes());
  using Fill = std::function<void(CmdBuilder &)>;
  struct Bad {
    const char *what;
    uint32_t cw;
    Fill fill;
  } bad[] = {
      {"name count beyond the command", 0x8800000a,
       [](CmdBuilder &b) { b.str(32, "IW.FileSystem").word(56, 1000); }},
      {"entry count beyond the command", 0x8000001f,
       [](CmdBuilder &b) { b.handle(32, C_FS, 7).word(52, 1000); }},
      {"target block outside the command", 0x0400003a,
       [](CmdBuilder &b) { b.str(32, "IW.Global").word(12, CMD_F_TARGET_BLOCK).word(28, 4000); }},
      {"value block outside the data area", 0x8000001f, [](CmdBuilder &b) {
         // The entry itself is well formed, but its value would span bytes 64 to 80 of a data area
         // that holds 16.
         b.handle(32, C_FS, 7).word(52, 1).str(56, "NodeNameList").word(64, VN_CHAR_PTR_ARRAY)
             .word(72, 64).word(76, 16);
         b.data(std::vector<uint8_t>(16, 0));
       }},
  };
  // Each run has its own session and a cleared recording, so the replies belong to this message
  // alone. The routing queue is emptied while the session still exists.
  auto answers = [](const std::vector<uint8_t> &msg) {
    Session s(22);
    reset_recording();
    EXPECT_EQ(vqp_process_client_cmds(&s.lc, to_heap(msg)), 0);
    std::vector<std::pair<uint32_t, std::string>> r;
    for (const auto &x : replies) r.push_back({x.error, x.text});
    drain_routing_queue(&s.lc);
    return r;
  };
  for (const Bad &c : bad) {
    CmdBuilder n(c.cw, 0x01020304, 96), f(c.cw, 0x01020304, 96);
    c.fill(n);
    f.other_order();
    c.fill(f);
    auto native = answers(make_message({n.build()}));
    ASSERT_EQ(native.size(), 1u) << c.what;
    EXPECT_EQ(native[0].first, VQP_E_MALFORMED) << c.what;
    auto msg = make_message({f.build()});
    // All of it in the other order, as that client writes it; then the receiver's conversion.
    ASSERT_EQ(vn_pmsg_convert_kvqcp_hdr_1(msg.data(), 1), 0);
    ASSERT_EQ(vn_pmsg_convert_kvqcp_hdr_1(msg.data(), 1), 0);
    // Must succeed even though a converter called directly returns -1 for counts like these;
    // otherwise the command would not reach validation and get its reply.
    ASSERT_EQ(vn_pmsg_convert_kvqcp_commands_1(msg.data()), 0) << c.what;
    EXPECT_EQ(answers(msg), native) << c.what;
  }
  clear_classes();
}

TEST(PmsgCommands, ValuesRoundTrip) {
  uint8_t cell[8];
  uint64_t v = 0x0102030405060708ull;
  std::memcpy(cell, &v, 8);
  // A scalar needs no data area, hence the null and 0. Swapping eight bytes is its own inverse, so
  // the order of the two directions does not matter here.
  EXPECT_EQ(vn_pmsg_convert_value_1(VN_UINT64, cell, nullptr, 0, 1), 0);
  EXPECT_EQ(vn_pmsg_convert_value_1(VN_UINT64, cell, nullptr, 0, 0), 0);
  EXPECT_EQ(std::memcmp(cell, &v, 8), 0);
  // Structured data: converting there and back restores it.
  auto sd = sd_value(false);
  auto orig = sd;
  uint8_t sdcell[8] = {};
  // The cell holds offset 8 and length 40 in an area of 48 bytes. The eight bytes in front make
  // the offset count: a converter that started at the area's beginning would not restore the data.
  uint32_t off = 8, blen = static_cast<uint32_t>(sd.size());
  std::vector<uint8_t> area(8, 0);
  area.insert(area.end(), sd.begin(), sd.end());
  std::memcpy(sdcell, &off, 4);
  std::memcpy(sdcell + 4, &blen, 4);
  EXPECT_EQ(vn_pmsg_convert_value_1(VN_SD_PTR, sdcell, area.data(), static_cast<uint32_t>(area.size()), 0), 0);
  // Shows that the first pass changed something; a converter that did nothing would pass the round
  // trip as well.
  EXPECT_NE(std::vector<uint8_t>(area.begin() + 8, area.end()), orig);
  EXPECT_EQ(vn_pmsg_convert_value_1(VN_SD_PTR, sdcell, area.data(), static_cast<uint32_t>(area.size()), 1), 0);
  EXPECT_EQ(std::vector<uint8_t>(area.begin() + 8, area.end()), orig);
  EXPECT_EQ(vn_pmsg_convert_value_1(99, cell, nullptr, 0, 1), -1);
}

// The same batch from a client of the other order gets the same replies.
TEST(PmsgCommands, SameRepliesInTheOtherOrder) {
  install_classes(standard_classes());
  std::vector<std::vector<uint8_t>> native, converted;
  for (const Case &c : cases()) {
    native.push_back(make(c, false));
    auto f = make(c, true);
    uint32_t len;
    std::memcpy(&len, f.data(), 4);
    len = __builtin_bswap32(len);
    std::memcpy(f.data(), &len, 4);
    vn_pmsg_batch_command_converter(c.cw)(f.data(), len);
    converted.push_back(f);
  }
  // Returns the replies together with the number of entries drained from the routing queue, so a
  // command routed in one order but not in the other shows up even when the replies agree.
  auto run = [](const std::vector<std::vector<uint8_t>> &cmds) {
    Session s(22);
    reset_recording();
    EXPECT_EQ(vqp_process_client_cmds(&s.lc, to_heap(make_message(cmds))), 0);
    std::vector<std::pair<uint32_t, std::string>> r;
    for (const auto &x : replies) r.push_back({x.error, x.text});
    size_t routed = drain_routing_queue(&s.lc).size();
    return std::make_pair(r, routed);
  };
  auto a = run(native), b = run(converted);
  EXPECT_EQ(a, b);
  // Two empty reply lists would also compare equal, so at least one reply is required.
  EXPECT_FALSE(a.first.empty());
  // The whole message from a client of the other order, through the message conversion.
  std::vector<std::vector<uint8_t>> foreign;
  for (const Case &c : cases()) foreign.push_back(make(c, true));
  auto msg = make_message(foreign);
  ASSERT_EQ(vn_pmsg_convert_kvqcp_hdr_1(msg.data(), static_cast<uint32_t>(foreign.size())), 0);
  // Now all of it is foreign; the receiver converts the header, then the commands.
  ASSERT_EQ(vn_pmsg_convert_kvqcp_hdr_1(msg.data(), static_cast<uint32_t>(foreign.size())), 0);
  ASSERT_EQ(vn_pmsg_convert_kvqcp_commands_1(msg.data()), 0);
  {
    Session s(22);
    reset_recording();
    EXPECT_EQ(vqp_process_client_cmds(&s.lc, to_heap(msg)), 0);
    std::vector<std::pair<uint32_t, std::string>> r;
    for (const auto &x : replies) r.push_back({x.error, x.text});
    EXPECT_EQ(r, a.first);
    EXPECT_EQ(drain_routing_queue(&s.lc).size(), a.second);
  }
  clear_classes();
}

}  // namespace
