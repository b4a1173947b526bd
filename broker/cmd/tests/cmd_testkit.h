// Test kit of the command layer: readers of what the session layer's own reply and
// tracking-block calls produced (the replies queued on a session, the blocks on
// routing_queue), a small class table behind the class-definition lookups, a session and a
// builder of client commands and messages.
#ifndef CMD_TESTKIT_H
#define CMD_TESTKIT_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <utility>
#include <string>
#include <vector>

#include "kvqd_conn.h"
#include "kvqd_domain.h"
#include "kvqd_ctb.h"
#include "kvqd_vqp.h"
#include "kvqd_vqputils.h"
#include "kvqd_vqputils_cmd.h"
#include "vn/cdef.h"

namespace cmdtest {

// ---- replies -------------------------------------------------------------------------------------
// A response record the session layer queued on a kit Session (completed replies first, then
// the one being assembled), read back from its bytes.
struct Reply {
  uint32_t code_word;
  uint32_t cmd_id;
  uint32_t slots;        // record slots of the reply message that holds it
  uint32_t rsp_size;     // the record's fixed part: where its descriptor starts
  uint32_t error;
  uint32_t batch_index;  // from a peer session's trailer; 0xffffffff for a client session
  uint32_t flag_word;    // offset 12 of the reply
  std::string text;      // its descriptor as ced_text() shows one; "" without
  std::vector<uint8_t> bytes;  // the reply's fixed part as the batch left it
};
// The replies of every live Session since reset_recording(), in the order the sessions were
// made; a session's replies stay readable after it is gone. Every read takes in what was
// queued since the last one.
class ReplyLog {
 public:
  using const_iterator = std::vector<Reply>::const_iterator;
  size_t size() const { return all().size(); }
  bool empty() const { return all().empty(); }
  const Reply &operator[](size_t i) const { return all()[i]; }
  const Reply &front() const { return all().front(); }
  const Reply &back() const { return all().back(); }
  const_iterator begin() const { return all().begin(); }
  const_iterator end() const { return all().end(); }
  operator const std::vector<Reply> &() const { return all(); }

 private:
  const std::vector<Reply> &all() const;
};
extern ReplyLog replies;
// A count the kit reads off the sessions; used as an int.
class KitCount {
 public:
  explicit KitCount(int (*read)()) : read_(read) {}
  operator int() const { return read_(); }
  friend std::ostream &operator<<(std::ostream &os, const KitCount &c) { return os << int(c); }

 private:
  int (*read_)();
};
extern const KitCount completed;  // reply messages completed (vqp_complete_response)
// Damaged records: a length word that is not the record's, or a descriptor that no longer
// reads (something wrote past the fixed part). Writes past the record itself are caught by a
// build with VN_SANITIZE=address.
extern const KitCount overruns;
// The text of a descriptor: "[<message number>]" and its arguments, the number found from the
// message's default text; a text that is not one of the daemon's messages is shown as it is.
std::string ced_text(const cmd_err_desc_t *ced);
// Forgets the replies read so far and frees those still queued on the live sessions.
void reset_recording();
// Takes the blocks off routing_queue and frees those on the session's lists; returns what the
// queued ones held, in queue order.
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
// Frees a block through the session layer's release, whatever its counts and flags say.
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

// ---- domains --------------------------------------------------------------------------------------
// The numbers whose bits are set in a map, ascending (none for null).
std::vector<uint32_t> bits(const vqp_bit_map_t *m);
// The ranges of a node list as {first, last} pairs (none for null).
std::vector<std::pair<uint16_t, uint16_t>> ranges(const node_list_t *l);

// Handles of resources: on a managed node (node ID 0x2_0000_0000 + number, bit 0x4000) and of
// a cluster resource of the peer domain with that internal cluster ID (fourth word negative).
vn_resource_handle_t node_handle(uint16_t class_id, uint32_t node);
vn_resource_handle_t cluster_handle(uint16_t class_id, uint64_t cid);

// Undoes a test's peer-domain set-up: the management-node peer domains, the preferred-node
// cache and its hook, the classes with their run-time state, the node-ID hash table and the
// domain tables.
void clear_domain_state();

// A domain's node table for a test: the given entries in a table of `size` node numbers, set
// into cluster_domain_info[index] with the table type; with `hash`, also added to the node-ID
// hash table. Installing again replaces the entries (the hash table is emptied first). The
// fixture still clears cluster_domain_info and the hash table in its TearDown.
class TestDomain {
 public:
  void install(uint32_t index, uint32_t table_type, uint32_t size,
               std::vector<node_ID_info_t> entries, bool hash = true);
  cluster_domain_info_t *domain() const;
  // The table's slot of a node number (a test may empty it).
  node_ID_info_t *&operator[](uint32_t number) { return by_number_.at(number); }
  std::vector<node_ID_info_t> nodes;

 private:
  uint32_t index_ = 0;
  uint32_t table_[2] = {};
  std::vector<node_ID_info_t *> by_number_;
};

// Cluster ids of the two management-node peer domains the domain tests build.
constexpr uint64_t kAlphaCid = 0x1111111100000010ull;
constexpr uint64_t kBetaCid = 0x2222222200000020ull;

// A management domain of managed nodes 1..count (ids 0x2_0000_0000 + n, all up, level 16) in a
// table of 10 numbers, every node serving every class, with the preferred-node cache kept up to
// date as domains are added (as the daemon wires it).
void install_managed_domain(TestDomain &d, uint16_t count);

// ---- session -------------------------------------------------------------------------------------
// A client session (socket 3, nothing is ever written to it); its replies are read into
// `replies` and freed with it.
struct Session {
  log_conn_cb_t lc{};
  explicit Session(uint32_t version = 22, uint32_t scope = LCCB_F_SCOPE_LOCAL);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;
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
