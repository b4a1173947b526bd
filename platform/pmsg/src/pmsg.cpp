// Byte-order conversion of client protocol messages and the locale block.
#include "vn/pmsg.h"
#include "vn/pmsg_cmds.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vn/bytes.h"

namespace {

uint32_t load32(const uint8_t *p) { return vn::load_u32(p, vn::host_order()); }
using vn::swap_u16_at;
using vn::swap_u32_at;
// Swaps the words from offset 0 up to and including `last_word_off`, as far as they lie
// inside the command.
void swap_words(uint8_t *cmd, uint32_t len, uint32_t last_word_off) {
  for (uint32_t off = 0; off <= last_word_off && off + 4 <= len; off += 4) {
    if (off == 0) continue;  // the length word is converted by the caller
    swap_u32_at(cmd + off);
  }
}

int cnv_head(uint8_t *cmd, uint32_t len) {
  swap_words(cmd, len, 28);
  return 0;
}
// Start session: mode word, locale block, methods list, session information to 88.
int cnv_start_session(uint8_t *cmd, uint32_t len) {
  swap_words(cmd, len, 88);
  return 0;
}
// Negotiate: locale block, version count at 40, the versions from 44.
int cnv_negotiate(uint8_t *cmd, uint32_t len) {
  swap_words(cmd, len, 40);
  if (len < 44) return 0;
  uint32_t n = load32(cmd + 40);
  if (n > (len - 44) / 4) return -1;
  for (uint32_t i = 0; i < n; ++i) swap_u32_at(cmd + 44 + 4 * i);
  return 0;
}
// Reconcile methods, authenticate: one {offset, length} item at 32.
int cnv_item(uint8_t *cmd, uint32_t len) {
  swap_words(cmd, len, 36);
  return 0;
}
int cnv_protect(uint8_t *cmd, uint32_t len) {
  swap_words(cmd, len, 32);
  return 0;
}

// The order of a locale block's words, told by its magic; version and count are read as bytes.
bool locale_order(const void *block, uint32_t len, vn::Order &o) {
  if (len < 8 + 4 * VN_PMSG_LOCALE_FORMS) return false;
  const uint8_t *b = static_cast<const uint8_t *>(block);
  const uint32_t raw = load32(b);
  const vn::Order host = vn::host_order();
  if (raw == VN_PMSG_LOCALE_MAGIC)
    o = host;
  else if (__builtin_bswap32(raw) == VN_PMSG_LOCALE_MAGIC)
    o = host == vn::Order::big ? vn::Order::little : vn::Order::big;
  else
    return false;
  const uint16_t version = vn::load_u16(b + 4, vn::Order::big), count = vn::load_u16(b + 6, vn::Order::big);
  return version == 1 && count >= VN_PMSG_LOCALE_FORMS;
}

struct CmdCnv {
  uint32_t code;
  vn_pmsg_cmd_cnv_t fn;
};
// Session-start commands; the batch commands have their table in pmsg_cmds.cpp.
constexpr CmdCnv kConverters[] = {
    {0x00000001u, cnv_start_session}, {0x00000002u, cnv_item},
    {0x0000002cu, cnv_negotiate},     {0x0000002du, cnv_item},
    {0x0000002eu, cnv_start_session}, {0x01000037u, cnv_protect},
};

}  // namespace

extern "C" {

uint8_t vn_pmsg_host_order_code(void) {
  return std::endian::native == std::endian::little ? VN_PMSG_LITTLE_ENDIAN : VN_PMSG_BIG_ENDIAN;
}

uint32_t vn_pmsg_next_buffer_size(uint32_t size, uint32_t total) {
  constexpr uint32_t kRoom = 64u * 1024u;
  uint32_t room = std::max(kRoom, size <= UINT32_MAX / 2 ? 2 * size : UINT32_MAX);
  return std::min(total, room);
}

int vn_pmsg_cnv_required_1(const void *msg, int *cnv) {
  if (!msg || !cnv) return -1;
  uint8_t code = static_cast<const uint8_t *>(msg)[5] & 3;
  if (code != VN_PMSG_BIG_ENDIAN && code != VN_PMSG_LITTLE_ENDIAN) return -1;
  *cnv = code != vn_pmsg_host_order_code();
  return 0;
}

int vn_pmsg_convert_kvqcp_hdr_1(void *hdr, uint32_t noffsets) {
  if (!hdr) return -1;
  uint8_t *h = static_cast<uint8_t *>(hdr);
  swap_u32_at(h + 0);
  swap_u32_at(h + 8);
  swap_u16_at(h + 12);
  swap_u16_at(h + 14);
  swap_u32_at(h + 16);
  swap_u32_at(h + 20);
  swap_u32_at(h + 24);
  for (uint32_t i = 0; i < noffsets; ++i) swap_u32_at(h + 28 + 4 * i);
  return 0;
}

int vn_pmsg_convert_kvqcp_offsets_1(void *offsets, uint32_t count) {
  uint8_t *p = static_cast<uint8_t *>(offsets);
  for (uint32_t i = 0; i < count; ++i) swap_u32_at(p + 4 * i);
  return 0;
}

vn_pmsg_cmd_cnv_t vn_pmsg_command_converter(uint32_t code) {
  for (const auto &c : kConverters)
    if (c.code == code) return c.fn;
  if (vn_pmsg_cmd_cnv_t batch = vn_pmsg_batch_command_converter(code)) return batch;
  return cnv_head;
}

int vn_pmsg_convert_kvqcp_commands_1(void *msg) {
  if (!msg) return -1;
  uint8_t *m = static_cast<uint8_t *>(msg);
  uint32_t total = load32(m), n = load32(m + 24);
  if (total < VN_PMSG_HDR_LEN || n == 0 || n > (total - 28) / 4) return -1;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t off = load32(m + (i == 0 ? 28 : 28 + 4 * i));
    if (off < 28 + 4 * n || off > total || total - off < 12) return -1;
    uint8_t *cmd = m + off;
    swap_u32_at(cmd);
    uint32_t len = load32(cmd);
    if (len < 12 || len > total - off) return -1;
    uint32_t code = __builtin_bswap32(load32(cmd + 4));
    // A batch command whose own count or offset does not fit is converted as far as it goes
    // and left to validation, which answers it as it answers a client of this order; a
    // session-start command that does not fit ends the session in either order.
    if (vn_pmsg_cmd_cnv_t batch = vn_pmsg_batch_command_converter(code)) {
      (void)batch(cmd, len);
      continue;
    }
    if (vn_pmsg_command_converter(code)(cmd, len) != 0) return -1;
  }
  return 0;
}

int vn_pmsg_size_protocol_locale_info_1(cu_locale_info_t **info, int *size) {
  if (!info || !*info || !size) return -1;
  size_t n = 8 + 4 * VN_PMSG_LOCALE_FORMS;
  for (int i = 0; i < VN_PMSG_LOCALE_FORMS; ++i) {
    const char *s = i < CU_LOCALE_CATEGORIES ? (*info)->li_category[i] : (*info)->li_codeset;
    n += (s ? std::strlen(s) : 0) + 1;
  }
  n = (n + 7) & ~size_t(7);
  if (n > VN_PMSG_LOCALE_MAX) return -1;
  *size = static_cast<int>(n);
  return 0;
}

int vn_pmsg_build_protocol_locale_info_1(cu_locale_info_t **info, void *buf, int size) {
  int need = 0;
  if (!buf || vn_pmsg_size_protocol_locale_info_1(info, &need) != 0 || size < need) return -1;
  // The magic and the offsets in host order; version and count big-endian, as bytes.
  vn::Writer w(vn::host_order());
  w.u32(VN_PMSG_LOCALE_MAGIC).u8(0).u8(1).u8(0).u8(VN_PMSG_LOCALE_FORMS);
  uint32_t off = 8 + 4 * VN_PMSG_LOCALE_FORMS;
  std::string names;
  for (int i = 0; i < VN_PMSG_LOCALE_FORMS; ++i) {
    const char *s = i < CU_LOCALE_CATEGORIES ? (*info)->li_category[i] : (*info)->li_codeset;
    w.u32(off + static_cast<uint32_t>(names.size()));
    names += s ? s : "";
    names.push_back('\0');
  }
  w.str(names);
  w.zeros(static_cast<size_t>(need) - w.size());
  std::memset(buf, 0, static_cast<size_t>(size));
  std::memcpy(buf, w.data().data(), w.size());
  return 0;
}

int vn_pmsg_get_locale_1(const void *block, uint32_t len, int form, char **locale) {
  if (!block || !locale || form < 0 || form >= VN_PMSG_LOCALE_FORMS || len > VN_PMSG_LOCALE_MAX)
    return -1;
  vn::Order o;
  if (!locale_order(block, len, o)) return -1;
  vn::Reader r(block, len, o);
  uint32_t off;
  if (!r.seek(8 + 4u * static_cast<uint32_t>(form)) || !r.u32(off) || !r.seek(off)) return -1;
  std::string name;
  if (!r.cstr(name) || name.size() > 255) return -1;
  if (name.find('/') != std::string::npos || (!name.empty() && name[0] == '.')) return -1;
  char *out = static_cast<char *>(std::malloc(name.size() + 1));
  if (!out) return -1;
  std::memcpy(out, name.c_str(), name.size() + 1);
  *locale = out;
  return 0;
}

int vn_pmsg_locale_to_host_1(void *block, uint32_t len) {
  vn::Order o;
  if (!block || len > VN_PMSG_LOCALE_MAX || !locale_order(block, len, o)) return -1;
  if (o == vn::host_order()) return 0;
  uint8_t *b = static_cast<uint8_t *>(block);
  swap_u32_at(b);
  for (uint32_t i = 0; i < VN_PMSG_LOCALE_FORMS; ++i) swap_u32_at(b + 8 + 4 * i);
  return 0;
}

}  // extern "C"
