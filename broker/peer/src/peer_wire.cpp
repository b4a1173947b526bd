#include "kvqd_peer_wire.h"

#include <cstdio>

#include "kvqd_peer_cnv.h"
#include "vn/bytes.h"

namespace kvqd::peer {

const char* bad_name(Bad b) {
  switch (b) {
    case Bad::none: return "none";
    case Bad::short_packet: return "short packet";
    case Bad::long_packet: return "long packet";
    case Bad::byte_order: return "byte order";
    case Bad::format: return "format";
    case Bad::kind: return "kind";
    case Bad::seq: return "sequence number";
    case Bad::numbering: return "packet numbering";
    case Bad::payload: return "payload length";
    case Bad::list: return "list";
    case Bad::too_big: return "message too long";
  }
  return "?";
}

uint16_t max_packets(uint8_t kind) {
  switch (kind) {
    // A batch of commands or their responses: up to 16 MiB.
    case kCommand:
    case kResponse: return 4096;
    // A class-definition file: up to 4 MiB.
    case kCdefData: return 1024;
    // Notifications of a domain's node list (3000 nodes fit in 7 packets), class lists.
    default: return 64;
  }
}

Bad check_header(std::span<uint8_t> packet, PeerHdr& h, int& cnv) {
  cnv = 0;
  if (packet.size() < kHdrLen) return Bad::short_packet;
  if (packet.size() > kMaxPacket) return Bad::long_packet;
  if (vn_peer_cnv_required(packet, cnv) != kCnvOk) return Bad::byte_order;
  if (cnv) {
    CnvView v(packet.first(kHdrLen));
    if (vn_convert_peer_pmh(v, 0) != kCnvOk) return Bad::byte_order;
  }
  vn::Reader r(packet.data(), packet.size(), vn::host_order());
  PeerHdr t;
  if (!r.u8(t.format) || !r.u8(t.order) || !r.u8(t.addressing) || !r.u8(t.kind) || !r.u32(t.seq) ||
      !r.u64(t.incarnation) || !r.u32(t.index) || !r.u16(t.pkt_no) || !r.u16(t.pkt_count) ||
      !r.u32(t.payload_len) || !r.u16(t.list_off) || !r.u16(t.list_count) || !r.u16(t.node_flag))
    return Bad::short_packet;
  t.order &= 3;
  if (t.format != 1) return Bad::format;
  if (t.kind == 0 || t.kind > kCdefData) return Bad::kind;
  if (t.seq == 0) return Bad::seq;
  if (t.pkt_count == 0 || t.pkt_no == 0 || t.pkt_no > t.pkt_count) return Bad::numbering;
  if (t.pkt_count > max_packets(t.kind)) return Bad::too_big;
  if (t.payload_len > kMaxPayload || t.payload_len > packet.size() - kHdrLen) return Bad::payload;
  size_t end = kHdrLen + t.payload_len;
  // Lists sit behind the payload, inside what came.
  if (t.kind == kCommand && t.list_count) {
    if (t.list_off < end || size_t(t.list_off) + size_t(t.list_count) * 24 > packet.size()) return Bad::list;
  } else if (t.kind == kSamiResponse && t.list_off) {
    if (t.list_off < end || t.list_off >= packet.size()) return Bad::list;
  }
  h = t;
  return Bad::none;
}

int convert_payload(std::span<uint8_t> packet, const PeerHdr& h) {
  CnvView v(packet.first(kHdrLen + h.payload_len));
  CnvView whole(packet);
  const size_t p = kHdrLen;
  switch (h.kind) {
    case kCommand: {
      if (h.list_count && vn_convert_peer_pmr(whole, h.list_off, h.list_count) != kCnvOk) return kCnvBad;
      if (h.pkt_no != 1 || h.payload_len == 0) return kCnvOk;
      if (vn_convert_peer_pmc(v, p) != kCnvOk) return kCnvBad;
      vn::Reader r(packet.data(), packet.size(), vn::host_order());
      uint8_t genus = 0;
      uint16_t loc_off = 0;
      uint32_t loc = 0, cred = 0, codes = 0, data = 0;
      if (!r.seek(p + 4) || !r.u8(genus) || !r.skip(1) || !r.u16(loc_off) || !r.seek(p + 16) || !r.u32(loc) ||
          !r.u32(cred) || !r.u32(codes) || !r.u32(data))
        return kCnvBad;
      if (loc_off != 32) return kCnvBad;
      // The blocks behind the header are converted here only when the whole command is in this
      // packet; a longer one is converted by its processor once its packets are joined.
      uint64_t at = p + 32;
      if (at + uint64_t(loc) + cred + codes + data > v.size()) return kCnvOk;
      if (loc && vn_convert_peer_locinfo(v, at) != kCnvOk) return kCnvBad;
      at += loc;
      if (cred && vn_convert_peer_credinfo(v, at) != kCnvOk) return kCnvBad;
      at += uint64_t(cred) + codes;
      return vn_convert_peer_commands(v, size_t(at), genus);
    }
    case kResponse: {
      // Record heads, and the trailer of each record this packet holds whole; the record
      // itself travels on in the responder's order.
      vn::Reader r(packet.data(), kHdrLen + h.payload_len, vn::host_order());
      if (!r.seek(p)) return kCnvBad;
      while (r.remaining() >= 8) {
        size_t at = r.position();
        uint32_t len = 0;
        if (vn_convert_peer_prh(v, at) != kCnvOk || !r.u32(len) || !r.skip(4)) return kCnvBad;
        if (len > r.remaining()) break;
        vn::Reader rec(r.current(), len, h.order == 1 ? vn::Order::big : vn::Order::little);
        uint32_t toff = 0;
        if (!rec.seek(52) || !rec.u32(toff) || toff > len || len - toff < 24) return kCnvBad;
        if (vn_convert_peer_prt(v, at + 8 + toff) != kCnvOk) return kCnvBad;
        r.skip(len);
      }
      return kCnvOk;
    }
    case kSamiResponse: {
      uint32_t status = 0;
      if (vn_convert_peer_psr(v, p) != kCnvOk || !v.get32(p, status)) return kCnvBad;
      if (status == 0 && h.list_count && vn_convert_peer_rh(whole, h.list_off, h.list_count) != kCnvOk)
        return kCnvBad;
      return kCnvOk;
    }
    case kReject: return vn_convert_peer_prr(v, p);
    case kPdNotify: return vn_convert_peer_ppdr(v, p, false);
    case kPdNotifyLevel: return vn_convert_peer_ppdr(v, p, true);
    case kLevelNotify: return vn_convert_peer_pav(v, p);
    case kClassList: return vn_convert_peer_pclr(v, p);
    case kFetchRequest: return vn_convert_peer_pfc(v, p);
    case kCdefData: return vn_convert_peer_cdef(v, p);
  }
  return kCnvBad;
}

std::vector<uint8_t> put_header(const PeerHdr& h) {
  vn::Writer w(vn::host_order());
  w.reserve(kHdrLen);
  uint8_t order = vn::host_order() == vn::Order::big ? 1 : 2;
  w.u8(1).u8(order).u8(h.addressing).u8(h.kind).u32(h.seq).u64(h.incarnation).u32(h.index);
  w.u16(h.pkt_no).u16(h.pkt_count).u32(h.payload_len).u16(h.list_off).u16(h.list_count).u16(h.node_flag);
  for (int k = 0; k < 14; ++k) w.u8(0);
  return w.take();
}

std::vector<std::vector<uint8_t>> class_list_payloads(const std::vector<ClassListEntry>& classes) {
  std::vector<std::vector<uint8_t>> out;
  size_t i = 0;
  do {
    // As many entries as fit with their names.
    size_t k = i, names = 0;
    while (k < classes.size()) {
      const size_t len = classes[k].name.size() + 1;
      if (4 + 12 * (k - i + 1) + names + len > kMaxPayload || len > 0xFFFF) break;
      names += len;
      ++k;
    }
    if (k == i && i < classes.size()) {  // a name no packet can hold is left out
      ++i;
      continue;
    }
    const uint16_t count = static_cast<uint16_t>(k - i);
    vn::Writer w(vn::host_order());
    w.u16(count).u16(static_cast<uint16_t>(4 + 12 * count));
    uint16_t at = 0;
    for (size_t j = i; j < k; ++j) {
      const uint16_t len = static_cast<uint16_t>(classes[j].name.size() + 1);
      w.u32(classes[j].id).u32(classes[j].version).u16(at).u16(len);
      at = static_cast<uint16_t>(at + len);
    }
    for (size_t j = i; j < k; ++j) {
      w.bytes(classes[j].name.data(), classes[j].name.size());
      w.u8(0);
    }
    out.push_back(w.take());
    i = k;
  } while (i < classes.size());
  return out;
}

Assembly::Result Assembly::take(const PeerHdr& h, std::vector<uint8_t> packet,
                                std::vector<std::vector<uint8_t>>& out) {
  bool continues = !pkts_.empty() && h.seq == first_.seq && h.incarnation == first_.incarnation &&
                   h.pkt_no == last_ + 1 && h.pkt_count == first_.pkt_count && h.kind == first_.kind;
  if (!continues) {
    pkts_.clear();
    bytes_ = 0;
    if (h.pkt_no != 1) return Result::dropped;
    first_ = h;
  }
  last_ = h.pkt_no;
  bytes_ += packet.size();
  pkts_.push_back(std::move(packet));
  if (h.pkt_no != h.pkt_count) return Result::incomplete;
  out = std::move(pkts_);
  pkts_.clear();
  bytes_ = 0;
  return Result::complete;
}

std::optional<std::pair<uint32_t, double>> BadCount::bad(double now) {
  ++count_;
  double elapsed = now - start_;
  if (elapsed < 600 && count_ < 600) return std::nullopt;
  std::pair<uint32_t, double> line{count_, elapsed / 60.0};
  if (elapsed >= 600) start_ = now;
  count_ = 0;
  return line;
}

Receiver::Receiver(NodeView sr, NodeView dd, NodeView mn, Dispatch d, Log log, Clock clock)
    : views_{std::move(sr), std::move(dd), std::move(mn)},
      dispatch_(std::move(d)),
      log_(std::move(log)),
      clock_(std::move(clock)),
      badc_(clock_()) {}

void Receiver::count_bad() {
  ++bad_total_;
  if (auto line = badc_.bad(clock_())) {
    char b[160];
    std::snprintf(b, sizeof b, "2610-217 Received %u unrecognized messages in the last %f minutes. Service is %s.",
                  line->first, line->second, "kvq");
    if (log_) log_(b);
  }
}

void Receiver::library_bad() { count_bad(); }

void Receiver::forget(int domain, uint32_t node) {
  auto it = conns_.find({domain, node});
  if (it != conns_.end()) it->second.clear();
}

namespace {
int domain_of(uint32_t token) { return (token & 0x10000000u) ? 1 : (token & 0x20000000u) ? 2 : 0; }
uint32_t slots_of(const NodeView& nv) { return nv.live_slots ? nv.live_slots() : nv.slots; }
}  // namespace

bool Receiver::unreported(uint32_t token) const {
  const NodeView& nv = views_[domain_of(token)];
  uint32_t node = token & ~0x30000000u;
  return node >= 1 && node < slots_of(nv) && (!nv.reported || !nv.reported(node));
}

void Receiver::packet(uint32_t token, std::vector<uint8_t> bytes) {
  int domain = domain_of(token);
  uint32_t node = token & ~0x30000000u;
  const NodeView& nv = views_[domain];
  if (node < 1 || node >= slots_of(nv)) return count_bad();
  ++received_;
  if (!nv.reported || !nv.reported(node)) {
    ++unreported_;
    return;
  }
  PeerHdr h;
  int cnv = 0;
  if (check_header(bytes, h, cnv) != Bad::none) {
    --received_;
    return count_bad();
  }
  Assembly& a = conns_[{domain, node}];
  // Response records may span packets: their heads and trailers are read in the responder's
  // order once the message is whole (the response processor), never per packet.
  if (cnv && h.kind != kResponse && convert_payload(bytes, h) != 0) {
    a.clear();
    --received_;
    return count_bad();
  }
  std::vector<std::vector<uint8_t>> msg;
  if (a.take(h, std::move(bytes), msg) != Assembly::Result::complete) return;
  if (dispatch_) dispatch_(h.kind, node, domain, msg, cnv);
}

}  // namespace kvqd::peer
