// Registration ids against a session's split words: the first 16 bytes are the four words,
// then 5-byte steps {operation, id} put, look up or remove registrations. The table must agree
// with a plain model of the slots and hold one slot per registration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "kvqd_conn.h"
#include "kvqd_ctb.h"
#include "kvqd_reg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 16) return 0;
  static cmd_trkng_blk_t *ctb = alloc_ctb(1, nullptr, 0, nullptr, 0, "C");
  log_conn_cb_t lc{};
  std::memcpy(lc.sess_values, data, 16);
  std::map<uint32_t, bool> model;
  for (size_t at = 16; at + 5 <= size; at += 5) {
    uint32_t id;
    std::memcpy(&id, data + at + 1, 4);
    uint32_t first, second;
    bool ok = reg_split_id(&lc, id, &first, &second) == REG_TABLE_OK;
    if (ok && (first >= 65536 || second >= 65536)) abort();
    uint32_t key = (first << 16) | second;
    switch (data[at] % 3) {
      case 0: {
        int rc = reg_table_put(&lc, id, ctb->index);
        int want = !ok ? REG_TABLE_BAD_ID : model.count(key) ? REG_TABLE_IN_USE : REG_TABLE_OK;
        if (rc != want) abort();
        if (rc == REG_TABLE_OK) model[key] = true;
        break;
      }
      case 1:
        if ((reg_get_reg_ctb(&lc, id, -1) != nullptr) != (ok && model.count(key))) abort();
        break;
      default:
        if ((reg_get_reg_ctb(&lc, id, 1) != nullptr) != (ok && model.count(key))) abort();
        if (ok) model.erase(key);
        break;
    }
    if (reg_table_slots(&lc) != model.size()) abort();
  }
  reg_table_free(&lc);
  return 0;
}
