// foreign_peer: a broker of the other byte order, for the rig tests. It joins the brokers' peer
// group as this node's broker, starts peer-domain messaging at its approval, and then speaks
// big-endian packets written by foreign_wire.h. It answers a get-attributes (genus 4, 0x4013)
// with F64 = 1.5 and Info = a structured value holding an array, and an enumerate with two
// handles of this node. Lines on standard input drive it:
//   hold on|off      keep the answers to commands from now on / answer them again
//   release          send the answers kept
//   ask NODE H0 H1 W0 W1 W2 W3   send a get-attributes of its own (the class, code and
//                    attributes of the last one received), in big-endian, to NODE's broker for
//                    that handle (hex fields)
//   leave | join     leave the peer group / join it again
//   quit
// It prints one line per event: "joined", "messaging", "command from N genus G code C handles K",
// "answered N records R", "held N", "answer from N records R trailer ok|bad last L value V",
// "left". Every packet it receives or sends is written to --seeds DIR (as "rx-<n>" and
// "tx-<n>", the packet whole), the seeds of the peer fuzz targets in both orders.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foreign_wire.h"
#include "vn/gp_vs.h"
#include "vn/prm.h"
#include "vn/vq_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr vn::Order kOrder = vn::Order::big;

std::string seeds;
int seed_no = 0;
void seed(const char *dir, const void *p, size_t n) {
  if (seeds.empty()) return;
  std::ofstream(seeds + "/" + dir + "-" + std::to_string(++seed_no), std::ios::binary)
      .write(static_cast<const char *>(p), static_cast<std::streamsize>(n));
}

void say(const std::string &s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

gp_vs_token_t group = -1;
bool joined = false, messaging = false, holding = false;
int prm_fd = -1;
uint32_t seq = 1;
const uint64_t incarnation = 0x464f524549474e00ull ^ static_cast<uint64_t>(getpid());

void vote_approve(uint32_t dv) { gp_vs_vote(group, GP_VS_VOTE_APPROVE, nullptr, nullptr, dv); }

void nphase_cb(const gp_vs_n_phase_notification_t *n) {
  (void)n;
  vote_approve(GP_VS_VOTE_APPROVE);
}

void prm_cb(uint32_t token, void *tag, int status, int reason, int n) {
  if (status == PRM_STATUS_NODE_EVENT) return;
  if (tag) {
    if (status == PRM_STATUS_DELIVERED) {
      if (n == 0) delete static_cast<Bytes *>(tag);
      return;
    }
    if (reason == PRM_RSN_FINAL) {
      delete static_cast<Bytes *>(tag);
      return;
    }
    PrmGiveUp(token, tag, status, reason, n, 1);
    delete static_cast<Bytes *>(tag);
  }
}

void start_messaging() {
  if (messaging) return;
  if (PrmSRCInit("kvq", prm_cb, &prm_fd, 0, 1) != 0) {
    say("messaging failed " + std::to_string(PrmErrno));
    return;
  }
  messaging = true;
  say("messaging");
}

void approved_cb(const gp_vs_approved_notification_t *n) {
  if (n->gs_proposal.gs_protocol_type != GP_VS_JOIN || joined) return;
  gp_vs_provider_t me{};
  if (gp_vs_get_provider(group, &me) != 0) return;
  const gp_vs_membership_t &c = n->gs_proposal.gs_changing_providers;
  for (uint32_t i = 0; i < c.gs_count; ++i)
    if (c.gs_providers[i].gs_node_number == me.gs_node_number &&
        c.gs_providers[i].gs_instance_number == me.gs_instance_number) {
      joined = true;
      say("joined");
      start_messaging();
    }
}
void rejected_cb(const gp_vs_rejected_notification_t *) { say("rejected"); }
void announce_cb(const gp_vs_announcement_notification_t *) {}
void merge_cb(const gp_vs_merge_notification_t *) {}

char group_name[] = "kvq_peers";
gp_vs_group_attributes_t attrs = {0, 44, 0, GP_VS_BATCH_BOTH, GP_VS_N_PHASE, GP_VS_ONE_PHASE, GP_VS_VOTE_REJECT,
                                  3, 60, 30, group_name, nullptr};

void join() {
  gp_vs_join_request_t req{};
  req.gs_group_attributes = &attrs;
  req.gs_instance_number = 16;
  req.gs_group_name = group_name;
  req.gs_n_phase_cb = nphase_cb;
  req.gs_approved_cb = approved_cb;
  req.gs_rejected_cb = rejected_cb;
  req.gs_announcement_cb = announce_cb;
  req.gs_merge_cb = merge_cb;
  const int rc = gp_vs_join(&group, &req);
  if (rc != 0) say("join failed " + std::to_string(rc));
}

void send_packet(uint32_t token, Bytes pkt) {
  seed("tx", pkt.data(), pkt.size());
  auto *b = new Bytes(std::move(pkt));
  PrmPiece piece{b->data(), static_cast<uint32_t>(b->size())};
  if (PrmSendMsg(token, &piece, 1, b, 0) != 0) {
    say("send failed " + std::to_string(PrmErrno));
    delete b;
  }
}

// ---- what arrives ------------------------------------------------------------------------

struct Message {
  fwire::Head head;
  vn::Order order = kOrder;
  std::vector<Bytes> packets;
};
std::map<uint32_t, Message> assembling;  // by sender
Message last_get;                          // the last get-attributes received: the template
std::deque<std::pair<uint32_t, std::vector<Bytes>>> held;
struct Asked {
  uint32_t seq, index;
};
std::vector<Asked> asked;

// The payload bytes of a message (all packets' payloads in order), and its handle entries.
Bytes payload_of(const Message &m, std::vector<fwire::Handle> &handles) {
  Bytes out;
  for (const Bytes &p : m.packets) {
    fwire::Head h;
    vn::Order o;
    if (!fwire::get_head(p.data(), p.size(), h, o) || fwire::kHead + h.payload > p.size()) continue;
    out.insert(out.end(), p.begin() + fwire::kHead, p.begin() + static_cast<long>(fwire::kHead + h.payload));
    if (h.list_count) {
      vn::Reader r(p.data(), p.size(), o);
      if (!r.seek(h.list_offset)) continue;
      for (uint16_t k = 0; k < h.list_count; ++k) {
        fwire::Handle hd;
        uint16_t target, state;
        if (!fwire::get_handle(r, hd) || !r.u16(target) || !r.u16(state)) break;
        handles.push_back(hd);
      }
    }
  }
  return out;
}

// The command data's first manager command: its code and (for 0x4013) the attribute ids.
bool first_command(const Bytes &p, vn::Order o, fwire::CmdHead &c, uint16_t &client_code, uint16_t &code,
                   std::vector<uint32_t> &ids) {
  vn::Reader r(p.data(), p.size(), o);
  if (!fwire::get_cmd_head(r, c)) return false;
  const size_t codes = 32 + c.locale_len + c.cred_len, data = codes + c.code_len;
  uint32_t at = 0, count = 0;
  if (!r.peek_at(codes, client_code) || !r.peek_at(data + 56, at) || !r.peek_at(data + at + 4, code)) return false;
  if (code == 0x4013) {
    if (!r.peek_at(data + at + 8, count) || count > 64) return false;
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t id;
      if (!r.peek_at(data + at + 12 + 4 * k, id)) return false;
      ids.push_back(id);
    }
  }
  return true;
}

void on_command(uint32_t from, const Message &m) {
  std::vector<fwire::Handle> handles;
  const Bytes p = payload_of(m, handles);
  fwire::CmdHead c;
  uint16_t client_code = 0, code = 0;
  std::vector<uint32_t> ids;
  if (!first_command(p, m.order, c, client_code, code, ids)) {
    say("command from " + std::to_string(from) + " unreadable");
    return;
  }
  char line[160];
  std::snprintf(line, sizeof line, "command from %u genus %u code 0x%x handles %zu", from, c.genus, code, handles.size());
  say(line);
  if (c.genus != 4) return;
  if (code == 0x4013) last_get = m;
  fwire::Trailer t{m.head.index, m.head.seq, 0, 0, 0};
  std::vector<Bytes> recs;
  if (code == 0x4013) {
    for (size_t k = 0; k < handles.size(); ++k) {
      std::vector<fwire::Attr> attrs;
      for (uint32_t id : ids) {
        fwire::Attr a;
        a.index = id;
        a.value = fwire::far_value(id, a.name);
        attrs.push_back(a);
      }
      t.command = 0;
      t.flags = 1;
      recs.push_back(fwire::attr_record(kOrder, client_code, 0, true, handles[k], "VN.TestTypes", attrs, t));
    }
  } else if (code == 0x4006 || code == 0x4007) {
    // An enumerate: two resources of this node (the node identifier in the handle).
    vn::Writer w(kOrder);
    const uint32_t ncount = 2;
    const size_t fixed = 84 + 20 * ncount < 104 ? 104 : 84 + 20 * ncount;
    const std::string cls = "VN.TestTypes";
    const size_t trailer = (fixed + cls.size() + 1 + 7) / 8 * 8;
    w.u32(static_cast<uint32_t>(trailer + 24)).u32(client_code).u32(0).u32(1).u32(fwire::kNone).u32(fwire::kNone);
    w.u32(0).u32(fwire::kNone).u32(0).u32(fwire::kNone).u32(fwire::kNone).u32(fwire::kNone).u32(0);
    w.u32(static_cast<uint32_t>(trailer));
    fwire::put_handle(w, {c.class_id, 0, {0, 0, 0, 0}});
    w.u32(static_cast<uint32_t>(fixed)).u32(ncount);
    for (uint32_t k = 0; k < ncount; ++k)
      fwire::put_handle(w, {static_cast<uint16_t>(0x4000 | c.class_id), 0, {0x76726967, 3, 0, 100 + k}});
    while (w.size() < fixed) w.u8(0);
    w.cstr(cls);
    while (w.size() < trailer) w.u8(0);
    t.flags = 1;
    fwire::put_trailer(w, t);
    recs.push_back(w.take());
  } else {
    return;
  }
  fwire::Head h;
  h.seq = seq++;
  h.incarnation = incarnation;
  h.index = 1;
  auto packets = fwire::pack_responses(kOrder, h, recs);
  if (holding) {
    held.emplace_back(from, packets);
    say("held " + std::to_string(held.size()));
    return;
  }
  for (Bytes &pk : packets) send_packet(from, std::move(pk));
  say("answered " + std::to_string(from) + " records " + std::to_string(recs.size()));
}

// The answers to our own command: each record's trailer must lie at its word 52, 24 bytes from
// its end, and name our command; the last record carries the last flag.
void on_response(uint32_t from, const Message &m) {
  Bytes stream;
  for (const Bytes &p : m.packets) {
    fwire::Head h;
    vn::Order o;
    if (fwire::get_head(p.data(), p.size(), h, o) && fwire::kHead + h.payload <= p.size())
      stream.insert(stream.end(), p.begin() + fwire::kHead, p.begin() + static_cast<long>(fwire::kHead + h.payload));
  }
  vn::Reader r(stream.data(), stream.size(), m.order);
  int records = 0;
  bool ok = true;
  uint16_t last = 0;
  std::string value = "-";
  while (!r.empty()) {
    uint32_t len, zero;
    if (!r.u32(len) || !r.u32(zero) || len < 80 || len > r.remaining()) {
      ok = false;
      break;
    }
    Bytes rec(r.current(), r.current() + len);
    r.skip(len);
    ++records;
    uint32_t at = 0;
    vn::Reader rr(rec.data(), rec.size(), m.order);
    fwire::Trailer t;
    if (!rr.peek_at(52, at) || at + 24 != len || !rr.seek(at) || !fwire::get_trailer(rr, t)) {
      ok = false;
      continue;
    }
    bool mine = false;
    for (const Asked &a : asked) mine = mine || (a.seq == t.seq && a.index == t.index);
    ok = ok && mine;
    last = t.flags & 1;
    // The record as a client would read it: without its trailer.
    Bytes client(rec.begin(), rec.begin() + at);
    vn::Writer lw(m.order);
    lw.u32(at);
    std::memcpy(client.data(), lw.data().data(), 4);
    vq::wire::RspBlock b(sizeof(vq_query_rsp_t), 1);
    vq_query_rsp_t q{};
    if (vq::wire::decode_query(client.data(), client.size(), m.order, b, q) && q.vq_attr_count > 0 &&
        q.vq_attrs[0].vq_at_dtype == VN_INT32)
      value = std::to_string(q.vq_attrs[0].vq_at_value.val_int32);
    else if (q.vq_error.vq_errnum)
      value = "error-" + std::to_string(q.vq_error.vq_errnum);
  }
  say("answer from " + std::to_string(from) + " records " + std::to_string(records) + " trailer " + (ok ? "ok" : "bad") +
      " last " + std::to_string(last) + " value " + value);
}

void on_packet(uint32_t from, Bytes pkt) {
  seed("rx", pkt.data(), pkt.size());
  fwire::Head h;
  vn::Order o;
  if (!fwire::get_head(pkt.data(), pkt.size(), h, o)) return;
  Message &m = assembling[from];
  if (h.number == 1) {
    m = Message{h, o, {}};
  } else if (m.packets.empty() || h.seq != m.head.seq || h.number != m.packets.size() + 1) {
    m = Message{};
    return;
  }
  m.packets.push_back(std::move(pkt));
  if (h.number != h.count) return;
  Message done = std::move(m);
  assembling.erase(from);
  if (done.head.kind == 1) on_command(from, done);
  else if (done.head.kind == 2) on_response(from, done);
  else say("kind " + std::to_string(done.head.kind) + " from " + std::to_string(from));
}

// Our own get-attributes, in big-endian, on the given handle of `node`: the class, flags,
// client code and attributes of the last one received, the command written anew.
void ask(uint32_t node, const fwire::Handle &target) {
  if (last_get.packets.empty()) {
    say("nothing to ask with");
    return;
  }
  std::vector<fwire::Handle> ignored;
  fwire::CmdHead c;
  fwire::GetAttrs g;
  uint16_t code = 0;
  if (!first_command(payload_of(last_get, ignored), last_get.order, c, g.client_code, code, g.ids)) {
    say("bad template");
    return;
  }
  g.class_id = c.class_id;
  g.flags = c.flags;
  g.protocol = c.protocol;
  const Bytes p = fwire::get_attrs_command(kOrder, g);
  if (p.empty()) {
    say("no locale block");
    return;
  }
  if (p.size() + fwire::kHead + 24 > fwire::kMaxPayload) {
    say("too long");
    return;
  }
  fwire::Head h;
  h.kind = 1;
  h.seq = seq++;
  h.incarnation = incarnation;
  h.index = 2;
  h.payload = static_cast<uint32_t>(p.size());
  h.list_offset = static_cast<uint16_t>(fwire::kHead + p.size());
  h.list_count = 1;
  vn::Writer w(kOrder);
  fwire::put_head(w, h);
  w.bytes(p.data(), p.size());
  fwire::put_rh_entry(w, target, 0, 0);
  asked.push_back({h.seq, h.index});
  send_packet(node, w.take());
  say("asked " + std::to_string(node));
}

void on_line(const std::string &line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "hold") {
    std::string v;
    in >> v;
    holding = v == "on";
    say("holding " + v);
  } else if (verb == "release") {
    size_t n = 0;
    while (!held.empty()) {
      for (Bytes &pk : held.front().second) send_packet(held.front().first, std::move(pk));
      held.pop_front();
      ++n;
    }
    say("released " + std::to_string(n));
  } else if (verb == "ask") {
    uint32_t node;
    fwire::Handle t;
    unsigned h0, h1;
    in >> node >> std::hex >> h0 >> h1 >> t.w[0] >> t.w[1] >> t.w[2] >> t.w[3];
    t.h0 = static_cast<uint16_t>(h0);
    t.h1 = static_cast<uint16_t>(h1);
    ask(node, t);
  } else if (verb == "leave") {
    gp_vs_goodbye(group);
    joined = false;
    say("left");
  } else if (verb == "join") {
    join();
  } else if (verb == "quit") {
    std::exit(0);
  }
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seeds") == 0) seeds = argv[i + 1];
  int gs_fd = -1;
  int rc = -1;
  for (int i = 0; i < 100 && rc != 0; ++i) {
    rc = gp_vs_init(20, 8, &gs_fd, nullptr);
    if (rc != 0) usleep(100000);
  }
  if (rc != 0) {
    say("no group services " + std::to_string(rc));
    return 1;
  }
  join();
  std::string pending;
  std::vector<uint8_t> buf(PRM_MAX_PACKET + 64);
  for (;;) {
    pollfd fds[3] = {{0, POLLIN, 0}, {gs_fd, POLLIN, 0}, {prm_fd, POLLIN, 0}};
    poll(fds, prm_fd >= 0 ? 3 : 2, 50);
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char b[512];
      const ssize_t n = read(0, b, sizeof b);
      if (n <= 0) return 0;
      pending.append(b, static_cast<size_t>(n));
      for (size_t e; (e = pending.find('\n')) != std::string::npos;) {
        on_line(pending.substr(0, e));
        pending.erase(0, e + 1);
      }
    }
    if (fds[1].revents & POLLIN && gp_vs_dispatch(GP_VS_NON_BLOCKING) != 0) {
      say("group services gone");
      return 1;
    }
    if (!messaging) continue;
    for (;;) {
      uint32_t token = 0, len = static_cast<uint32_t>(buf.size());
      const int r = PrmRecvFrom(&token, buf.data(), &len, nullptr);
      if (r != 0) break;
      on_packet(token, Bytes(buf.begin(), buf.begin() + len));
    }
    PrmRetry();  // its timed work (retries of packets not yet delivered)
  }
}
