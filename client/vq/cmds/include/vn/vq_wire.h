// The client commands and their replies on the wire: one encoder per command kind (a command's
// bytes from its length word on; the session layer adds the message header and the command
// identifier at 8) and one decoder per reply kind into the response types of vq_cmds.h.
// Encoders write in a chosen byte order (the host's by default); decoders take the order the
// records came in and check every offset, count and length against the record.
#ifndef VN_VQ_WIRE_H
#define VN_VQ_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vn/bytes.h"
#include "vn/pvalue.h"
#include "vn/vq_cmds.h"

namespace vq::wire {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Code words of the client command table.
enum Code : uint32_t {
  REG_SELECT = 0x48000003u,
  UNREG = 0x10000008u,
  ENUM = 0x00000009u,
  QUERY_P_SELECT = 0x8800000au,
  QUERY_D_SELECT = 0x0800000bu,
  QUERY_P_HANDLE = 0x8000000cu,
  QUERY_D_HANDLE = 0x0000000du,
  QDEF_CLASS = 0x00000010u,
  QDEF_P_ATTR = 0x00000011u,
  QDEF_D_ATTR = 0x00000012u,
  QDEF_SD = 0x00000014u,
  QDEF_VV = 0x00000015u,
  QDEF_ACTION = 0x00000016u,
  DEFINE = 0x0000001au,
  UNDEFINE = 0x0000001bu,
  REFRESH_CONFIG = 0x0000001cu,
  SET_SELECT = 0x8800001eu,
  SET_HANDLE = 0x8000001fu,
  RESET = 0x80000028u,
  EVENT = 0x20000030u,
  EVENT_CLASS = 0x20000031u,
  QUERY_EVENT = 0x02000032u,
  ACTION = 0x80000033u,
  ONLINE = 0x80000035u,
  OFFLINE = 0x80000036u,
  EVENT_CLASS_NODE = 0x20000039u,
  QUERY_P_CLASS_PD = 0x0400003au,
  QUERY_D_CLASS_PD = 0x0400003bu,
  SET_CLASS_PD = 0x0400003cu,
  ACTION_CLASS_PD = 0x0400003du,
  ENUM_PERMITTED = 0x0000003eu,
  GET_ACL_SELECT = 0x0800003fu,
  GET_ACL_HANDLE = 0x00000040u,
  GET_ACL_CLASS = 0x04000041u,
  SET_ACL_SELECT = 0x08000042u,
  SET_ACL_HANDLE = 0x00000043u,
  SET_ACL_CLASS = 0x04000044u,
};
// Code-word bits: may join an ordered group; a reply or event code.
constexpr uint32_t kOrderedOk = 0x80000000u;
constexpr uint32_t kEventBit = 0x20000000u;
// Command flag: a target block follows.
constexpr uint32_t kHasTargetBlock = 0x8u;

// A list of names as the callers pass them.
struct Names {
  const char *const *v = nullptr;
  uint32_t n = 0;
};

// ---- encoders: false (with *err) for an argument that cannot be carried ----

struct Enc {
  vn::Order order = vn::host_order();
  std::string *err = nullptr;
};

bool reg_event_select(Bytes &out, vq_reg_id_t id, uint32_t options, const char *cls,
                      const char *select, Names attrs, const char *expr, const char *rearm,
                      Enc e = {});
bool unreg_event(Bytes &out, vq_reg_id_t id, Enc e = {});
bool query_event(Bytes &out, vq_reg_id_t id, Enc e = {});
bool enumerate(Bytes &out, const char *cls, const char *select, Enc e = {});
bool enumerate_permitted(Bytes &out, const char *cls, const char *select, uint32_t mask,
                         Enc e = {});
bool query_select(Bytes &out, bool dynamic, const char *cls, const char *select, Names attrs,
                  Enc e = {});
bool query_handle(Bytes &out, bool dynamic, const vn_resource_handle_t &h, Names attrs,
                  Enc e = {});
bool class_query(Bytes &out, bool dynamic, const char *cls, Names domains, Names attrs,
                 Enc e = {});
bool qdef_class(Bytes &out, uint32_t options, const char *cls, Enc e = {});
bool qdef_attr(Bytes &out, bool dynamic, uint32_t options, const char *cls, uint32_t class_attrs,
               Names names, Enc e = {});
bool qdef_sd(Bytes &out, uint32_t options, const char *cls, uint32_t usage, Names names,
             Enc e = {});
bool qdef_valid_values(Bytes &out, uint32_t options, const char *cls, uint32_t usage,
                       Names names, Enc e = {});
bool qdef_actions(Bytes &out, uint32_t options, const char *cls, uint32_t class_actions,
                  Names names, Enc e = {});
bool define(Bytes &out, const char *cls, const vq_attribute_t *attrs, uint32_t count,
            const vn_structured_data_t *args, Enc e = {});
bool undefine(Bytes &out, const vn_resource_handle_t &h, const vn_structured_data_t *args,
              Enc e = {});
bool refresh_config(Bytes &out, const char *cls, Enc e = {});
bool set_select(Bytes &out, const char *cls, const char *select, const vq_attribute_t *attrs,
                uint32_t count, Enc e = {});
bool set_handle(Bytes &out, const vn_resource_handle_t &h, const vq_attribute_t *attrs,
                uint32_t count, Enc e = {});
bool class_set(Bytes &out, const char *cls, Names domains, const vq_attribute_t *attrs,
               uint32_t count, Enc e = {});
bool invoke_action(Bytes &out, const vn_resource_handle_t &h, const char *action,
                   const vn_structured_data_t *input, Enc e = {});
// list_usage 0: `names` are node names; 1: peer-domain names (a target block).
bool invoke_class_action(Bytes &out, const char *cls, const char *action, Names names,
                         uint32_t list_usage, const vn_structured_data_t *input, Enc e = {});
bool online(Bytes &out, const vn_resource_handle_t &h, Names nodes,
            const vn_structured_data_t *args, Enc e = {});
bool offline(Bytes &out, const vn_resource_handle_t &h, uint32_t options,
             const vn_structured_data_t *args, Enc e = {});
bool reset(Bytes &out, const vn_resource_handle_t &h, const vn_structured_data_t *args,
           Enc e = {});
bool get_acl_select(Bytes &out, const char *cls, const char *select, Enc e = {});
bool get_acl_handle(Bytes &out, const vn_resource_handle_t &h, Enc e = {});
bool class_get_acl(Bytes &out, const char *cls, Names names, uint32_t list_usage,
                   uint32_t acl_type, Enc e = {});
bool set_acl_select(Bytes &out, const char *cls, const char *select, const vq_acl_t &acl,
                    Enc e = {});
bool set_acl_handle(Bytes &out, const vn_resource_handle_t &h, const vq_acl_t &acl, Enc e = {});
bool class_set_acl(Bytes &out, const char *cls, Names names, uint32_t list_usage,
                   const vq_acl_t &acl, Enc e = {});

// ---- replies ----

// The 56-byte head of a response record.
struct Head {
  uint32_t length, code, id, flags, reg_id, data_off, data_len, ext_off, errnum, ffdc_off,
      msg_off, args_off, arg_count;
};
constexpr uint32_t kFinal = 0x1u, kEmpty = 0x2u, kExtension = 0x8u;
constexpr size_t kHeadLen = 56;

// Reads the head of one record (bytes in order o); false (with *err) when the record is
// shorter than its head or its length word disagrees with the bytes given.
bool parse_head(const uint8_t *rec, size_t len, vn::Order o, Head &h, std::string *err = nullptr);

// One response block: a hidden header, `count` entries of `entry_size` bytes (zeroed), and
// every string, array and value they point to. release() hands out the first entry's
// address for vq_free_response_1; a block not released frees itself.
class RspBlock : public vn::pval::Alloc {
 public:
  // `room`: about how much its first allocations take (a block for one small record need not
  // take a whole chunk).
  RspBlock(size_t entry_size, uint32_t count, size_t room = 0);
  ~RspBlock() override;
  RspBlock(const RspBlock &) = delete;
  RspBlock &operator=(const RspBlock &) = delete;
  bool ok() const { return head_ != nullptr; }
  void *entry(uint32_t i);
  // Room for exactly `count` entries, those added zeroed. The entries may move; what they
  // point to (got and copied) does not. False when memory is short (the block stays as it was).
  bool resize(uint32_t count);
  // As resize, the entries added not zeroed: for a filler that clears each one it uses.
  bool grow(uint32_t count);
  void *get(size_t n) override;
  // As get, not zeroed: for a decoder that writes every byte it takes.
  void *take(size_t n);
  char *copy(const char *s);
  // The copy last made for attribute-name place `i` (null if none): the names of a listing
  // repeat in every entry, so one copy in the block serves them all.
  char *name_at(size_t i) const { return i < kNames ? names_[i] : nullptr; }
  void set_name_at(size_t i, char *s) {
    if (i < kNames) names_[i] = s;
  }
  // Takes over what `from` allocated (got and copied), which `from` no longer frees.
  void adopt(RspBlock &from);
  void *release();
  // vq_free_response_1: 0 for NULL or a released block (then freed), 1 for anything else.
  static int free_block(void *first);

 private:
  struct Header;
  Header *head_ = nullptr;
  size_t entry_size_;
  size_t first_;  // the size of the first chunk
  static constexpr size_t kNames = 8;
  char *names_[kNames] = {};
};

// The reply kinds. Each decoder fills one entry from one record; on a malformed record it
// leaves the entry with vq_errnum VQ_EPROTO (52) and the text "malformed reply: ..." and
// returns false.
bool decode_enumerate(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_enumerate_rsp_t &r);
bool decode_query(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_query_rsp_t &r);
bool decode_class_query(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b,
                        vq_class_query_rsp_3_t &r);
bool decode_set(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_set_rsp_t &r);
bool decode_class_set(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b,
                      vq_class_set_rsp_3_t &r);
bool decode_define(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_define_rsrc_rsp_t &r);
// Undefine (handle at 80), online, offline, reset, set ACL (handle at 56).
bool decode_rsrc_hndl(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_rsrc_hndl_rsp_t &r);
bool decode_class(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_class_rsp_t &r);
bool decode_action(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_action_rsp_t &r);
bool decode_class_action(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b,
                         vq_class_action_rsp_3_t &r);
bool decode_get_acl(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_get_acl_rsp_t &r);
bool decode_class_get_acl(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b,
                          vq_class_get_acl_rsp_t &r);
bool decode_class_set_acl(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b,
                          vq_class_set_acl_rsp_t &r);
bool decode_reg_event(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_reg_event_rsp_t &r);
bool decode_query_event(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b,
                        vq_query_event_rsp_t &r);
bool decode_event(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_event_2_t &r);
bool decode_qdef_class(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b,
                       vq_qdef_rsrc_class_rsp_t &r);
bool decode_qdef_pattr(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_qdef_pattr_rsp_t &r);
bool decode_qdef_dattr(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_qdef_dattr_rsp_t &r);
bool decode_qdef_sd(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b, vq_qdef_sd_rsp_t &r);
bool decode_qdef_vv(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b,
                    vq_qdef_valid_vals_rsp_t &r);
bool decode_qdef_actions(const uint8_t *rec, size_t len, vn::Order o, RspBlock &b,
                         vq_qdef_actions_rsp_t &r);

// decode_action of a record whose values are all read where they lie: each value goes to
// `each` in order as it is read (null elements for a null value), its texts pointing into rec
// with their lengths (with the NUL; 0 where an element holds no text) in `lens`.
// True when the record is an answer without an error that decode_action decodes whole, each
// of its values as given; false when it is any other (an error, a value of other kinds, a
// fault, a limit), and what `each` got is to be dropped: decode_action tells what it holds.
using ValueFn = void (*)(void *arg, const vn_structured_data_element_t *els, const uint32_t *lens, uint32_t n);
bool view_action(const uint8_t *rec, size_t len, vn::Order o, ValueFn each, void *arg);

// One response from several records of one command: query by handle takes every record's
// attributes, in order, into the first entry (false when out of memory); query event takes the
// sum of the statuses. The first error met stands in both.
bool merge_query(RspBlock &b, vq_query_rsp_t *entries, uint32_t n);
void merge_query_event(vq_query_event_rsp_t *entries, uint32_t n);

}  // namespace vq::wire

#endif
