// The manager protocol, the framework's side: every fixture of both fixture files decodes and
// encodes back to the same bytes, the decoded fields are the ones the layouts name, malformed
// messages are refused with a reason, and the per-manager class file reads in both orders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vn/rm_wire.h"

using namespace vorn_rmf::wire;

namespace {

using Bytes = std::vector<uint8_t>;

std::map<std::string, Bytes> load(const std::string& file) {
  const char* src = getenv("VN_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ".") + "/tests/rm/fixtures/" + file);
  std::map<std::string, Bytes> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string name, hex;
    ls >> name >> hex;
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out[name] = b;
  }
  return out;
}

std::map<std::string, Bytes> all() {
  auto a = load("stream.txt");
  auto b = load("framework.txt");
  a.insert(b.begin(), b.end());
  return a;
}

uint8_t kind_of(const Bytes& b) { return b.size() >= 4 ? b[3] : 0; }
bool is_stream(const Bytes& b) { return b.size() >= 8 && b[4] == 1 && b[5] == 2 && b[6] == 2; }

// Decodes one message by its kind and origin and encodes it again.
std::string round_trip(const std::string& name, std::span<const uint8_t> m, Bytes& again, uint16_t* code) {
  std::string why;
  switch (m[3]) {
    case kCommand: {
      CommandMsg c;
      why = decode_command_msg(m, c);
      if (why.empty()) {
        again = encode_command_msg(c);
        for (const Command& x : c.commands) code[0] = x.code;
      }
      break;
    }
    case kResponse: {
      Response r;
      why = decode_response(m, r);
      if (why.empty()) again = encode_response(r), code[1] = r.code;
      break;
    }
    case kNotify:
      if (name.rfind("daemon.", 0) == 0) {
        DaemonNote n;
        why = decode_daemon_note(m, n);
        if (why.empty()) again = encode_daemon_note(n);
      } else {
        ManagerNote n;
        why = decode_manager_note(m, n);
        if (why.empty()) again = encode_manager_note(n);
      }
      break;
    default:
      why = "kind";
  }
  return why;
}

TEST(RmWireFixtures, EveryFixtureDecodesAndEncodesToTheSameBytes) {
  auto fx = all();
  ASSERT_GT(fx.size(), 60u);
  std::set<uint16_t> cmds, rsps;
  // Inputs the broker's tests keep to be refused; a manager never writes them.
  const std::set<std::string> refused = {"manager.2005.class32.string_unended"};
  for (const auto& [name, bytes] : fx) {
    SCOPED_TRACE(name);
    if (refused.count(name)) continue;
    if (is_stream(bytes)) {
      std::vector<MsgView> msgs;
      ASSERT_EQ(split_stream(bytes, msgs, 0xE), "");
      std::vector<Bytes> again;
      for (const MsgView& v : msgs) {
        Bytes b;
        uint16_t code[2] = {0, 0};
        ASSERT_EQ(round_trip(name, v.bytes, b, code), "");
        EXPECT_EQ(b, Bytes(v.bytes.begin(), v.bytes.end()));
        again.push_back(b);
      }
      EXPECT_EQ(build_stream(again), bytes);
      continue;
    }
    ASSERT_GE(bytes.size(), 20u);
    Bytes b;
    uint16_t code[2] = {0, 0};
    ASSERT_EQ(round_trip(name, bytes, b, code), "");
    EXPECT_EQ(b, bytes);
    if (kind_of(bytes) == kCommand) {
      CommandMsg c;
      decode_command_msg(bytes, c);
      for (const Command& x : c.commands) cmds.insert(x.code);
    }
    if (code[1]) rsps.insert(code[1]);
  }
  // Every code the framework reads or answers has its fixture.
  for (uint16_t c : {0x4001, 0x4002, 0x4003, 0x4006, 0x4007, 0x400B, 0x400C, 0x400D, 0x400E, 0x400F, 0x4011,
                     0x4013, 0x4014, 0x4015, 0x4016, 0x4017, 0x401E, 0x401F, 0x4020, 0x4021, 0x4023, 0x4024})
    EXPECT_TRUE(cmds.count(c)) << std::hex << c;
  for (uint16_t c : {0x4001, 0x4002, 0x4006, 0x400B, 0x400C, 0x400D, 0x400E, 0x400F, 0x4011, 0x4013, 0x4014,
                     0x4015, 0x4016, 0x4017, 0x401E, 0x401F, 0x4020, 0x4021, 0x4023, 0x4024})
    EXPECT_TRUE(rsps.count(c)) << std::hex << c;
  EXPECT_EQ(identification("VN.TestRM", 3, 4242), fx["manager.ident.VN.TestRM"]);
}

TEST(RmWireErrors, BlocksCarryTextsAndAtMostTheArgumentsTheBrokerTakes) {
  cu_error_t* e = nullptr;
  ASSERT_EQ(cu_pkg_error_1(&e, 0x18001, "ffdc-1", "vn_rmf.cat", 1, 14,
                           "%1$s %2$d %3$s %4$s %5$s %6$s %7$s %8$s %9$s %10$lld", "a", 2, "c", "d", "e",
                           "f", "g", "h", "i", 10LL), 0);
  Response r;
  r.code = 0x400F;
  r.cp_kind = kCpClass;
  r.error = error_info(e);
  Bytes m = encode_response(r);
  Response back;
  ASSERT_EQ(decode_response(m, back), "");
  ASSERT_TRUE(back.error.has_value());
  EXPECT_EQ(back.error->args.size(), 8u);
  EXPECT_EQ(back.error->ffdc.value_or(""), "ffdc-1");
  EXPECT_EQ(back.error->args[2].text, "c");
  EXPECT_EQ(back.error->args[1].w1, 2u);
  // Action results: an error block per failed result, each result's output where it was.
  Response a;
  a.code = 0x4011;
  a.cp_kind = kCpResource;
  a.area = Bytes(24, 7);
  for (uint32_t k = 0; k < 3; ++k) {
    RspItem it;
    it.index = 2;
    it.ref = k;
    if (k == 1) it.error = error_info(e);
    else it.out_off = 8 * k, it.out_len = 8;
    a.items.push_back(it);
  }
  Bytes am = encode_response(a);
  Response aback;
  ASSERT_EQ(decode_response(am, aback), "");
  ASSERT_EQ(aback.items.size(), 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(aback.items[k].index, 2u);
    EXPECT_EQ(aback.items[k].ref, k);
    EXPECT_EQ(aback.items[k].error.has_value(), k == 1);
    EXPECT_EQ(aback.items[k].out_off, k == 1 ? 0u : 8 * k);
    EXPECT_EQ(aback.items[k].out_len, k == 1 ? 0u : 8u);
  }
  EXPECT_EQ(aback.items[1].error->args[2].text, "c");
  EXPECT_EQ(aback.area, a.area);
  EXPECT_EQ(encode_response(aback), am);
  cu_rel_error_1(e);
}

TEST(RmWireFixtures, DecodedFieldsAreTheOnesTheLayoutsName) {
  auto fx = all();
  vn::pval::Arena arena;
  CommandMsg m;
  ASSERT_EQ(decode_command_msg(fx["daemon.400D.class32.define"], m), "");
  ASSERT_EQ(m.commands.size(), 1u);
  const Command& d = m.commands[0];
  ASSERT_EQ(d.values.size(), 2u);
  vn_value_t v;
  ASSERT_TRUE(d.value(d.values[0].type, d.values[0].cell, arena, v));
  EXPECT_STREQ(v.ptr_char, "toy1");
  ASSERT_TRUE(d.value(d.values[1].type, d.values[1].cell, arena, v));
  EXPECT_EQ(v.val_uint32, 7u);
  ASSERT_TRUE(d.value(d.opt_type, d.opt_cell, arena, v));
  EXPECT_EQ(v.ptr_sd, nullptr);  // no define options
  EXPECT_EQ(m.targets[0].kind, kCpClass);
  EXPECT_EQ(m.targets[0].class_id(), 32);

  ASSERT_EQ(decode_command_msg(fx["daemon.400E.class32.undefine"], m), "");
  ASSERT_TRUE(m.commands[0].value(m.commands[0].opt_type, m.commands[0].opt_cell, arena, v));
  ASSERT_NE(v.ptr_sd, nullptr);
  EXPECT_EQ(v.ptr_sd->elements[0].value.val_int32, 5);
  EXPECT_EQ(m.commands[0].handles.size(), 1u);

  ASSERT_EQ(decode_command_msg(fx["daemon.batch.4014.identity"], m), "");
  EXPECT_EQ(m.flags, kCmdBatch);
  EXPECT_EQ(std::string(m.identity.begin(), m.identity.end()), "IDENTITY-DATA-16");
  ASSERT_EQ(m.targets.size(), 2u);
  EXPECT_EQ(m.targets[1].index(), 5u);
  EXPECT_EQ(m.targets[1].class_id(), 32);
  EXPECT_EQ(m.targets[1].first, 1);
  EXPECT_FALSE(m.commands[0].has_area);

  // A client's group of two commands as the broker sends it: both commands in order, the copy of
  // the client's group as the locale block.
  ASSERT_EQ(decode_command_msg(fx["daemon.group.4014.4013.resource"], m), "");
  ASSERT_EQ(m.commands.size(), 2u);
  EXPECT_EQ(m.commands[0].code, 0x4014);
  EXPECT_EQ(m.commands[1].code, 0x4013);
  EXPECT_EQ(std::string(m.locale.begin(), m.locale.end()), "CLIENT-COMMAND-GROUP-24!");
  ASSERT_EQ(m.targets.size(), 1u);
  EXPECT_EQ(m.targets[0].index(), 4u);
  EXPECT_EQ(m.tracking, 9u);

  ASSERT_EQ(decode_command_msg(fx["daemon.4020.resource.start"], m), "");
  ASSERT_EQ(m.commands[0].monitor.size(), 2u);
  EXPECT_EQ(m.commands[0].monitor[0], std::make_pair(10, 0));  // {interval, id}
  ASSERT_EQ(decode_command_msg(fx["daemon.4023.class32.match"], m), "");
  EXPECT_EQ(m.commands[0].select, "Load > 5");
  EXPECT_EQ(m.commands[0].match_options, 3u);
  EXPECT_EQ(m.commands[0].match_id, (uint64_t(9) << 32) | 5);

  // D-12: started with a value is 0x1, started without one is 0x3.
  Response r;
  ASSERT_EQ(decode_response(fx["manager.4020.started"], r), "");
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.items[0].start_flags, kStarted);
  EXPECT_EQ(r.items[1].start_flags, kStartedNoValue);
  EXPECT_EQ(r.items[2].start_flags, 0);
  ASSERT_TRUE(r.items[2].error.has_value());
  EXPECT_EQ(r.items[2].error->id, 0x10015u);

  ASSERT_EQ(decode_response(fx["manager.4014.resource.two"], r), "");
  cu_error_t* e = error_record(*r.items[1].error);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_error_id, 0x18026);
  ASSERT_EQ(e->cu_arg_cnt, 1u);
  EXPECT_STREQ(e->cu_args[0].cu_arg_value.cu_arg_char_str, "Name");
  EXPECT_EQ(error_info(e), *r.items[1].error);
  cu_rel_error_1(e);

  DaemonNote n;
  ASSERT_EQ(decode_daemon_note(fx["daemon.1003.reason1.code301"], n), "");
  EXPECT_EQ(n.reason, 1u);
  EXPECT_EQ(n.error.id, 301u);
  ASSERT_EQ(decode_daemon_note(fx["daemon.1001.idle300"], n), "");
  EXPECT_EQ(n.idle_time, 300);
}

// Every way a message can lie about itself is refused with a reason.
TEST(RmWireMalformed, CommandsThatDoNotFitAreRefused) {
  auto fx = all();
  const Bytes good = fx["daemon.4001.class32.two"];
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  } cases[] = {
      {"message length", 0, (2u << 24) | 0xFFFF},
      {"locale length", 28, 0x10000},
      {"locale offset", 40, 60},
      {"target count", 16, 0x1000},
      {"identity offset", 32, 0x100000},
      {"commands offset", 56, 0xFFF0},
      {"command length", 64 + 8 + 16, 0x10000},
      {"command length not whole", 64 + 8 + 16, 13},
      {"handle count", 64 + 8 + 16 + 8, 3},
      {"handle count huge", 64 + 8 + 16 + 8, 0x7FFFFFFF},
      {"command count", 20, 9},
      {"targets inside the header", 48, 8},
      {"commands inside the header", 56, 16},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    vn::store_u32(b.data() + c.at, c.value, kOrder);
    CommandMsg m;
    EXPECT_NE(decode_command_msg(b, m), "") << c.what;
  }
  // A target that names a command past the message's commands.
  Bytes b = good;
  vn::store_u16(b.data() + 64 + 8 + 2, 1, kOrder);
  CommandMsg m;
  EXPECT_NE(decode_command_msg(b, m), "");
  // No commands, but their offset far past the message (it would be re-encoded as a huge one).
  b = good;
  vn::store_u32(b.data() + 20, 0, kOrder);
  vn::store_u16(b.data() + 64 + 8 + 2, 0, kOrder);
  vn::store_u32(b.data() + 56, 0x41414141, kOrder);
  EXPECT_NE(decode_command_msg(b, m), "");
  // Every truncation is refused, none is read past.
  for (size_t n = 0; n < good.size(); ++n) {
    Bytes t(good.begin(), good.begin() + n);
    EXPECT_NE(decode_command_msg(t, m), "") << n;
  }
}

// The broker's group layout: its table of command offsets must name the commands where they are,
// and the locale block may follow the table only.
TEST(RmWireMalformed, GroupsWhoseOffsetTableLiesAreRefused) {
  auto fx = all();
  const Bytes good = fx["daemon.group.4014.4013.resource"];
  CommandMsg m;
  ASSERT_EQ(decode_command_msg(good, m), "");
  const uint32_t second = vn::load_u32(good.data() + 64, kOrder);
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  } cases[] = {
      {"second command's offset", 64, second + 8},
      {"second command's offset past the message", 64, 0xFFFF},
      {"block between the table and its end", 40, 68},
      {"block after a table longer than the commands", 40, 80},
      {"block past the message", 40, 0x10000},
      {"one command with a table", 20, 1},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    vn::store_u32(b.data() + c.at, c.value, kOrder);
    EXPECT_NE(decode_command_msg(b, m), "") << c.what;
  }
  for (size_t n = 0; n < good.size(); ++n) {
    Bytes t(good.begin(), good.begin() + n);
    EXPECT_NE(decode_command_msg(t, m), "") << n;
  }
}

TEST(RmWireMalformed, ResponsesAndStreamsThatDoNotFitAreRefused) {
  auto fx = all();
  Bytes rsp = fx["manager.4013.resource.values"];
  Response r;
  for (auto [at, value] : std::vector<std::pair<size_t, uint32_t>>{
           {40, 0xFFFF}, {44, 0xFFFF}, {48, 1000}, {56 + 16, 0xFFF0}}) {
    Bytes b = rsp;
    vn::store_u32(b.data() + at, value, kOrder);
    EXPECT_NE(decode_response(b, r), "") << at;
  }
  Bytes s = fx["daemon.stream.1001.1003"];
  std::vector<MsgView> v;
  EXPECT_EQ(split_stream(s, v), "");
  EXPECT_EQ(v.size(), 2u);
  Bytes bad = s;
  vn::store_u32(bad.data() + 8, 1000, kOrder);  // message count
  EXPECT_NE(split_stream(bad, v), "");
  bad = s;
  vn::store_u32(bad.data() + 24, uint32_t(s.size()) - 2, kOrder);  // second message's offset
  EXPECT_NE(split_stream(bad, v), "");
  EXPECT_NE(split_stream(s, v, 1u << kCommand), "");  // notifications not allowed here
}

// A length word holds 24 bits: a message that would need more is not encoded at all (its word
// would otherwise say a shorter length and the broker would read the rest as the next message).
TEST(RmWireLimits, MessagesLongerThanTheLengthWordAreNotEncoded) {
  for (size_t area : {size_t(kMaxMsgLen) - 4096, size_t(kMaxMsgLen) + 1, size_t(20) << 20}) {
    Response r;
    r.code = 0x4011;
    r.items.resize(1);
    r.area.assign(area, 0x5a);
    std::vector<uint8_t> m = encode_response(r);
    ManagerNote n;
    n.code = 0x2005;
    n.cp_kind = kCpResource;
    n.values.resize(1);
    n.area.assign(area, 0x5a);
    std::vector<uint8_t> note = encode_manager_note(n);
    if (area + 4096 <= kMaxMsgLen) {
      ASSERT_FALSE(m.empty());
      EXPECT_EQ(vn::load_u32(m.data(), kOrder) & kMaxMsgLen, m.size());
      Response back;
      EXPECT_EQ(decode_response(m, back), "");
      EXPECT_FALSE(note.empty());
    } else {
      EXPECT_TRUE(m.empty()) << area;
      EXPECT_TRUE(note.empty()) << area;
    }
  }
}

// An action answer in two pieces (head, then the area sent from where it lies) is, joined, the
// whole encoder's message: every padding of the area, no area, no results, the flags and header
// words, and the frame limit on both sides of it; a stream of such messages splits into them.
TEST(RmWireActions, TwoPieceAnswersAreTheWholeEncodersBytes) {
  struct Case {
    size_t results, area;
    bool none;
  };
  std::vector<Case> cases;
  for (size_t a = 0; a <= 9; ++a) cases.push_back({3, a, false});
  cases.push_back({0, 0, false});
  cases.push_back({0, 13, false});
  cases.push_back({2, 0, true});
  cases.push_back({1, 4096 + 5, false});
  // The longest message that frames (its length a multiple of 8), and one byte of area more.
  const size_t fit = (kMaxMsgLen & ~size_t(7)) - 56 - 32 * 2;
  cases.push_back({2, fit, false});
  cases.push_back({2, fit + 1, false});
  std::vector<Bytes> whole;
  std::vector<OutMsg> pieces;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.results << " results, area " << c.area << (c.none ? " none" : ""));
    Response r;
    r.code = 0x4011;
    r.flags = c.area % 2 ? 0 : kRspLast;
    r.tracking = 77;
    r.target = 3;
    r.cp_kind = kCpResource;
    r.id0 = 0x01020304;
    r.id1 = 0xa0b0c0d0;
    r.node = 0x1122334455667788ull;
    r.area_none = c.none;
    Bytes area(c.area);
    for (size_t k = 0; k < area.size(); ++k) area[k] = uint8_t(k * 7 + 1);
    std::vector<ActionEntry> entries;
    for (uint32_t k = 0; k < c.results; ++k) {
      entries.push_back({5 + k, k, uint32_t(8 * k), uint32_t(c.area / 4)});
      RspItem it;
      it.index = 5 + k;
      it.ref = k;
      it.out_off = 8 * k;
      it.out_len = uint32_t(c.area / 4);
      r.items.push_back(it);
    }
    r.area = area;
    Bytes want = encode_response(r);
    OutMsg m = encode_action(r, entries, std::move(area));
    ASSERT_EQ(m.empty(), want.empty());
    if (want.empty()) {
      EXPECT_GT(c.area, fit);
      continue;
    }
    EXPECT_LE(c.area, fit);
    EXPECT_EQ(m.head.size(), 56 + 32 * c.results);
    Bytes joined = m.head;
    joined.insert(joined.end(), m.tail.begin(), m.tail.end());
    ASSERT_EQ(joined.size(), want.size());
    EXPECT_TRUE(joined == want);
    if (want.size() < (1u << 20)) {
      whole.push_back(want);
      pieces.push_back(std::move(m));
    }
  }
  // The head of a stream of two-piece messages, then their pieces, is the stream of the messages.
  std::vector<uint32_t> lens;
  Bytes stream;
  for (const OutMsg& m : pieces) lens.push_back(uint32_t(m.size()));
  stream = stream_head_lens(lens);
  for (const OutMsg& m : pieces) {
    stream.insert(stream.end(), m.head.begin(), m.head.end());
    stream.insert(stream.end(), m.tail.begin(), m.tail.end());
  }
  EXPECT_TRUE(stream == build_stream(whole));
  std::vector<MsgView> views;
  ASSERT_EQ(split_stream(stream, views, 1u << kResponse), "");
  ASSERT_EQ(views.size(), whole.size());
  for (size_t k = 0; k < views.size(); ++k) EXPECT_TRUE(Bytes(views[k].bytes.begin(), views[k].bytes.end()) == whole[k]);
}

// Answers encoded one behind the other into one buffer (a gathered stream's messages) are each
// the message encode_response makes alone: their offsets (data area, error blocks and texts) are
// their own, not the buffer's. One too long to frame leaves the buffer as it was; the buffer
// behind a stream head splits into the messages.
TEST(RmWireStreams, AnswersEncodedBehindOthersAreTheirOwnMessages) {
  cu_error_t* e = nullptr;
  ASSERT_EQ(cu_pkg_error_1(&e, 0x18001, "ffdc-7", "vn_rmf.cat", 1, 14, "%1$s %2$d", "text arg", 2), 0);
  const ErrorInfo err = error_info(e);
  cu_rel_error_1(e);
  std::vector<Response> rs;
  for (const auto& [name, bytes] : all()) {
    Response r;
    if (!is_stream(bytes) && kind_of(bytes) == kResponse && decode_response(bytes, r) == "") rs.push_back(r);
  }
  ASSERT_GT(rs.size(), 15u);
  // A get answer with values, an area of odd length and errors between them; one with no area.
  Response g;
  g.code = 0x4013;
  g.cp_kind = kCpResource;
  g.area = Bytes(13, 0x33);
  for (uint32_t k = 0; k < 4; ++k) {
    RspItem it;
    it.index = k;
    it.type = k % 2 ? VN_CHAR_PTR : VN_UINT32;
    if (k == 2) it.error = err;
    rs.push_back(g);
    g.items.push_back(it);
  }
  rs.push_back(g);
  g.area.clear();
  g.area_none = true;
  rs.push_back(g);
  Response whole;
  whole.code = 0x400F;
  whole.error = err;
  rs.push_back(whole);
  Response tooLong = g;
  tooLong.area_none = false;
  tooLong.area.assign(kMaxMsgLen, 1);

  vn::Writer w(kOrder);
  std::vector<Bytes> want;
  std::vector<uint32_t> lens;
  for (size_t k = 0; k < rs.size(); ++k) {
    SCOPED_TRACE(k);
    if (k == 3) {
      const Bytes before = w.data();
      EXPECT_FALSE(encode_response_to(w, tooLong));
      EXPECT_TRUE(w.data() == before);
    }
    const size_t at = w.size();
    ASSERT_TRUE(encode_response_to(w, rs[k]));
    want.push_back(encode_response(rs[k]));
    ASSERT_EQ(w.size() - at, want.back().size());
    EXPECT_TRUE(Bytes(w.data().begin() + ptrdiff_t(at), w.data().end()) == want.back());
    lens.push_back(uint32_t(want.back().size()));
  }
  Bytes stream = stream_head_lens(lens);
  stream.insert(stream.end(), w.data().begin(), w.data().end());
  EXPECT_TRUE(stream == build_stream(want));
  std::vector<MsgView> views;
  ASSERT_EQ(split_stream(stream, views, 1u << kResponse), "");
  ASSERT_EQ(views.size(), rs.size());
  Response back;
  EXPECT_EQ(decode_response(views.back().bytes, back), "");
  ASSERT_TRUE(back.error.has_value());
  EXPECT_EQ(back.error->ffdc.value_or(""), "ffdc-7");
  EXPECT_EQ(back.error->args.at(0).text, "text arg");
}

TEST(RmCdb, ReadsInBothOrdersAndRefusesDamage) {
  Cdb c;
  c.timestamp = (uint64_t(1700000000) << 32) | 5;
  c.max_class_id = 33;
  c.rm_key = 7;
  c.classes = {{32, "ZRQ.RMToy", 0x1234, 900, 0}, {33, "ZRQ.RMToy3", 0x99, 40, 1}};
  Bytes f = build_cdb(c);
  Cdb back;
  ASSERT_EQ(parse_cdb(f, back), "");
  ASSERT_EQ(back.classes.size(), 2u);
  EXPECT_EQ(back.classes[1].name, "ZRQ.RMToy3");
  EXPECT_EQ(back.classes[1].flags, 1);
  EXPECT_EQ(back.classes[0].checksum, 0x1234u);
  EXPECT_EQ(back.rm_key, 7);

  // The other order: every word and half-word swapped, the names as they are.
  Bytes o = f;
  auto sw32 = [&](size_t at) { vn::store_u32(o.data() + at, vn::bswap32(vn::load_u32(o.data() + at, kOrder)), kOrder); };
  auto sw16 = [&](size_t at) { vn::store_u16(o.data() + at, vn::bswap16(vn::load_u16(o.data() + at, kOrder)), kOrder); };
  for (size_t at : {0, 4, 8, 16, 20, 24, 32}) sw32(at);
  for (size_t at : {28, 40, 42}) sw16(at);
  for (size_t e = 48; e < 48 + 64; e += 32) {
    for (size_t at : {0, 4, 16}) sw16(e + at);
    for (size_t at : {8, 12, 24}) sw32(e + at);
  }
  // The writer's checksum: its own words, read in its order.
  vn::Reader br(o, vn::Order::big);
  uint32_t sum = 0, w = 0;
  br.peek_at(0, sum);
  for (size_t at = 8; at < o.size(); at += 4) br.peek_at(at, w), sum ^= w;
  vn::store_u32(o.data() + 4, sum, vn::Order::big);
  Cdb other;
  ASSERT_EQ(parse_cdb(o, other), "");
  EXPECT_EQ(other.classes[0].name, "ZRQ.RMToy");
  EXPECT_EQ(other.classes[0].id, 32);

  struct Damage {
    size_t at;
    uint32_t value;
  } damages[] = {{0, 1}, {4, 0}, {8, 0x12345678}, {24, 3}, {48 + 24, 500}, {48 + 4, 0x7F}};
  for (const Damage& d : damages) {
    Bytes b = f;
    if (d.at == 48 + 4) vn::store_u16(b.data() + d.at, uint16_t(d.value), kOrder);
    else vn::store_u32(b.data() + d.at, d.value, kOrder);
    Cdb x;
    EXPECT_NE(parse_cdb(b, x), "") << d.at;
  }
}

}  // namespace
