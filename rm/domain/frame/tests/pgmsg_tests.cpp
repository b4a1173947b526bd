// The provider group's messages against one table of byte fixtures (fixtures/pgmsg_fixtures.txt,
// which pgmsg_encoder.py makes independently in both byte orders): each fixture reads back as
// its line says, and the writers make the local-order fixtures' bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vn/bytes.h"
#include "vn/domainrm_core.h"
#include "vn/drm_pgmsg.h"
#include "vn_fixture_lines.h"

using namespace domainrm;

namespace {

using Bytes = std::vector<uint8_t>;
using Fixture = vn_test::FixtureLine;

// The file is read once, on first use, and the map lives to the end of the run. The references
// that fx, bytesOf, local and foreign hand out therefore stay valid in every test.
const std::map<std::string, Fixture>& fixtures() {
  static const std::map<std::string, Fixture> all = vn_test::readFixtureLines(DRM_PGMSG_FIXTURES);
  return all;
}
// An unknown name records a failure but does not stop the test. The caller gets a static empty
// fixture, so the returned reference is valid in that case too.
const Fixture& fx(const std::string& name) {
  auto it = fixtures().find(name);
  if (it == fixtures().end()) ADD_FAILURE() << "no fixture " << name;
  static const Fixture none;
  return it == fixtures().end() ? none : it->second;
}
const Bytes& bytesOf(const std::string& name) { return fx(name).bytes; }
// The fixture of this machine's order: "<stem>_le" or "<stem>_be".
const Bytes& local(const std::string& stem) { return bytesOf(stem + (getLocalEndian() ? "_le" : "_be")); }
// The order this machine does not use, so that a conversion has real work to do on either kind of
// host.
const Bytes& foreign(const std::string& stem) { return bytesOf(stem + (getLocalEndian() ? "_be" : "_le")); }

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// A view without ownership: the vector must outlive it. A temporary such as text("...") may be
// passed only within the one full expression.
std::span<const uint8_t> span(const Bytes& b) { return {b.data(), b.size()}; }

// The bytes at positions 16 to 1999 of the seg_next message, 1984 in all. Neighbouring bytes
// differ by 7 modulo 256 (0, 7, 14, and byte 37 is 259 & 0xFF = 3), so data shifted by one
// position does not compare equal.
Bytes nextData() {
  Bytes d(1984);
  for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t((i * 7) & 0xFF);
  return d;
}

TEST(PGMsgFixtures, EncoderAndTestsShareTheFile) {
  // A lower bound, so that a file that is missing or cut off fails here and not only as unknown
  // names in the other tests.
  EXPECT_GE(fixtures().size(), 40u) << DRM_PGMSG_FIXTURES;
  // Only seg_hdr_short may have no bytes. On another line an empty list would let a refusal test
  // pass for the wrong reason.
  for (const auto& [name, f] : fixtures()) EXPECT_FALSE(f.bytes.empty() && name != "seg_hdr_short") << name;
}

// ---- Segments ---------------------------------------------------------------------------

TEST(PGMsgSegments, FixturesReadAsTheirLinesSay) {
  // What one readable segment must give. sender is the byte order the message was written in, 1
  // for little-endian and 0 for big-endian, whatever this machine uses.
  struct Ok {
    const char* name;
    int32_t request, totalLen, startPos, endPos;
    uint8_t sender;
    bool force;
    size_t dataAt;  // where the segment's bytes start in the fixture
  };
  // endPos is inclusive, so a segment holds endPos - startPos + 1 bytes: 9 - 0 + 1 = 10 for
  // seg_first, 1999 - 16 + 1 = 1984 for seg_next. The empty payload is written as 0 to -1, which
  // gives 0.
  const Ok oks[] = {
      {"seg_first_le", 3, 10, 0, 9, 1, false, 20}, {"seg_first_be", 3, 10, 0, 9, 0, false, 20},
      {"seg_force_be", 2, 3, 0, 2, 0, true, 20},   {"seg_empty_le", 0, 0, 0, -1, 1, false, 20},
      {"seg_next_be", 2, 2000, 16, 1999, 0, false, 20}, {"seg_next_le", 2, 2000, 16, 1999, 1, false, 20},
  };
  for (const Ok& c : oks) {
    const Bytes& b = bytesOf(c.name);
    EXPECT_EQ(fx(c.name).expect, "ok");
    GroupMsgSegment s;
    // Starts as a fault, so the check for None below proves that the reader sets it on success as
    // well.
    PGMsgFault f = PGMsgFault::Gap;
    ASSERT_TRUE(readGroupMsgSegment(b.data(), b.size(), s, &f)) << c.name << " " << pgMsgFaultText(f);
    EXPECT_EQ(f, PGMsgFault::None);
    EXPECT_EQ(s.hdr.request, c.request) << c.name;
    EXPECT_EQ(s.hdr.totalLen, c.totalLen) << c.name;
    EXPECT_EQ(s.hdr.startPos, c.startPos) << c.name;
    EXPECT_EQ(s.hdr.endPos, c.endPos) << c.name;
    // The header fields are already in local order here, so senderEndian is the place where the
    // order of the sender is still to be found.
    EXPECT_EQ(s.senderEndian, c.sender) << c.name;
    EXPECT_EQ(s.force(), c.force) << c.name;
    // Converted: bit 0 names this machine now.
    EXPECT_EQ(s.hdr.flag[0] & kGroupMsgLittleEndian, getLocalEndian()) << c.name;
    // Fatal on a mismatch, because the comparison after it runs over s.data and takes as many
    // bytes from the fixture.
    ASSERT_EQ(s.data.size(), size_t(c.endPos - c.startPos + 1)) << c.name;
    EXPECT_TRUE(std::equal(s.data.begin(), s.data.end(), b.begin() + long(c.dataAt))) << c.name;
  }
  // A message the reader must turn down, with the exact reason. The reason matters because several
  // of these headers break a limit on one field while the others are plausible.
  struct Refused {
    const char* name;
    PGMsgFault fault;
  };
  const Refused refused[] = {
      {"seg_total_negative_le", PGMsgFault::TotalLenNegative}, {"seg_total_2gib_be", PGMsgFault::TotalLenTooLarge},
      {"seg_total_cap_plus1_le", PGMsgFault::TotalLenTooLarge}, {"seg_data_short_le", PGMsgFault::Short},
      {"seg_end_past_total_be", PGMsgFault::SegmentRange},      {"seg_start_negative_le", PGMsgFault::SegmentRange},
      {"seg_hdr_short", PGMsgFault::Short},                     {"gsl_err55_le", PGMsgFault::NotGroupMsg},
  };
  for (const Refused& c : refused) {
    const Bytes& b = bytesOf(c.name);
    GroupMsgSegment s;
    // Starts as None, the opposite of the loop above: a refusal that forgets to give its reason
    // fails the comparison.
    PGMsgFault f = PGMsgFault::None;
    EXPECT_FALSE(readGroupMsgSegment(b.data(), b.size(), s, &f)) << c.name;
    EXPECT_EQ(f, c.fault) << c.name << ": " << pgMsgFaultText(f);
  }
  // A null buffer is refused even with a plausible length, and the fault pointer may be null when
  // the caller does not want the reason.
  GroupMsgSegment s;
  EXPECT_FALSE(readGroupMsgSegment(nullptr, 20, s, nullptr));
}

TEST(PGMsgSegments, WritersMakeTheFixtureBytes) {
  std::vector<uint8_t> out;
  const Bytes digits = text("0123456789");
  // The capacity of 100 is above the 10 bytes of payload, so this first segment is also the last
  // one and ends at position 9.
  ASSERT_TRUE(buildFirstSegment(3, span(digits), 0, 100, out));
  EXPECT_EQ(out, local("seg_first"));
  // An empty payload still makes a message, a header alone with endPos -1, because the receivers
  // have to see the request.
  ASSERT_TRUE(buildFirstSegment(0, {}, 0, 100, out));
  EXPECT_EQ(out, local("seg_empty"));
  // Both orders of a header, the force bit kept.
  for (const char* name : {"seg_first_be", "seg_first_le", "seg_force_be"}) {
    // Reading converts the header to local order, and writing it with the order of the sender must
    // undo that. One of the two orders is foreign on any machine, so both paths of the writer run.
    const Bytes& b = bytesOf(name);
    GroupMsgSegment s;
    ASSERT_TRUE(readGroupMsgSegment(b.data(), b.size(), s, nullptr)) << name;
    uint8_t hdr[kGroupMsgHdrLen];
    writeGroupMsgHdr(s.hdr, s.senderEndian, hdr);
    EXPECT_TRUE(std::equal(hdr, hdr + kGroupMsgHdrLen, b.begin())) << name;
  }
  // The later segment after a first one of 16 bytes.
  Bytes payload(2000, 0);
  // The first 16 bytes of the payload stay zero. They belong to the segment already received, and
  // the next one must begin with d[0] at position 16.
  const Bytes d = nextData();
  std::copy(d.begin(), d.end(), payload.begin() + 16);
  groupMessage_hdr_t received;
  prepare_group_message_flag(received, 0);
  received.request = 2;
  received.totalLen = 2000;
  received.startPos = 0;
  received.endPos = 15;
  // The builder works from the header last received: it goes on at endPos + 1 = 16 and takes what
  // is left, 2000 - 16 = 1984 bytes, which just fits one later segment.
  ASSERT_TRUE(buildNextSegment(received, span(payload), out));
  EXPECT_EQ(out, local("seg_next"));
  // Nothing left, or a payload of another length: no segment.
  received.endPos = 1999;
  // endPos 1999 is totalLen - 1, so the payload has been sent in full.
  EXPECT_FALSE(buildNextSegment(received, span(payload), out));
  received.endPos = 15;
  // The payload now has 1999 bytes while the header still says 2000. The builder must not send
  // from a payload that is not the one the first segment announced.
  payload.pop_back();
  EXPECT_FALSE(buildNextSegment(received, span(payload), out));
  // A refusal leaves the output empty, so a segment built earlier in the same vector cannot be
  // sent again by mistake.
  EXPECT_TRUE(out.empty());
}

// A payload sent as the proposer sends it and received as every member receives it.
struct Sent {
  // Stays 0 when the first segment could not be built. The other fields are then empty too.
  int segments = 0;
  Bytes received;
  std::vector<size_t> lengths;  // of each message handed to group services
};
// Plays both sides in one loop. Each message is given to receiveGroupMessage, and the header that
// comes back is what buildNextSegment continues from, until the receiver reports Complete. On a
// failure the result is returned as far as it got, with received still empty, so the comparisons
// of the caller fail too.
Sent sendThrough(const Bytes& payload, uint32_t capacity, int force = 0) {
  Sent r;
  std::unique_ptr<groupMessage_receive_t> state;
  std::vector<uint8_t> msg;
  if (!buildFirstSegment(12, span(payload), force, capacity, msg)) return r;
  for (;;) {
    ++r.segments;
    r.lengths.push_back(msg.size());
    GroupMsgSegment seg;
    PGMsgFault f;
    PGMsgReceive got = receiveGroupMessage(state, msg.data(), msg.size(), &seg, &f);
    if (got == PGMsgReceive::Refused) {
      ADD_FAILURE() << pgMsgFaultText(f);
      return r;
    }
    if (got == PGMsgReceive::Complete) break;
    // The next segment overwrites msg, and only seg.hdr is needed from the previous one. The limit
    // of 100 ends a loop in which the position would not advance; the longest case here needs 4
    // segments.
    if (!buildNextSegment(seg.hdr, span(payload), msg) || r.segments > 100) {
      ADD_FAILURE() << "no next segment";
      return r;
    }
  }
  // The request, the order and the force bit must still be in the state after the last segment.
  EXPECT_EQ(state->request, 12);
  EXPECT_EQ(state->origMsgEndian, getLocalEndian());
  EXPECT_EQ((state->flag[0] & kGroupMsgForce) != 0, force != 0);
  auto p = state->payload();
  // Copied out, because the state and its buffer are released when this function returns.
  r.received.assign(p.begin(), p.end());
  return r;
}

TEST(PGMsgSegments, CapacityAndOneMore) {
  // The two results fix the rule at both ends: 16384 - 64 = 16320 bytes of payload for the first
  // segment, and a limit of 64 leaves no room at all.
  const uint32_t cap = firstSegmentCapacity(16384);
  EXPECT_EQ(cap, 16320u);
  EXPECT_EQ(firstSegmentCapacity(64), 0u);
  struct Case {
    uint32_t capacity;
    size_t len;
    int segments;
  };
  // The lengths sit on both sides of each boundary. With cap + 1984 the rest fills one later
  // segment exactly, and with cap + 1985 one byte is left for a third. 100 + 3 * 1984 gives one
  // first and three full later segments. With capacity 1 and 3 bytes, the first carries 1 and the
  // second 2.
  const Case cases[] = {
      {cap, 0, 1},          {cap, 1, 1},           {cap, cap, 1},           {cap, cap + 1, 2},
      {cap, cap + 1984, 2}, {cap, cap + 1985, 3},  {100, 100 + 3 * 1984, 4}, {1, 3, 2},
  };
  for (const Case& c : cases) {
    Bytes payload(c.len);
    for (size_t i = 0; i < c.len; ++i) payload[i] = uint8_t(i * 13 + 1);
    // The lowest bit of the length serves as the force argument, so odd lengths are sent with
    // force and even ones without it.
    Sent s = sendThrough(payload, c.capacity, int(c.len & 1));
    EXPECT_EQ(s.segments, c.segments) << c.capacity << "/" << c.len;
    EXPECT_EQ(s.received, payload) << c.capacity << "/" << c.len;
    // Nothing was sent, and the checks above have already failed; lengths[0] would not exist.
    if (s.lengths.empty()) continue;
    // The first message: header and its own bytes; the later ones the whole structure.
    EXPECT_EQ(s.lengths[0], kGroupMsgHdrLen + std::min<size_t>(c.capacity, c.len));
    // The size does not depend on the data carried: for cap + 1 bytes the second message holds a
    // single byte of payload and is still kGroupMsgSendLen long.
    for (size_t i = 1; i < s.lengths.size(); ++i) EXPECT_EQ(s.lengths[i], kGroupMsgSendLen);
  }
  // A capacity of 0 or a payload above the cap is not sent.
  std::vector<uint8_t> msg;
  // Capacity 0 is refused even for an empty payload, which would need no room for data.
  EXPECT_FALSE(buildFirstSegment(2, {}, 0, 0, msg));
  Bytes big(size_t(kMaxGroupMsgTotalLen) + 1);
  EXPECT_FALSE(buildFirstSegment(2, span(big), 0, cap, msg));
  // Now exactly kMaxGroupMsgTotalLen bytes, the largest payload allowed. The message built holds
  // only its first cap bytes.
  big.pop_back();
  EXPECT_TRUE(buildFirstSegment(2, span(big), 0, cap, msg));
  EXPECT_EQ(msg.size(), kGroupMsgHdrLen + cap);
}

// ---- Reassembly -------------------------------------------------------------------------

// The first two of a three-segment message (capacity 10, 30 bytes), and the third.
struct ThreeSegments {
  Bytes payload = Bytes(30);
  Bytes first, second, third;
  ThreeSegments() {
    // The 30 values are all different, so a byte stored at the wrong position shows in the
    // comparison.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t('A' + i);
    buildFirstSegment(2, span(payload), 0, 10, first);
    groupMessage_hdr_t h;
    prepare_group_message_flag(h, 0);
    h.request = 2;
    h.totalLen = 30;
    h.endPos = 9;
    // Capacity limits only the first segment. The builder therefore puts all 20 remaining bytes
    // into this one, and a test that wants three steps has to narrow its range with withHdr.
    buildNextSegment(h, span(payload), second);  // 10 to 29: the rest fits one later segment
    h.endPos = 19;
    // Built as if 10 to 19 had arrived, which the narrowed second segment makes true.
    buildNextSegment(h, span(payload), third);  // 20 to 29
  }
};

// Rewrites the header of a local-order segment.
Bytes withHdr(Bytes seg, int32_t request, int32_t totalLen, int32_t startPos, int32_t endPos) {
  groupMessage_hdr_t h;
  prepare_group_message_flag(h, 0);
  h.request = request;
  h.totalLen = totalLen;
  h.startPos = startPos;
  h.endPos = endPos;
  // Only the header bytes are replaced; the data and the length of the message stay. seg is a
  // copy, so the segment of the caller keeps its own header.
  writeGroupMsgHdr(h, getLocalEndian(), seg.data());
  return seg;
}

TEST(PGMsgReassembly, LaterSegmentsMustMatchAndFollow) {
  ThreeSegments t;
  // The bytes for 20 to 29 are still in the message behind the named range. The reader goes by the
  // header and must ignore them.
  Bytes mid = withHdr(t.second, 2, 30, 10, 19);  // 10 to 19 only
  struct Case {
    const char* what;
    Bytes seg;
    PGMsgFault fault;
  };
  // After the first segment the state ends at 9, so only a start of 10 is right: 11 leaves a hole,
  // 9 writes a byte twice, and 20 skips ten bytes even when the segment is empty. The totals of 25
  // and 3000 both leave 10 to 19 within range, so each header is valid by itself and fails only
  // against the stored total.
  const Case cases[] = {
      {"another request", withHdr(mid, 3, 30, 10, 19), PGMsgFault::RequestMismatch},
      {"a larger totalLen", withHdr(mid, 2, 3000, 10, 19), PGMsgFault::TotalLenMismatch},
      {"a smaller totalLen", withHdr(mid, 2, 25, 10, 19), PGMsgFault::TotalLenMismatch},
      {"a gap", withHdr(mid, 2, 30, 11, 19), PGMsgFault::Gap},
      {"an overlap", withHdr(mid, 2, 30, 9, 19), PGMsgFault::Gap},
      {"the last part first", t.third, PGMsgFault::Gap},
      {"an empty segment further on", withHdr(mid, 2, 30, 20, 19), PGMsgFault::Gap},
  };
  for (const Case& c : cases) {
    std::unique_ptr<groupMessage_receive_t> state;
    ASSERT_EQ(receiveGroupMessage(state, t.first.data(), t.first.size(), nullptr, nullptr), PGMsgReceive::Stored);
    PGMsgFault f = PGMsgFault::None;
    EXPECT_EQ(receiveGroupMessage(state, c.seg.data(), c.seg.size(), nullptr, &f), PGMsgReceive::Refused) << c.what;
    EXPECT_EQ(f, c.fault) << c.what << ": " << pgMsgFaultText(f);
    // The state is as it was: the right segments still complete it.
    ASSERT_TRUE(state) << c.what;
    // endPos is the mark of progress. Had the refused segment moved it, the right one would be
    // taken for a gap below.
    EXPECT_EQ(state->endPos, 9) << c.what;
    EXPECT_EQ(state->totalLen, 30) << c.what;
    // The buffer has its full size from the first segment on, so its size does not tell how much
    // has arrived.
    EXPECT_EQ(state->data.size(), 30u) << c.what;
    EXPECT_FALSE(state->complete()) << c.what;
    // The payload is given out only when complete, so a caller cannot take a half-filled buffer
    // for the message.
    EXPECT_TRUE(state->payload().empty()) << c.what;
    // The state that has just refused a segment is used again here, which proves that nothing in
    // it was damaged.
    EXPECT_EQ(receiveGroupMessage(state, mid.data(), mid.size(), nullptr, nullptr), PGMsgReceive::Stored) << c.what;
    EXPECT_EQ(receiveGroupMessage(state, t.third.data(), t.third.size(), nullptr, nullptr), PGMsgReceive::Complete)
        << c.what;
    auto p = state->payload();
    EXPECT_EQ(Bytes(p.begin(), p.end()), t.payload) << c.what;
  }
  // A later segment with nothing being received.
  std::unique_ptr<groupMessage_receive_t> none;
  PGMsgFault f = PGMsgFault::None;
  // Without a first segment there is no total and no buffer to check against, and the refusal must
  // not create a state.
  EXPECT_EQ(receiveGroupMessage(none, mid.data(), mid.size(), nullptr, &f), PGMsgReceive::Refused);
  EXPECT_EQ(f, PGMsgFault::NoState);
  EXPECT_FALSE(none);
}

TEST(PGMsgReassembly, AFirstSegmentStartsAnew) {
  ThreeSegments t;
  std::unique_ptr<groupMessage_receive_t> state;
  ASSERT_EQ(receiveGroupMessage(state, t.first.data(), t.first.size(), nullptr, nullptr), PGMsgReceive::Stored);
  // A new message replaces the old one.
  const Bytes& other = local("seg_first");
  // This segment starts at 0, so it is not measured against the 30-byte message in progress. It
  // brings all its 10 bytes and is complete at once.
  EXPECT_EQ(receiveGroupMessage(state, other.data(), other.size(), nullptr, nullptr), PGMsgReceive::Complete);
  EXPECT_EQ(state->request, 3);
  // A refused first segment leaves nothing of the old one.
  const Bytes& neg = bytesOf("seg_total_negative_le");
  // The old message is dropped although the new one is refused. Otherwise later segments could go
  // on completing a message that its sender has given up.
  EXPECT_EQ(receiveGroupMessage(state, neg.data(), neg.size(), nullptr, nullptr), PGMsgReceive::Refused);
  EXPECT_FALSE(state);
  // The state is gone after the refusal, so it is filled again for the next case.
  ASSERT_EQ(receiveGroupMessage(state, t.first.data(), t.first.size(), nullptr, nullptr), PGMsgReceive::Stored);
  const Bytes& cut = bytesOf("seg_data_short_le");
  EXPECT_EQ(receiveGroupMessage(state, cut.data(), cut.size(), nullptr, nullptr), PGMsgReceive::Refused);
  EXPECT_FALSE(state);
  // A message too short for its header says nothing of a new message: the state stays.
  ASSERT_EQ(receiveGroupMessage(state, t.first.data(), t.first.size(), nullptr, nullptr), PGMsgReceive::Stored);
  const Bytes& stub = bytesOf("seg_hdr_short");
  // Without a whole header the start position is unknown, so this cannot be told from a bad later
  // segment, and those leave the state alone.
  EXPECT_EQ(receiveGroupMessage(state, stub.data(), stub.size(), nullptr, nullptr), PGMsgReceive::Refused);
  EXPECT_TRUE(state);
  // The empty payload is complete at once.
  const Bytes& empty = bytesOf("seg_empty_le");
  EXPECT_EQ(receiveGroupMessage(state, empty.data(), empty.size(), nullptr, nullptr), PGMsgReceive::Complete);
  EXPECT_TRUE(state->data.empty());
  // Here -1 is totalLen - 1, the same condition for completeness as for any other length.
  EXPECT_EQ(state->endPos, -1);
  // Both orders of one segment give the same state; the sender's order is kept.
  for (const char* name : {"seg_first_le", "seg_first_be"}) {
    const Bytes& b = bytesOf(name);
    EXPECT_EQ(receiveGroupMessage(state, b.data(), b.size(), nullptr, nullptr), PGMsgReceive::Complete) << name;
    // name[10] is the first letter of the order suffix: "seg_first_" has 10 characters, so index
    // 10 is 'l' or 'b'.
    EXPECT_EQ(state->origMsgEndian, name[10] == 'l' ? 1 : 0) << name;
    EXPECT_EQ(Bytes(state->payload().begin(), state->payload().end()), text("0123456789")) << name;
  }
}

TEST(PGMsgReassembly, StopsAreHandledOnTheirOneSegment) {
  ThreeSegments t;
  PGMsgFault f = PGMsgFault::None;
  EXPECT_FALSE(stopPayloadReady(nullptr, &f));
  EXPECT_EQ(f, PGMsgFault::NoState);
  std::unique_ptr<groupMessage_receive_t> state;
  receiveGroupMessage(state, t.first.data(), t.first.size(), nullptr, nullptr);
  // The state holds 10 of 30 bytes. A stop request must fit its first segment, so one still
  // waiting for more is reported as not ready.
  EXPECT_FALSE(stopPayloadReady(state.get(), &f));
  EXPECT_EQ(f, PGMsgFault::NotComplete);
  const Bytes& b = local("seg_first");
  receiveGroupMessage(state, b.data(), b.size(), nullptr, nullptr);
  EXPECT_TRUE(stopPayloadReady(state.get(), &f));
  // f held NotComplete from the call before, so success has to reset it.
  EXPECT_EQ(f, PGMsgFault::None);
}

TEST(PGMsgReassembly, TheRejectVoteCarries2632_132) {
  Notes seen;
  // debugSink points to a local object. It is cleared right after the one call and before the
  // first ASSERT, because an early return would otherwise leave it pointing to a dead object for
  // the tests that follow.
  debugSink = &seen;
  cu_error_t* e = pgMsgRejectError(PGMsgFault::Gap, "nPhaseCb", __LINE__, __FILE__);
  debugSink = nullptr;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_error_id, 32);
  EXPECT_EQ(e->cu_msg_num, 132);
  char* msg = nullptr;
  ASSERT_EQ(cu_get_errmsg_1(e, &msg), 0);
  EXPECT_STREQ(msg, "2632-132 An internal error occurred during the current operation.\n");
  // The message text and the error record are released separately; freeing one does not free the
  // other.
  cu_rel_errmsg_1(msg);
  cu_rel_error_1(e);
  ASSERT_FALSE(seen.empty());
  // The precise reason goes to the debug note only, while the error itself carries the general
  // text of message 132.
  EXPECT_NE(seen.back().find(pgMsgFaultText(PGMsgFault::Gap)), std::string::npos) << seen.back();
}

// ---- Requests ---------------------------------------------------------------------------

TEST(PGMsgRequests, NamesPhasesAndTimeLimits) {
  struct Case {
    int code;
    const char* name;
    int phases, seconds;
  };
  // Codes 9 and 10 only announce something and take one phase. The configuration updates 2, 3 and
  // 11 and the stop of several nodes get 360 seconds, but the forced form of that stop, 13, gets
  // 180. A code outside the table is still named, with its number, and has the defaults of 2
  // phases and 180 seconds.
  const Case cases[] = {
      {0, "StopDomainRequest", 2, 180},
      {1, "RemoveDomainRequest", 2, 180},
      {2, "UpdateConfigRequest_WithTopology", 2, 360},
      {3, "UpdateConfigRequest_NoTopology", 2, 360},
      {4, "StopNodeRequest", 2, 180},
      {5, "RemoveNodeRequest", 2, 180},
      {6, "StopDomainRequest_Force", 2, 180},
      {7, "RemoveDomainRequest_Force", 2, 180},
      {8, "StopNodeRequest_Force", 2, 180},
      {9, "InformOpQuorumState", 1, 180},
      {10, "InformNodeStateChange", 1, 180},
      {11, "UpdateConfigRequest_WithTopology_Reconstruct", 2, 360},
      {12, "StopMultipleNodesRequest", 2, 360},
      {13, "StopMultipleNodesRequest_Force", 2, 180},
      {14, "UpdateCSSKRequest", 2, 180},
      {15, "EnableCSSKRequest", 2, 180},
      {16, "DisableCSSKRequest", 2, 180},
      {17, "Unknown message request [17]", 2, 180},
      {-1, "Unknown message request [-1]", 2, 180},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(msg_request_name(c.code), c.name);
    EXPECT_EQ(msg_request_phases(c.code), c.phases) << c.code;
    EXPECT_EQ(msg_request_time_limit_sec(c.code), c.seconds) << c.code;
  }
}

// ---- Payloads ---------------------------------------------------------------------------

TEST(PGMsgPayloads, NodeTexts) {
  struct Case {
    Bytes in;
    bool ok;
    int32_t number;
    std::string name;
  };
  // With "1-" in front this makes 2 + 253 = 255 characters, the longest text accepted.
  const std::string a253(253, 'a');
  // A text without digits gives number 0 and one without a hyphen gives no name; neither is an
  // error. White space before the number is skipped, and later hyphens belong to the name. The
  // number has to fit 32 bits: 2147483647 passes and one more is refused.
  const Case cases[] = {
      {bytesOf("nodetext_ok"), true, 12, "nodeA.example"},
      {bytesOf("nodetext_no_name"), true, 7, ""},
      {bytesOf("nodetext_255"), true, 1, a253},
      {bytesOf("nodetext_256"), false, 0, ""},
      {text("abc"), true, 0, ""},
      {text(" \t42-x-y"), true, 42, "x-y"},
      {text("-3-n"), true, -3, "3-n"},  // the first hyphen is the sign's
      {text("5-a\0b"), true, 5, "a"},
      {text(""), true, 0, ""},
      {text("2147483647-n"), true, 2147483647, "n"},
      {text("2147483648-n"), false, 0, ""},
      {text("99999999999999999999999-n"), false, 0, ""},
  };
  for (const Case& c : cases) {
    // Both outputs start with values no case expects, so a refusal must also clear them, to 0 and
    // an empty name.
    int32_t n = -7;
    std::string name = "x";
    PGMsgFault f = PGMsgFault::None;
    // At most 20 characters for the failure messages; the minimum keeps the end iterator inside
    // shorter inputs.
    const std::string shown(c.in.begin(), c.in.begin() + long(std::min<size_t>(c.in.size(), 20)));
    EXPECT_EQ(decode_stop_request_message(span(c.in), n, name, &f), c.ok) << shown;
    EXPECT_EQ(n, c.number) << shown;
    EXPECT_EQ(name, c.name) << shown;
    if (!c.ok) {
      EXPECT_TRUE(f == PGMsgFault::NodeTextTooLong || f == PGMsgFault::NodeTextNumber) << shown;
    }
  }
  std::string out;
  ASSERT_TRUE(encode_stop_request_message(12, "nodeA.example", out));
  EXPECT_EQ(text(out), bytesOf("nodetext_ok"));
  EXPECT_TRUE(encode_stop_request_message(1, std::string(253, 'a'), out));
  EXPECT_EQ(out.size(), 255u);
  // 2 + 254 = 256 characters, one too many. The writer stops at the same length as the reader, so
  // it makes no text that a member would refuse.
  EXPECT_FALSE(encode_stop_request_message(1, std::string(254, 'a'), out));
  EXPECT_TRUE(out.empty());
}

TEST(PGMsgPayloads, NodeLists) {
  struct Case {
    const char* name;
    uint8_t endian;
    bool ok;
    std::vector<int32_t> nodes;
  };
  // Two outcomes look alike in nodes but not in the result: the 3001 and negative fixtures are
  // accepted and give an empty list, while the short one is refused with NodeListShort.
  const Case cases[] = {
      {"nodelist_le", 1, true, {1, 2, 2047}},   {"nodelist_be", 0, true, {1, 2, 2047}},
      {"nodelist_short_be", 0, false, {}},      {"nodelist_3001_le", 1, true, {}},
      {"nodelist_negative_be", 0, true, {}},
  };
  for (const Case& c : cases) {
    // The old entry must be gone after every call, refused ones included, or a caller might stop a
    // node that nobody named.
    std::vector<int32_t> nodes{99};
    PGMsgFault f = PGMsgFault::None;
    EXPECT_EQ(decode_stop_multiple_request_message(c.endian, span(bytesOf(c.name)), nodes, &f), c.ok) << c.name;
    EXPECT_EQ(nodes, c.nodes) << c.name;
    EXPECT_EQ(f, c.ok ? PGMsgFault::None : PGMsgFault::NodeListShort) << c.name;
  }
  // No bytes: an empty list; fewer than the count's 4: refused.
  std::vector<int32_t> nodes{99};
  EXPECT_TRUE(decode_stop_multiple_request_message(1, {}, nodes, nullptr));
  EXPECT_TRUE(nodes.empty());
  const Bytes three{3, 0, 0};
  EXPECT_FALSE(decode_stop_multiple_request_message(1, span(three), nodes, nullptr));
  // The writer: local order, at most 3000.
  std::vector<uint8_t> out;
  ASSERT_TRUE(encode_stop_multiple_request_message({1, 2, 2047}, out));
  EXPECT_EQ(out, local("nodelist"));
  std::vector<int32_t> many(3000);
  for (size_t i = 0; i < many.size(); ++i) many[i] = int32_t(i + 1);
  ASSERT_TRUE(encode_stop_multiple_request_message(many, out));
  // 4 bytes for the count and 4 for each node: 4 + 3000 * 4 = 12004.
  EXPECT_EQ(out.size(), 12004u);
  EXPECT_TRUE(decode_stop_multiple_request_message(getLocalEndian(), span(out), nodes, nullptr));
  EXPECT_EQ(nodes, many);
  many.push_back(3001);
  // 3001 nodes. The writer refuses what the reader would take for an empty list.
  EXPECT_FALSE(encode_stop_multiple_request_message(many, out));
}

TEST(PGMsgPayloads, AnnouncementsOfQuorumAndNodeState) {
  // The fault also tells the expected result: the decoder returns true exactly in the cases with
  // None. state is what the output must hold afterwards, 0 for a refused one.
  struct Case {
    const char* name;
    uint8_t endian;
    PGMsgFault fault;
    uint32_t state;
  };
  const Case cases[] = {
      {"quorum_le", 1, PGMsgFault::None, 2},
      {"quorum_be", 0, PGMsgFault::None, 2},
      {"quorum_7_be", 0, PGMsgFault::QuorumStateRange, 0},  // announcement 9 of state 7: dropped
      {"quorum_short", 0, PGMsgFault::QuorumStateShort, 0},
  };
  for (const Case& c : cases) {
    uint32_t s = 99;
    PGMsgFault f = PGMsgFault::Gap;
    EXPECT_EQ(decodeOpQuorumState(c.endian, span(bytesOf(c.name)), s, &f), c.fault == PGMsgFault::None) << c.name;
    EXPECT_EQ(f, c.fault) << c.name;
    EXPECT_EQ(s, c.state) << c.name;
  }
  uint8_t four[4];
  encodeOpQuorumState(2, four);
  EXPECT_EQ(Bytes(four, four + 4), local("quorum"));
  uint8_t b = 9;
  PGMsgFault f = PGMsgFault::None;
  // One byte is needed, and an empty payload does not have it. No byte order is passed, since a
  // single byte has none.
  EXPECT_FALSE(decodeNodeState({}, b, &f));
  EXPECT_EQ(f, PGMsgFault::NodeStateShort);
  const Bytes six{6, 1};
  // Only the first byte is read; the 1 behind it is ignored and is no error.
  EXPECT_TRUE(decodeNodeState(span(six), b, &f));
  EXPECT_EQ(b, 6);
}

// ---- State value ------------------------------------------------------------------------

TEST(PGMsgState, UnpackStateFormatsAndVersions) {
  struct Case {
    const char* name;
    int format;
    uint64_t version;
  };
  // The version has a different value in each 32-bit half, 1 and 9, so exchanged halves would
  // show. Format 3 is recognised but gives version 0, and a value of the wrong size gives -1.
  const Case cases[] = {
      {"state_v1", 1, 0x100000009ull},  {"state_fmt2", 2, 0x100000009ull}, {"state_fmt3", 3, 0},
      {"state_7bytes", -1, 0},          {"state_10bytes", -1, 0},
  };
  for (const Case& c : cases) {
    const Bytes& b = bytesOf(c.name);
    // The expect column of these lines holds the format number as text, so this table and the
    // fixture file must agree before the code is tested.
    EXPECT_EQ(std::to_string(c.format), fx(c.name).expect) << c.name;
    uint64_t v = 77;
    EXPECT_EQ(unpackState(b.data(), b.size(), &v), c.format) << c.name;
    EXPECT_EQ(v, c.version) << c.name;
  }
  uint64_t v = 77;
  EXPECT_EQ(unpackState(nullptr, 8, &v), -1);
  EXPECT_EQ(v, 0u);
  uint8_t out[kStateValueLen];
  uint32_t len = 0;
  packState(0x100000009ull, out, &len);
  EXPECT_EQ(len, 8u);
  // Compared with a fixture that has no order suffix: the packed value has the same bytes on every
  // machine.
  EXPECT_EQ(Bytes(out, out + 8), bytesOf("state_v1"));
}

// ---- GSL messages -----------------------------------------------------------------------

constexpr uint64_t kNodeId = 0x0011223344556677ull;
const char* const kD55 =
    "2632-055 The requested operation failed because a subsystem that required configuration coordination "
    "returned an invalid response code %1$d.\n";
// Position 5 is left out on purpose, because the fifth argument has the reserved type and no value
// to print.
const char* const kTyped = "%1$d %2$ld %3$lld %4$f %6$s %7$p %8$s";

// The caller owns the record and gives it back with cu_rel_error_1. The single argument, 7, stands
// for %1$d in the text.
cu_error_t* err55() {
  cu_error_arg_t a{};
  a.cu_arg_type = CU_ERROR_ARG_INT;
  a.cu_arg_value.cu_arg_int = 7;
  cu_error_t* e = nullptr;
  cu_apkg_error_1(&e, 13, "1Abc", kCatalog, 1, 55, kD55, &a, 1);
  return e;
}
// Each argument type once, and the string type a second time with a null pointer, which must not
// come back as an empty string. The negative numbers show a lost sign, and the eight different
// bytes of the long long show a wrong swap. The pointer is just a number that is carried along;
// the tests only compare it.
cu_error_t* typedErr() {
  cu_error_arg_t a[8] = {};
  a[0].cu_arg_type = CU_ERROR_ARG_INT, a[0].cu_arg_value.cu_arg_int = -2;
  a[1].cu_arg_type = CU_ERROR_ARG_LONG, a[1].cu_arg_value.cu_arg_long = -3;
  a[2].cu_arg_type = CU_ERROR_ARG_LONG_LONG, a[2].cu_arg_value.cu_arg_long_long = 0x0102030405060708ll;
  a[3].cu_arg_type = CU_ERROR_ARG_DOUBLE, a[3].cu_arg_value.cu_arg_double = 1.5;
  a[4].cu_arg_type = CU_ERROR_ARG_RESERVED;
  a[5].cu_arg_type = CU_ERROR_ARG_CHAR_STR, a[5].cu_arg_value.cu_arg_char_str = "node2";
  a[6].cu_arg_type = CU_ERROR_ARG_VOID_PTR, a[6].cu_arg_value.cu_arg_void_ptr = reinterpret_cast<void*>(0x1234);
  a[7].cu_arg_type = CU_ERROR_ARG_CHAR_STR, a[7].cu_arg_value.cu_arg_char_str = nullptr;
  cu_error_t* e = nullptr;
  cu_apkg_error_1(&e, 47, nullptr, kCatalog, 1, 55, kTyped, a, 8);
  return e;
}

TEST(PGMsgGSL, TheBuilderMakesTheFixtureBytes) {
  cu_error_t* e = err55();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(buildGSLErrorMsg(2, e, "", {kNodeId, 2}), local("gsl_err55"));
  std::vector<uint8_t> msg;
  // The same bytes as the builder, but through an output vector and a return code.
  EXPECT_EQ(convertErrorToGSLMsg(2, e, {kNodeId, 2}, msg), 0);
  EXPECT_EQ(msg, local("gsl_err55"));
  cu_rel_error_1(e);
  e = typedErr();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(buildGSLErrorMsg(3, e, "", {kNodeId, 3}), local("gsl_typed"));
  cu_rel_error_1(e);
  // No error to send is not a failure: the result is 0, and the message left over from the call
  // above is cleared.
  EXPECT_EQ(convertErrorToGSLMsg(2, nullptr, {}, msg), 0);
  EXPECT_TRUE(msg.empty());
  // An error without texts and arguments: the three offsets 0.
  cu_apkg_error_1(&e, 13, nullptr, nullptr, 1, 110, nullptr, nullptr, 0);
  Bytes bare = buildGSLErrorMsg(4, e, "", {});
  cu_rel_error_1(e);
  Bytes be = bytesOf("gsl_bare_be");
  // This fixture exists in big-endian order only. The swap brings it to local order and changes
  // nothing on a big-endian machine.
  ASSERT_EQ(byteSwapGSLMsg({be.data(), be.size()}), 0);
  EXPECT_EQ(bare, be);
  // The short text of a header: 7 characters at most.
  GSLMsgHdr h = initGSLMsgHdr(5, 32, "helloworld", {kNodeId, 9});
  EXPECT_EQ(h.lcMessage, "hellowo");
  EXPECT_EQ(h.sourceEnv & kGSLLittleEndian, getLocalEndian() ? kGSLLittleEndian : 0);
  // Setting the order bit first makes the comparison the same on both kinds of host.
  EXPECT_EQ(h.sourceEnv | kGSLLittleEndian, 19);
}

TEST(PGMsgGSL, ByteSwapTakesTheOrderFromTheOrderBit) {
  for (const char* stem : {"gsl_err55", "gsl_typed"}) {
    // A copy, since the swap works in place and the fixture is shared by all tests.
    Bytes b = foreign(stem);
    ASSERT_EQ(byteSwapGSLMsg({b.data(), b.size()}), 0) << stem;
    EXPECT_EQ(b, local(stem)) << stem;
    // Converted once: a second call changes nothing; nor does one on a local message.
    ASSERT_EQ(byteSwapGSLMsg({b.data(), b.size()}), 0) << stem;
    EXPECT_EQ(b, local(stem)) << stem;
  }
  // Version 1, big-endian by its bit, under 2048 bytes: converted all the same.
  Bytes v1 = bytesOf("gsl_v1_be");
  ASSERT_EQ(byteSwapGSLMsg({v1.data(), v1.size()}), 0);
  Bytes want = local("gsl_err55");
  // gsl_v1_be differs from gsl_err55 only in its version, which is the byte at index 1.
  want[1] = 1;
  if (getLocalEndian()) {
    EXPECT_EQ(v1, want);
  }
  // Bytes past `length` are left alone.
  Bytes longer = foreign("gsl_err55");
  longer.insert(longer.end(), {0xAA, 0xBB});
  // The span is two bytes longer than the message says. The header, not the span, decides how far
  // the conversion goes.
  ASSERT_EQ(byteSwapGSLMsg({longer.data(), longer.size()}), 0);
  EXPECT_EQ(Bytes(longer.end() - 2, longer.end()), (Bytes{0xAA, 0xBB}));
}

TEST(PGMsgGSL, ErrorMessagesOfBothOrdersGiveTheSameError) {
  for (const char* name : {"gsl_err55_le", "gsl_err55_be", "gsl_v1_be"}) {
    const Bytes& b = bytesOf(name);
    cu_error_t* e = nullptr;
    // The converter takes the message in either order and leaves the input as it is, so no swap is
    // needed first.
    ASSERT_EQ(convertGSLMsgToError(b.data(), b.size(), &e), 0) << name;
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->cu_error_id, 13);
    EXPECT_STREQ(e->cu_ffdc_id, "1Abc");
    EXPECT_STREQ(e->cu_msg_cat, kCatalog);
    EXPECT_EQ(e->cu_msg_set, 1);
    EXPECT_EQ(e->cu_msg_num, 55);
    char* msg = nullptr;
    ASSERT_EQ(cu_get_errmsg_1(e, &msg), 0);
    // Only the end of the text is compared. It proves that the argument 7 arrived and was put in
    // the place of %1$d.
    EXPECT_NE(std::strstr(msg, "returned an invalid response code 7.\n"), nullptr) << msg;
    cu_rel_errmsg_1(msg);
    cu_rel_error_1(e);
    GSLMsgHdr h;
    // Reads the same unconverted bytes, so the header reader has to bring the fields to local
    // order by itself.
    ASSERT_TRUE(readGSLMsgHdr(b.data(), b.size(), h)) << name;
    EXPECT_EQ(h.nodeId, kNodeId);
    EXPECT_EQ(h.nodeNumber, 2u);
    EXPECT_EQ(h.reqCode, kGSLErrorReqCode);
    EXPECT_EQ(h.length, b.size());
  }
  for (const char* name : {"gsl_typed_le", "gsl_typed_be"}) {
    const Bytes& b = bytesOf(name);
    cu_error_t* e = nullptr;
    ASSERT_EQ(convertGSLMsgToError(b.data(), b.size(), &e), 0) << name;
    ASSERT_NE(e, nullptr) << name;
    // Fatal, because the checks below index all eight arguments.
    ASSERT_EQ(e->cu_arg_cnt, 8u);
    EXPECT_EQ(e->cu_ffdc_id, nullptr);
    EXPECT_STREQ(e->cu_msg_default, kTyped);
    EXPECT_EQ(e->cu_args[0].cu_arg_value.cu_arg_int, -2);
    EXPECT_EQ(e->cu_args[1].cu_arg_value.cu_arg_long, -3);
    EXPECT_EQ(e->cu_args[2].cu_arg_value.cu_arg_long_long, 0x0102030405060708ll);
    EXPECT_EQ(e->cu_args[3].cu_arg_value.cu_arg_double, 1.5);
    EXPECT_EQ(e->cu_args[4].cu_arg_type, CU_ERROR_ARG_RESERVED);
    EXPECT_STREQ(e->cu_args[5].cu_arg_value.cu_arg_char_str, "node2");
    EXPECT_EQ(e->cu_args[6].cu_arg_value.cu_arg_void_ptr, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(e->cu_args[7].cu_arg_value.cu_arg_char_str, nullptr);
    cu_rel_error_1(e);
  }
  const Bytes& bare = bytesOf("gsl_bare_be");
  cu_error_t* e = nullptr;
  ASSERT_EQ(convertGSLMsgToError(bare.data(), bare.size(), &e), 0);
  ASSERT_NE(e, nullptr);
  // Absent texts, sent as offset 0, come back as null pointers and not as empty strings.
  EXPECT_EQ(e->cu_ffdc_id, nullptr);
  EXPECT_EQ(e->cu_msg_cat, nullptr);
  EXPECT_EQ(e->cu_msg_default, nullptr);
  EXPECT_EQ(e->cu_msg_num, 110);
  cu_rel_error_1(e);
  // An argument type outside 0 to 6 makes no record; the message itself holds together.
  Bytes odd = local("gsl_typed");
  // Overwrites the type of the fifth argument, index 4 of the 16-byte records that start at byte
  // 56: 56 + 64 = 120. The value is stored in host order because the message is the local one.
  vn::store_u32(odd.data() + 56 + 16 * 4, 9, vn::host_order());
  // A marker that is not a real pointer and must not be released. The converter has to replace it
  // with null although it returns 0, so callers must check the pointer as well as the result.
  e = reinterpret_cast<cu_error_t*>(1);
  EXPECT_EQ(convertGSLMsgToError(odd.data(), odd.size(), &e), 0);
  EXPECT_EQ(e, nullptr);
}

TEST(PGMsgGSL, MessagesThatDoNotHoldTogetherAreRefusedUnread) {
  int refused = 0;
  for (const auto& [name, f] : fixtures()) {
    // Takes every fixture whose name begins with "gsl_" and whose line expects a refusal, so a new
    // line in the file is tested without a change here.
    if (name.rfind("gsl_", 0) != 0 || f.expect != "refused") continue;
    ++refused;
    Bytes b = f.bytes;
    EXPECT_EQ(byteSwapGSLMsg({b.data(), b.size()}), -1) << name;
    // Nothing may be swapped before the whole message has been checked. A half-converted message
    // could be read in neither order.
    EXPECT_EQ(b, f.bytes) << name;
    cu_error_t* e = reinterpret_cast<cu_error_t*>(1);
    EXPECT_EQ(convertGSLMsgToError(b.data(), b.size(), &e), -1) << name;
    EXPECT_EQ(e, nullptr) << name;
  }
  // Fails if the filter matched nothing, in which case the loop would have passed without testing
  // anything.
  EXPECT_GT(refused, 0);
  // Headers that cannot be read.
  GSLMsgHdr h;
  for (const char* name : {"gsl_hdr_short_le", "gsl_len_past_le", "gsl_len_below_hdr_be", "seg_first_le"})
    EXPECT_FALSE(readGSLMsgHdr(bytesOf(name).data(), bytesOf(name).size(), h)) << name;
  EXPECT_FALSE(isGSLMsgHdr(nullptr, 4));
  // Group messages and GSL messages must not be taken for each other. The opposite direction is
  // the gsl_err55_le case among the refused segments.
  EXPECT_FALSE(isGSLMsgHdr(local("seg_first").data(), 20));
}

TEST(PGMsgGSL, OtherRequestCodesConvertTheirHeaderOnly) {
  Bytes b = bytesOf("gsl_other_be");
  ASSERT_TRUE(isGSLMsgHdr(b.data(), b.size()));
  GSLMsgHdr h;
  ASSERT_TRUE(readGSLMsgHdr(b.data(), b.size(), h));
  EXPECT_EQ(h.reqCode, 5);
  EXPECT_EQ(h.length, 32u);
  EXPECT_EQ(h.nodeId, kNodeId);
  EXPECT_EQ(h.nodeNumber, 9u);
  EXPECT_EQ(h.lcMessage, "hello");
  cu_error_t* e = nullptr;
  // A readable header is not enough: with request code 5 the message carries no error, so the
  // result is -1 and the output null.
  EXPECT_EQ(convertGSLMsgToError(b.data(), b.size(), &e), -1);
  EXPECT_EQ(e, nullptr);
  ASSERT_EQ(byteSwapGSLMsg({b.data(), b.size()}), 0);
  // The order bit must change together with the fields, since the reader below relies on it.
  EXPECT_EQ(b[0] & kGSLLittleEndian, getLocalEndian() ? kGSLLittleEndian : 0);
  GSLMsgHdr again;
  // The second read gives the same values as the first, so the conversion changed the form of the
  // header and not its content.
  ASSERT_TRUE(readGSLMsgHdr(b.data(), b.size(), again));
  EXPECT_EQ(again.nodeId, kNodeId);
  EXPECT_EQ(again.lcMessage, "hello");
}

}  // namespace
