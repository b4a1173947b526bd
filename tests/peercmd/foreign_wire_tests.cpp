// The foreign-order peer's encoder against the independent byte fixtures of the peer packets
// (broker/peer/tests/peer_fixtures.py, both orders): the same fields give the same bytes, and a
// command converted into the other order equals the other order's fixture. Its get-attributes
// records are read back by the client library's decoder in their own order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foreign_wire.h"
#include "vn/pmsg.h"
#include "vn/vq_wire.h"
#include "vn_e2e.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vn::Order;

std::vector<uint8_t> unhex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// kind -> {big-endian packet, little-endian packet}
const std::map<int, std::pair<Bytes, Bytes>>& fixtures() {
  static std::map<int, std::pair<Bytes, Bytes>> f = [] {
    std::map<int, std::pair<Bytes, Bytes>> m;
    vn_e2e::Cmd c = vn_e2e::sh("python3 " + vn_e2e::source("broker/peer/tests/peer_fixtures.py"));
    std::istringstream in(c.out);
    int kind;
    std::string be, le;
    while (in >> kind >> be >> le) m[kind] = {unhex(be), unhex(le)};
    return m;
  }();
  return f;
}

Bytes slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n)); }

fwire::Head fixture_head(uint8_t kind) {
  fwire::Head h;
  h.kind = kind;
  h.seq = 0x11223344;
  h.incarnation = 0x0102030405060708ull;
  h.index = 0xabcd;
  return h;
}

TEST(ForeignWire, HeadersCommandHeadsHandlesTrailersAndRejectsMatchTheFixturesInBothOrders) {
  ASSERT_EQ(fixtures().size(), 10u) << "peer_fixtures.py did not run";
  for (Order o : {Order::big, Order::little}) {
    SCOPED_TRACE(o == Order::big ? "big-endian" : "little-endian");
    auto pick = [&](int k) { return o == Order::big ? fixtures().at(k).first : fixtures().at(k).second; };
    // kind 1: header with a handle list behind the payload, the command header, one entry
    const Bytes k1 = pick(1);
    fwire::Head h = fixture_head(1);
    h.payload = 336;
    h.list_offset = 48 + 336;
    h.list_count = 1;
    h.node_flag = 1;
    vn::Writer w(o);
    fwire::put_head(w, h);
    fwire::CmdHead c{0x0123, 0x0c04, 4, 0x13, 1, 40, 48, 8, 208};
    fwire::put_cmd_head(w, c);
    EXPECT_EQ(w.data(), slice(k1, 0, 80));
    vn::Writer e(o);
    fwire::Handle hd{0x0109, 0x0209, {0x03000090, 0x03000091, 0x03000092, 0x03000093}};
    fwire::put_rh_entry(e, hd, 0x21, 0x22);
    EXPECT_EQ(e.data(), slice(k1, 48 + 336, 24));
    fwire::Head back;
    Order seen;
    ASSERT_TRUE(fwire::get_head(k1.data(), k1.size(), back, seen));
    EXPECT_EQ(seen, o);
    EXPECT_EQ(back.list_offset, 384);
    vn::Reader r(k1.data() + 48, k1.size() - 48, o);
    fwire::CmdHead cb;
    ASSERT_TRUE(fwire::get_cmd_head(r, cb));
    EXPECT_EQ(cb.data_len, 208u);
    // kind 2: one record packed behind its head; the trailer
    const Bytes k2 = pick(2);
    const Bytes rec = slice(k2, 56, k2.size() - 56);
    auto packets = fwire::pack_responses(o, fixture_head(2), {rec});
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], k2);
    vn::Writer t(o);
    fwire::put_trailer(t, {0xabcd, 0x11223344, 3, 1, 0x0a0b0c0d0e0f1011ull});
    EXPECT_EQ(t.data(), slice(k2, k2.size() - 24, 24));
    // kind 4: the reject
    const Bytes k4 = pick(4);
    vn::Writer j(o);
    fwire::Head h4 = fixture_head(4);
    h4.payload = 16;
    fwire::put_head(j, h4);
    fwire::put_reject(j, {1, 0xabcd, 0x11223344, 0x0123, 4});
    EXPECT_EQ(j.data(), k4);
  }
}

TEST(ForeignWire, ACommandConvertedIntoTheOtherOrderEqualsThatOrdersFixture) {
  for (Order from : {Order::big, Order::little}) {
    SCOPED_TRACE(from == Order::big ? "from big-endian" : "from little-endian");
    const auto& f = fixtures().at(1);
    const Bytes& src = from == Order::big ? f.first : f.second;
    const Bytes& dst = from == Order::big ? f.second : f.first;
    Bytes p = slice(src, 48, 336);
    ASSERT_TRUE(fwire::convert_command(p, from));
    // The fixture leaves the client codes as sent (its receiver converts them while it reads
    // them); they are the only other difference.
    const size_t codes = 32 + 40 + 48;
    EXPECT_EQ(p[codes], src[48 + codes + 1]);
    std::swap(p[codes], p[codes + 1]);
    EXPECT_EQ(p, slice(dst, 48, 336));
  }
}

TEST(ForeignWire, ACommandOfAnotherGenusOrCodeIsNotConverted) {
  Bytes p = slice(fixtures().at(1).second, 48, 336);
  Bytes q = p;
  q[4] = 2;  // genus 2
  EXPECT_FALSE(fwire::convert_command(q, Order::little));
  q = p;
  q.resize(100);  // cut inside the command data
  EXPECT_FALSE(fwire::convert_command(q, Order::little));
}

// Its own get-attributes: the header's lengths place every part, the locale block reads back,
// the manager group holds one 0x4013, and converting it swaps it into the other order's bytes
// (so every field a receiver converts was written in the command's order).
TEST(ForeignWire, ItsOwnGetAttributesFollowsTheFormatInBothOrders) {
  const fwire::GetAttrs g{0x0123, 0x2408, 0x000e, 22, {6, 9, 11}};
  for (Order o : {Order::big, Order::little}) {
    SCOPED_TRACE(o == Order::big ? "big-endian" : "little-endian");
    const Bytes p = fwire::get_attrs_command(o, g);
    vn::Reader r(p.data(), p.size(), o);
    fwire::CmdHead c;
    ASSERT_TRUE(fwire::get_cmd_head(r, c));
    EXPECT_EQ(c.class_id, 0x0123);
    EXPECT_EQ(c.genus, 4);
    EXPECT_EQ(c.cred_len, 0u);
    EXPECT_EQ(c.code_len, 8u);
    EXPECT_EQ(c.locale_len % 8, 0u);
    EXPECT_GE(c.locale_len, 36u);
    EXPECT_EQ(c.data_len % 8, 0u);
    ASSERT_EQ(p.size(), 32 + c.locale_len + c.code_len + c.data_len);
    // the block as this machine's library reads it, after a receiver of this order converted it
    Bytes loc = slice(p, 32, c.locale_len);
    if (o != vn::host_order())
      for (size_t off : {0, 8, 12, 16, 20, 24, 28, 32}) std::reverse(loc.begin() + off, loc.begin() + off + 4);
    EXPECT_EQ(loc, fwire::locale_block(vn::host_order(), "C"));
    char* name = nullptr;
    ASSERT_EQ(vn_pmsg_get_locale_1(loc.data(), static_cast<uint32_t>(loc.size()), 5, &name), 0);
    EXPECT_STREQ(name, "C");
    std::free(name);
    uint16_t code = 0;
    ASSERT_TRUE(r.peek_at(32 + c.locale_len, code));
    EXPECT_EQ(code, 0x000e);
    const size_t d = 32 + c.locale_len + c.code_len;
    uint32_t w0 = 0, n = 0, l = 0, loc_at = 0, cmd_at = 0, len = 0, count = 0, id = 0;
    uint16_t rm_code = 0;
    ASSERT_TRUE(r.peek_at(d, w0) && r.peek_at(d + 20, n) && r.peek_at(d + 28, l) && r.peek_at(d + 40, loc_at) &&
                r.peek_at(d + 56, cmd_at));
    EXPECT_EQ(w0, c.data_len + 0x02000000u);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(loc_at, 64u);
    EXPECT_EQ(l, c.locale_len);
    EXPECT_EQ(slice(p, d + 64, l), slice(p, 32, c.locale_len)) << "the group carries the same block";
    ASSERT_TRUE(r.peek_at(d + cmd_at, len) && r.peek_at(d + cmd_at + 4, rm_code) && r.peek_at(d + cmd_at + 8, count) &&
                r.peek_at(d + cmd_at + 12 + 8, id));
    EXPECT_EQ(cmd_at + len, c.data_len);
    EXPECT_EQ(rm_code, 0x4013);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(id, 11u);
    Bytes q = p;
    ASSERT_TRUE(fwire::convert_command(q, o));
    EXPECT_EQ(q, fwire::get_attrs_command(o == Order::big ? Order::little : Order::big, g));
  }
}

// A get-attributes record in either order as the client library reads it once the broker has
// cut its trailer off: the double, and the structured value with its array.
TEST(ForeignWire, GetAttributesRecordsReadBackThroughTheClientDecoder) {
  for (Order o : {Order::big, Order::little}) {
    SCOPED_TRACE(o == Order::big ? "big-endian" : "little-endian");
    std::string n6, n9;
    const fwire::Value f64 = fwire::far_value(6, n6), sd = fwire::far_value(9, n9);
    fwire::Handle h{0x4020, 0, {0x76726967, 3, 0, 100}};
    Bytes rec = fwire::attr_record(o, 0x12, 1, true, h, "VN.TestTypes", {{"F64", 6, f64}, {"Info", 9, sd}},
                                   {7, 8, 0, 1, 0});
    ASSERT_EQ(rec.size() % 8, 0u);
    uint32_t trailer = 0;
    ASSERT_TRUE(vn::Reader(rec.data(), rec.size(), o).peek_at(52, trailer));
    ASSERT_EQ(trailer + 24, rec.size());
    vn::Reader tr(rec.data() + trailer, 24, o);
    fwire::Trailer t;
    ASSERT_TRUE(fwire::get_trailer(tr, t));
    EXPECT_EQ(t.index, 7u);
    EXPECT_EQ(t.flags, 1);
    // what the broker forwards: the record without its trailer, length = trailer offset
    rec.resize(trailer);
    vn::Writer len(o);
    len.u32(trailer).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(fwire::kNone);
    std::memcpy(rec.data(), len.data().data(), 4);
    std::memcpy(rec.data() + 52, len.data().data() + 52, 4);
    vq::wire::RspBlock b(sizeof(vq_query_rsp_t), 1);
    vq_query_rsp_t r{};
    ASSERT_TRUE(vq::wire::decode_query(rec.data(), rec.size(), o, b, r)) << (r.vq_error.vq_error_msg ? r.vq_error.vq_error_msg : "");
    ASSERT_EQ(r.vq_attr_count, 2u);
    EXPECT_STREQ(r.vq_attrs[0].vq_at_name, "F64");
    EXPECT_EQ(r.vq_attrs[0].vq_at_value.val_float64, 1.5);
    EXPECT_STREQ(r.vq_attrs[1].vq_at_name, "Info");
    const vn_structured_data_t* s = r.vq_attrs[1].vq_at_value.ptr_sd;
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->element_count, 3u);
    EXPECT_EQ(s->elements[0].value.val_int32, 3);
    EXPECT_STREQ(s->elements[1].value.ptr_char, "far");
    const vn_array_t* a = s->elements[2].value.ptr_array;
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->element_count, 3u);
    EXPECT_EQ(a->elements[2].val_uint64, 30u);
  }
}

}  // namespace
