// What the client-session fuzz target and its seed writer share: a signing mechanism whose
// signature anyone can compute, and the broker's reply messages.
#ifndef VN_FUZZ_VQ_REPLIES_H
#define VN_FUZZ_VQ_REPLIES_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "vn/bytes.h"
#include "vn/pmsg.h"
#include "vn/sec.h"

namespace vqfuzz {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kMech = 0x465A0001u;  // "FZ", mechanism 1
constexpr uint32_t N = 0xFFFFFFFFu;

// The signature: FNV-1a over the signed pieces, big-endian.
inline uint32_t fnv(const struct iovec *v, int n) {
  uint32_t h = 2166136261u;
  for (int i = 0; i < n; ++i)
    for (size_t k = 0; k < v[i].iov_len; ++k) h = (h ^ static_cast<const uint8_t *>(v[i].iov_base)[k]) * 16777619u;
  return h;
}

// Client rounds: the first sends "1"; a daemon token starting with 'c' asks for one more.
inline int mech_initiate(sec_context_t, const uint8_t *in, size_t len, sec_buffer_t out) {
  bool more = !in || (len > 0 && in[0] == 'c');
  out->length = more ? 1 : 0;
  out->value = more ? std::malloc(1) : nullptr;
  if (more) *static_cast<uint8_t *>(out->value) = '1';
  return more ? SEC_S_CONTINUE : SEC_S_OK;
}
inline int mech_accept(sec_context_t, const uint8_t *, size_t, sec_buffer_t out) {
  out->length = 0;
  out->value = nullptr;
  return SEC_S_OK;
}
inline int mech_sign(sec_context_t, const struct iovec *v, int n, sec_buffer_t sig) {
  vn::Writer w(vn::Order::big);
  w.u32(fnv(v, n));
  sig->length = 4;
  sig->value = std::malloc(4);
  std::memcpy(sig->value, w.data().data(), 4);
  return SEC_S_OK;
}
inline int mech_verify(sec_context_t, const struct iovec *v, int n, const sec_buffer_desc *sig) {
  uint32_t got;
  vn::Reader r(sig->value, sig->length > 0 ? static_cast<size_t>(sig->length) : 0, vn::Order::big);
  return r.u32(got) && r.empty() && got == fnv(v, n) ? SEC_S_OK : SEC_S_REFUSED;
}
inline uint32_t mech_attributes(sec_context_t) { return SEC_CTX_F_PROTECT; }
inline void mech_end(sec_context_t) {}

inline const sec_mech_ops_t kOps = {kMech, "fz", mech_accept, mech_initiate, mech_sign, mech_verify,
                                    mech_attributes, mech_end};

// A reply record: the 56-byte head, words 56 and 60, then data (padded to 8).
inline Bytes record(vn::Order o, uint32_t code, uint32_t id, uint32_t flags, uint32_t err, uint32_t reg, uint32_t w56,
                    uint32_t w60, const Bytes &data = {}) {
  vn::Writer w(o);
  w.u32(0).u32(code).u32(id).u32(flags).u32(reg).u32(N).u32(0).u32(N).u32(err).u32(N).u32(N).u32(N).u32(0).u32(N);
  w.u32(data.empty() ? w56 : 64).u32(data.empty() ? w60 : static_cast<uint32_t>(data.size()));
  w.bytes(data.data(), data.size());
  while (w.size() % 8) w.u8(0);
  w.put_u32_at(0, static_cast<uint32_t>(w.size()));
  return w.take();
}

// A reply message of the records: the header in the client's order (this machine's) but its
// length word, which is in the records' order; optionally led by the two signature blocks.
inline Bytes message(vn::Order rec_order, uint32_t seq, const std::vector<Bytes> &recs, bool sign) {
  const vn::Order me = vn::host_order();
  uint32_t n = static_cast<uint32_t>(recs.size());
  uint32_t first = (28 + 4 * n + 7) & ~7u, total = first;
  for (auto &r : recs) total += static_cast<uint32_t>(r.size());
  vn::Writer h(me);
  h.u32(total).u8(22).u8(vn_pmsg_host_order_code()).u8(1).u8(0).u32(VN_PMSG_MAGIC).u16(VN_PMSG_KIND_REPLY).u16(0);
  h.u32(seq).u32(first).u32(n);
  uint32_t off = first;
  for (auto &r : recs) {
    h.u32(off);
    off += static_cast<uint32_t>(r.size());
  }
  while (h.size() < first) h.u8(0);
  Bytes m = h.take();
  vn::store_u32(m.data(), total, rec_order);
  for (auto &r : recs) m.insert(m.end(), r.begin(), r.end());
  if (!sign) return m;
  struct iovec v1{m.data(), 32}, v2{m.data() + first, total - first};
  Bytes out;
  for (auto [v, mark] : {std::pair{&v1, 0xEF}, std::pair{&v2, 0xDF}}) {
    vn::Writer s(vn::Order::big);
    s.u8(0xFF).u16(4).u8(static_cast<uint8_t>(mark)).u32(fnv(v, 1));
    out.insert(out.end(), s.data().begin(), s.data().end());
  }
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

}  // namespace vqfuzz

#endif
