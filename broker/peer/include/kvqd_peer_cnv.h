// Byte-order conversion of what a peer of the other order sent: each converter swaps, in
// place, exactly the fields the broker reads of one structure. Results: 0, 9 (a structure or
// field that cannot be converted: unknown code, a count or offset leading outside the bytes, a
// field reached twice, nesting too deep) and 15 (bad byte-order bits). A message with 9 or 15
// is unusable: it is dropped, never used unconverted.
#ifndef KVQD_PEER_CNV_H
#define KVQD_PEER_CNV_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kvqd::peer {

constexpr int kCnvOk = 0;
constexpr int kCnvBad = 9;
constexpr int kCnvBadOrder = 15;

// The bytes being converted, with a mark per byte that was swapped: every field is found
// through the bounded reader before it is touched, and a byte is never swapped twice.
class CnvView {
 public:
  explicit CnvView(std::span<uint8_t> bytes) : b_(bytes), done_(bytes.size(), 0) {}
  size_t size() const { return b_.size(); }
  // Swaps the field of `width` bytes (2, 4, 8) at `off`; false outside the bytes or when a
  // byte of it was swapped already.
  bool swap(size_t off, size_t width);
  // The 32-bit (16-bit) field at `off` in this machine's order (after its swap), via the reader.
  bool get32(size_t off, uint32_t& v) const;
  bool get16(size_t off, uint16_t& v) const;
  // Swaps and reads a 32-bit count.
  bool count32(size_t off, uint32_t& v) { return swap(off, 4) && get32(off, v); }
  bool count16(size_t off, uint16_t& v) { return swap(off, 2) && get16(off, v); }

 private:
  std::span<uint8_t> b_;
  std::vector<uint8_t> done_;
};

// Byte-order test of a packet: 15 for bits other than 1 or 2; `flag` = the sender's order when
// it differs from this machine's, else 0.
int vn_peer_cnv_required(std::span<const uint8_t> packet, int& flag);

// Structure converters; `at` is the structure's offset in the view.
int vn_convert_peer_pmh(CnvView& v, size_t at);
int vn_convert_peer_pmc(CnvView& v, size_t at);
int vn_convert_peer_locinfo(CnvView& v, size_t at);
int vn_convert_peer_credinfo(CnvView& v, size_t at);
int vn_convert_peer_commands(CnvView& v, size_t at, uint8_t genus);
int vn_convert_peer_pmr(CnvView& v, size_t at, uint32_t count);
int vn_convert_peer_rh(CnvView& v, size_t at, uint32_t count);
int vn_convert_peer_prh(CnvView& v, size_t at);
int vn_convert_peer_prt(CnvView& v, size_t at);
int vn_convert_peer_psr(CnvView& v, size_t at);
int vn_convert_peer_prr(CnvView& v, size_t at);
int vn_convert_peer_ppdr(CnvView& v, size_t at, bool kind6);
int vn_convert_peer_pav(CnvView& v, size_t at);
int vn_convert_peer_pclr(CnvView& v, size_t at);
int vn_convert_peer_pfc(CnvView& v, size_t at);
int vn_convert_peer_cdef(CnvView& v, size_t at);

// One resource-manager command at `at` (its 8-byte head, then its code's fields).
int convert_rm_command(CnvView& v, size_t at);

// A typed value: the 8-byte slot at `slot`, offsets in it relative to `base`.
int convert_peer_value(CnvView& v, size_t slot, int32_t type, size_t base);

}  // namespace kvqd::peer

#endif
