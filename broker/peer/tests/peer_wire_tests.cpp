// The receive path's checks: headers, node numbers and state, assembly, the bulk report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvqd_peer_wire.h"
#include "vn/bytes.h"

namespace {

using namespace kvqd::peer;

// Builds peer packets byte by byte and checks what the receive path makes of them. Header cases go
// straight to check_header; the rest feed packets to a Receiver inside a Rig, which records
// dispatched messages and log lines and supplies a hand-set clock. The helpers start from a valid
// single-packet header, so a case changes just the fields it is about. Each case builds its own
// Rig, because counters, partial messages and the report interval carry over from one packet to
// the next.
PeerHdr hdr(uint8_t kind = kReject, uint32_t payload = 16) {
  PeerHdr h;
  h.kind = kind;
  h.seq = 5;
  h.incarnation = 77;
  h.pkt_no = 1;
  h.pkt_count = 1;
  h.payload_len = payload;
  return h;
}

// The body is zero-filled and sized independently of h.payload_len, so a case can make the
// declared and the delivered length disagree. With the 48-byte header, a body of 4024 gives 4072
// bytes, the longest packet accepted here.
std::vector<uint8_t> packet(const PeerHdr& h, size_t body) {
  std::vector<uint8_t> p = put_header(h);
  p.resize(p.size() + body, 0);
  return p;
}

TEST(PeerHeader, Checks) {
  struct Case {
    const char* name;
    std::vector<uint8_t> p;
    Bad want;
  };
  // f edits the header before it is serialized. List offsets count from the packet start: with
  // payload 16 the list may begin at 48 + 16 = 64, and one 24-byte entry ends at 88, exactly the
  // packet's end. A count of 2 would need 112 bytes, and offset 56 would cover the payload's last
  // 8.
  auto with = [](auto f, size_t body = 16) {
    PeerHdr h = hdr();
    f(h);
    return packet(h, body);
  };
  std::vector<Case> cases = {
      {"good", packet(hdr(), 16), Bad::none},
      {"47 bytes", std::vector<uint8_t>(47, 1), Bad::short_packet},
      {"4073 bytes", with([](PeerHdr& h) { h.payload_len = 4024; }, 4025), Bad::long_packet},
      {"kind 0", with([](PeerHdr& h) { h.kind = 0; }), Bad::kind},
      {"kind 11", with([](PeerHdr& h) { h.kind = 11; }), Bad::kind},
      {"sequence 0", with([](PeerHdr& h) { h.seq = 0; }), Bad::seq},
      {"count 0", with([](PeerHdr& h) { h.pkt_count = 0; }), Bad::numbering},
      {"number 0", with([](PeerHdr& h) { h.pkt_no = 0; }), Bad::numbering},
      {"number past count", with([](PeerHdr& h) { h.pkt_no = 3, h.pkt_count = 2; }), Bad::numbering},
      {"payload 4025", with([](PeerHdr& h) { h.payload_len = 4025; }, 4024), Bad::payload},
      {"payload past what came", with([](PeerHdr& h) { h.payload_len = 17; }), Bad::payload},
      {"payload 4024", with([](PeerHdr& h) { h.payload_len = 4024; }, 4024), Bad::none},
      {"list inside", with([](PeerHdr& h) { h.kind = kCommand, h.list_off = 64, h.list_count = 1; }, 16 + 24), Bad::none},
      {"list past what came", with([](PeerHdr& h) { h.kind = kCommand, h.list_off = 64, h.list_count = 2; }, 16 + 24), Bad::list},
      {"list over the payload", with([](PeerHdr& h) { h.kind = kCommand, h.list_off = 56, h.list_count = 1; }, 16 + 24), Bad::list},
      {"too many packets", with([](PeerHdr& h) { h.kind = kClassList, h.pkt_count = 65; }), Bad::too_big},
  };
  {
    std::vector<uint8_t> p = packet(hdr(), 16);
    p[0] = 2;
    cases.push_back({"format 2", p, Bad::format});
    for (uint8_t bits : {0, 3}) {
      // Rebuilt for each value, since the previous packet, with its format byte set to 2, would
      // fail for that reason first.
      p = packet(hdr(), 16);
      p[1] = bits;
      cases.push_back({"order bits 0 or 3", p, Bad::byte_order});
    }
  }
  for (auto& c : cases) {
    PeerHdr h;
    int cnv = 0;
    EXPECT_EQ(check_header(c.p, h, cnv), c.want) << c.name << ": " << bad_name(check_header(c.p, h, cnv));
  }
}

// The callbacks capture this, so a Rig must stay where it was built: a copy would still write to
// the original. r is declared last so that the members its callbacks use are initialized before
// it.
struct Rig {
  std::vector<std::string> logs;
  std::vector<std::pair<uint8_t, size_t>> got;  // kind, packets
  double now = 1000;
  bool reported = true;
  // Each view has size 4, so valid node numbers are 1 to 3. Only the first view follows
  // `reported`; the other two always answer true.
  Receiver r{NodeView{4, [this](uint32_t) { return reported; }}, NodeView{4, [](uint32_t) { return true; }},
             NodeView{4, [](uint32_t) { return true; }},
             [this](uint8_t kind, uint32_t, int, std::vector<std::vector<uint8_t>>& m, int) {
               got.push_back({kind, m.size()});
             },
             [this](const std::string& l) { logs.push_back(l); }, [this] { return now; }};
};

TEST(PeerReceive, Sources) {
  struct Case {
    const char* name;
    uint32_t token;
    bool reported;
    // Exactly one of the three is 1 in each case: a packet from an unreported node is dropped
    // under its own count, not as a bad one.
    size_t dispatched, bad, unreported;
  } cases[] = {
      {"SR node 1", 1, true, 1, 0, 0},
      {"DD node 3", 0x10000003, true, 1, 0, 0},
      {"node 0", 0, true, 0, 1, 0},
      {"past the table", 4, true, 0, 1, 0},
      {"MN past the table", 0x20000009, true, 0, 1, 0},
      {"not yet reported", 2, false, 0, 0, 1},
  };
  for (auto& c : cases) {
    Rig g;
    g.reported = c.reported;
    g.r.packet(c.token, packet(hdr(), 16));
    EXPECT_EQ(g.got.size(), c.dispatched) << c.name;
    EXPECT_EQ(g.r.bad_total(), c.bad) << c.name;
    EXPECT_EQ(g.r.dropped_unreported(), c.unreported) << c.name;
  }
}

TEST(PeerReceive, BulkReportOfBadPackets) {
  {
    Rig g;
    for (int k = 0; k < 600; ++k) {
      // 600 steps of 0.05 s make 30 s, the 0.5 minutes in the expected line. The single line must
      // carry the full count, so it comes with the 600th packet.
      g.now += 0.05;
      g.r.packet(1, std::vector<uint8_t>(10, 0));
    }
    ASSERT_EQ(g.logs.size(), 1u);
    EXPECT_EQ(g.logs[0].find("2610-217 Received 600 unrecognized messages in the last 0.5"), 0u) << g.logs[0];
    // The interval did not restart: 600 s after its start the next one reports.
    g.now = 1000 + 600;
    g.r.packet(1, std::vector<uint8_t>(10, 0));
    ASSERT_EQ(g.logs.size(), 2u);
    // The count restarted with the first line although the interval did not: 1 message, but 10.0
    // minutes measured from 1000.
    EXPECT_NE(g.logs[1].find("Received 1 unrecognized messages in the last 10.0"), std::string::npos) << g.logs[1];
  }
  {
    Rig g;
    // A single bad packet is enough for a line once the interval has run out.
    g.now += 11 * 60;
    g.r.packet(1, std::vector<uint8_t>(10, 0));
    ASSERT_EQ(g.logs.size(), 1u);
    EXPECT_NE(g.logs[0].find("Received 1 unrecognized messages in the last 11.0"), std::string::npos) << g.logs[0];
    g.now += 60;
    g.r.packet(1, std::vector<uint8_t>(10, 0));
    EXPECT_EQ(g.logs.size(), 1u) << "the interval restarted at the line";
  }
  {
    Rig g;
    g.r.packet(1, packet([] { PeerHdr h = hdr(); h.kind = 11; return h; }(), 16));
    EXPECT_EQ(g.r.bad_total(), 1u) << "kind 11 is a bad packet, not an internal error";
    EXPECT_TRUE(g.got.empty());
  }
}

TEST(PeerReceive, Assembly) {
  // The sequence defaults to 5, so the parts of a case belong together unless it changes the
  // sequence or incarnation.
  auto part = [](uint16_t no, uint16_t count, uint64_t inc, uint32_t seq = 5) {
    PeerHdr h = hdr(kCommand, 8);
    h.pkt_no = no;
    h.pkt_count = count;
    h.incarnation = inc;
    h.seq = seq;
    return packet(h, 8);
  };
  struct Step {
    uint32_t token;
    std::vector<uint8_t> p;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<size_t> messages;  // packets per message dispatched
  } cases[] = {
      {"two packets", {{1, part(1, 2, 7)}, {1, part(2, 2, 7)}}, {2}},
      {"second of another incarnation", {{1, part(1, 2, 7)}, {1, part(2, 2, 8)}}, {}},
      {"second of another sequence", {{1, part(1, 2, 7)}, {1, part(2, 2, 7, 6)}}, {}},
      {"a gap", {{1, part(1, 3, 7)}, {1, part(3, 3, 7)}}, {}},
      {"a new first packet restarts", {{1, part(1, 2, 7)}, {1, part(1, 1, 7, 9)}}, {1}},
      {"peers assemble apart", {{1, part(1, 2, 7)}, {2, part(1, 2, 7)}, {1, part(2, 2, 7)}, {2, part(2, 2, 7)}}, {2, 2}},
  };
  for (auto& c : cases) {
    Rig g;
    for (auto& s : c.steps) g.r.packet(s.token, s.p);
    std::vector<size_t> got;
    for (auto& m : g.got) got.push_back(m.second);
    EXPECT_EQ(got, c.messages) << c.name;
    // Parts that do not fit together are discarded without counting as bad packets, since each
    // header is valid by itself.
    EXPECT_EQ(g.r.bad_total(), 0u) << c.name;
  }
}

}  // namespace
