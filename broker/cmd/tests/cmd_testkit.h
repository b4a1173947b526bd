// Test kit of the command layer: a recording stand-in for the session layer's reply and
// tracking-block calls, a small class table behind the class-definition lookups, a session
// and a builder of client commands and messages.
#ifndef CMD_TESTKIT_H
#define CMD_TESTKIT_H

#include <cstdint>
#include <utility>
#include <string>
#include <vector>

#include "kvqd_conn.h"
#include "kvqd_ctb.h"
#include "kvqd_vqp.h"
#include "kvqd_vqputils.h"
#include "kvqd_vqputils_cmd.h"
#include "vn/cdef.h"

namespace cmdtest {

// ---- recorded replies -------------------------------------------------------------------------
struct Reply {
  uint32_t code_word;
  uint32_t cmd_id;
  uint32_t slots;
  uint32_t rsp_size;
  uint32_t error;
  uint32_t batch_index;
  uint32_t flag_word;  // offset 12 of the reply
  std::string text;    // the descriptor's text: "[msg] arg arg"
  std::vector<uint8_t> bytes;  // the reply's fixed part as the batch left it
};
extern std::vector<Reply> replies;
extern int completed;  // vqp_complete_response calls
extern int overruns;   // bytes written past a reply's size
// The text a descriptor carries in this kit: "[<message number>]" and its arguments.
std::string ced_text(const cmd_err_desc_t *ced);
void reset_recording();
// Frees the blocks on routing_queue and the session lists; returns them in queue order.
struct Routed {
  uint32_t targets;
  uint32_t flags;
  uint32_t flags2;
  uint16_t class_id;
  uint8_t genus;
  std::vector<uint16_t> codes;
  std::vector<uint32_t> ids;
  std::vector<std::vector<uint8_t>> segments;  // the command buffer's used slots
  std::vector<std::pair<uint16_t, uint16_t>> node_ranges;
  uint32_t single_node = 0;
};
std::vector<Routed> drain_routing_queue(log_conn_cb_t *lc);
void free_block(cmd_trkng_blk_t *c);

// ---- class table --------------------------------------------------------------------------------
struct PAttr {
  PAttr(std::string n, int32_t i, int32_t t, uint32_t p = 0x10,
        std::vector<std::pair<uint32_t, uint32_t>> v = {})
      : name(std::move(n)), id(i), type(t), props(p), varieties(std::move(v)) {}
  std::string name;
  int32_t id;
  int32_t type;
  uint32_t props;  // 0x10: Select
  std::vector<std::pair<uint32_t, uint32_t>> varieties;
};
struct DAttr {
  DAttr(std::string n, int32_t i, int32_t t, uint32_t v = 0)
      : name(std::move(n)), id(i), type(t), var_type(v) {}
  std::string name;
  int32_t id;
  int32_t type;
  uint32_t var_type;
};
struct Action {
  Action(std::string n, uint32_t i, bool in = false, bool rsp = false)
      : name(std::move(n)), id(i), sd_input(in), sd_resp(rsp) {}
  std::string name;
  uint32_t id;
  bool sd_input;
  bool sd_resp;
};
struct ClassDef {
  ClassDef(std::string n, uint16_t i, uint32_t p) : name(std::move(n)), id(i), props(p) {}
  std::string name;
  uint16_t id;
  uint32_t props;
  std::vector<PAttr> pattrs, pattrsC;
  std::vector<DAttr> dattrs, dattrsC;
  std::vector<Action> actions, actionsC;
  int32_t locator = -1;  // attribute id of the locator
  uint16_t max_variety = 1;
  bool acls = false;
  bool define_input = false;
};
// Installs the classes as the loaded class definitions (replacing any before).
void install_classes(const std::vector<ClassDef> &defs);
void clear_classes();
// A standard set used by most tests: see class_fixture.cpp.
std::vector<ClassDef> standard_classes();
enum : uint16_t { C_FS = 3, C_NOATTR = 4, C_DIVIDED = 5, C_GLOBAL = 6, C_CENTRAL = 7, C_PLAIN = 8 };

// ---- session -------------------------------------------------------------------------------------
struct Session {
  log_conn_cb_t lc{};
  explicit Session(uint32_t version = 22, uint32_t scope = LCCB_F_SCOPE_LOCAL);
  ~Session();
};

// ---- commands --------------------------------------------------------------------------------------
// Builds one command: fixed words at given offsets, strings placed after the fixed part with
// their offsets patched in, an optional data area.
class CmdBuilder {
 public:
  explicit CmdBuilder(uint32_t code_word, uint32_t id = 7, uint32_t fixed_len = 96);
  CmdBuilder &word(uint32_t off, uint32_t v);
  CmdBuilder &word64(uint32_t off, uint64_t v);
  CmdBuilder &str(uint32_t field_off, const std::string &s);  // string, offset into field
  CmdBuilder &names(uint32_t count_off, uint32_t offs_off, const std::vector<std::string> &n);
  CmdBuilder &handle(uint32_t off, uint16_t class_id, uint32_t id3 = 1);
  // Data area: appended at the end; words 20/24 set.
  CmdBuilder &data(const std::vector<uint8_t> &d);
  // A word that build() sets to the data area's offset (from the command's start) plus delta.
  CmdBuilder &data_ref(uint32_t field_off, uint32_t delta = 0);
  // Every word written from here on, and the words build() fills in, are in the other byte
  // order (a client of the other order); strings keep their bytes.
  CmdBuilder &other_order();
  std::vector<uint8_t> build() const;

 private:
  bool swap_ = false;
  void put(std::vector<uint8_t> &b, uint32_t off, uint32_t v) const;
  uint32_t fixed_;
  std::vector<uint8_t> buf_;
  std::vector<std::pair<uint32_t, std::string>> strings_;
  std::vector<uint8_t> data_;
  std::vector<std::pair<uint32_t, uint32_t>> data_refs_;
  bool has_data_ = false;
};

// A whole message: header (count, offsets, flags), then the commands.
std::vector<uint8_t> make_message(const std::vector<std::vector<uint8_t>> &cmds, bool ordered = false);
// A message copy in kvqd_malloc'ed memory (the batch frees it).
uint8_t *to_heap(const std::vector<uint8_t> &msg);

}  // namespace cmdtest

#endif
