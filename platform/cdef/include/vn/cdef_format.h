// The class-definition database file (".cdef"): layout constants shared by its writer
// (vqcfg), its reader (the broker's loader) and the byte-order converter. The file is built
// and read field by field at these offsets; no C++ struct is ever copied to or from it.
#ifndef VN_CDEF_FORMAT_H
#define VN_CDEF_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "vn/bytes.h"

namespace vn::cdef {

constexpr uint32_t kFormatWord = 0x666D7431;  // "fmt1"
constexpr uint32_t kAbsent = 0xFFFFFFFF;      // an absent reference
// The largest file the loader takes (definitions are a few kilobytes; a fetched one must also
// fit the packets a peer may send in one message).
constexpr size_t kMaxFileSize = 3u << 20;

// Section types (cdb_dsect_type_t).
enum cdb_dsect_type_t : uint32_t {
  CDB_DSECT_UNUSED = 0,
  CDB_DSECT_EMPTY = 1,
  CDB_DSECT_TBL_CNTRS = 2,
  CDB_DSECT_RSRC_MGR = 3,
  CDB_DSECT_VAR_CLASS = 4,
  CDB_DSECT_CLASS = 5,
  CDB_DSECT_CMMAP = 6,
  CDB_DSECT_CLASS_HASH = 7,
};

// Record identifiers (_cb_ID words).
constexpr uint32_t kIdClass = 0x43444231;       // CDB1
constexpr uint32_t kIdCmmap = 0x43444232;       // CDB2
constexpr uint32_t kIdMgr = 0x43444233;         // CDB3
constexpr uint32_t kIdVarClass = 0x43444234;    // CDB4
constexpr uint32_t kIdValidVals = 0x43444235;   // CDB5
constexpr uint32_t kIdPattrClass = 0x43444237;  // CDB7
constexpr uint32_t kIdDattrClass = 0x43444238;  // CDB8
constexpr uint32_t kIdPattrRsrc = 0x43444239;   // CDB9
constexpr uint32_t kIdDattrRsrc = 0x43444261;   // CDBa
constexpr uint32_t kIdActionRsrc = 0x43444262;  // CDBb
constexpr uint32_t kIdActionClass = 0x43444263; // CDBc
constexpr uint32_t kIdSdDef = 0x43444266;       // CDBf
constexpr uint32_t kIdVarietyList = 0x43444267; // CDBg

// Record sizes.
constexpr size_t kHeaderSize = 80;
constexpr size_t kAnchorSize = 16;
constexpr size_t kClassSize = 224;
constexpr size_t kCmmapSize = 60;
constexpr size_t kMgrSize = 24;
constexpr size_t kVarClassSize = 40;
constexpr size_t kPattrSize = 72;
constexpr size_t kDattrSize = 136;
constexpr size_t kActionSize = 56;
constexpr size_t kErrorSize = 48;
constexpr size_t kDependSize = 8;
constexpr size_t kVlEntrySize = 8;
constexpr size_t kVvEntrySize = 24;
constexpr size_t kSdFieldSize = 32;
constexpr size_t kVlMinSize = 16;
constexpr size_t kVvMinSize = 32;
constexpr size_t kSdMinSize = 40;

// Header (kvq_cdb_header_t).
namespace hdr {
constexpr size_t length = 0, checksum = 4, format = 8, seqno = 12, timestamp = 16,
                 dsect_count = 24, max_rm_id = 28, max_class_id = 30, rsrc_class_size = 32,
                 rsrc_cmmap_size = 34, rsrc_mgr_size = 36, rsrc_variable_class_size = 38,
                 rsrc_pattr_size = 40, rsrc_dattr_size = 42, rsrc_action_size = 44,
                 rsrc_error_size = 46, rsrc_depend_size = 48, spares = 50;
}
// Anchor (cdb_dsect_anchor_t).
namespace anc {
constexpr size_t type = 0, offset = 4, length = 8, revision = 12;
}
// Manager record (rsrc_mgr_t).
namespace mgr {
constexpr size_t cb_ID = 0, id = 4, spare = 6, RMname = 8, reserved = 16;
}
// Variable-class record (rsrc_variable_class_t).
namespace rvc {
constexpr size_t cb_ID = 0, obsv_interval = 4, report_interval = 6, name = 8, compat_name = 16,
                 var_count = 24, string_tbl_size = 28, reserved = 32;
}
// Class record (rsrc_class_t).
namespace rc {
constexpr size_t cb_ID = 0, props = 4, name = 8, alias = 16, pattrsC = 24, dattrsC = 32,
                 pattrs = 40, dattrs = 48, def_input = 56, undef_input = 64, online_input = 72,
                 offline_input = 80, reset_input = 88, actionsC = 96, actions = 104,
                 errors = 112, depends = 120, variety_lists = 128, sbs_defs = 136,
                 sd_defs = 144, valid_vals = 152, strings = 160, num_pattrsC = 168,
                 num_dattrsC = 170, num_pattrs = 172, num_dattrs = 174, num_actionsC = 176,
                 num_actions = 178, num_errors = 180, num_depends = 182, varlist_size = 184,
                 sbs_size = 188, sd_size = 192, valval_size = 196, perm_temp = 200,
                 perm_tempC = 204, class_id = 208, dscr_msgid = 210, disp_msgid = 212,
                 locator = 214, version = 216, spare = 220;
}
// Persistent attribute (rsrc_pattr_t).
namespace pa {
constexpr size_t cb_ID = 0, props = 4, name = 8, dscr_msgid = 16, disp_msgid = 18,
                 group_msgid = 20, group_id = 22, dflt_value = 24, attr_id = 32,
                 data_type = 36, variety_list = 40, valid_vals = 48, sd = 56,
                 max_sd_idx = 64, reserved2 = 66;
}
// Dynamic attribute (rsrc_dattr_t).
namespace da {
constexpr size_t cb_ID = 0, props = 4, name = 8, vclass = 16, next_in_vclass = 24,
                 init_value = 32, min_value = 40, max_value = 48, variety_list = 56,
                 valid_vals = 64, sd = 72, express = 80, rearm_expr = 88, GXR_name = 96,
                 data_type = 104, var_type = 108, dscr_msgid = 112, disp_msgid = 114,
                 group_msgid = 116, group_id = 118, attr_id = 120, max_sd_idx = 124,
                 expr_desc = 126, rearm_desc = 128, range_desc = 130, reserved = 132;
}
// Action (rsrc_action_t).
namespace ac {
constexpr size_t cb_ID = 0, action_id = 4, props = 8, dscr_msgid = 12, disp_msgid = 14,
                 confirm_msgid = 16, timeout = 18, perms = 20, name = 24, variety_list = 32,
                 sd_input = 40, sd_resp = 48;
}
// Error (rsrc_error_t).
namespace re {
constexpr size_t cb_ID = 0, error_id = 4, props = 8, dscr_msgid = 12, disp_msgid = 14,
                 name = 16, variety_list = 24, sd_input = 32, perms = 40, reserved = 44;
}
// Dependency (rsrc_depend_t).
namespace rd {
constexpr size_t cb_ID = 0, class_ID = 4, reserved = 6;
}
// Structured-data field (sd_field), after the 8-byte sd_def_t head.
namespace sdf {
constexpr size_t field_name = 0, field_type = 8, disp_msgid = 12, dscr_msgid = 14,
                 valid_vals = 16, action_id = 24, valid_type = 28, reserved = 30;
}
// Class-to-manager map (rsrc_cmmap_t).
namespace rcm {
constexpr size_t cb_ID = 0, class_ID = 4, rm_ID = 6, msg_file = 8, strings = 16,
                 dscr_msg_set = 24, first_key = 26, last_key = 28, asnno_start = 30,
                 num_sctx = 32, num_vctx = 34, num_stats = 36, num_ctx_tmplts = 38,
                 static_contexts = 40, volatile_contexts = 44, stats = 48, ctx_tmplts = 52,
                 reserved = 56;
}
// Class hash (rsrc_class_hash_t): defined, neither written nor read.
namespace rch {
constexpr size_t cb_ID = 0, table = 4, buckets = 1024, num_hash_blocks = 4100, blocks = 4104,
                 block_size = 16;
}

// Class properties (rc_props).
constexpr uint32_t HasIWAccess = 0x1, HasResources = 0x2, CanControl = 0x4, CanDefine = 0x8,
                   JoinPhase0 = 0x10, JoinPhase1 = 0x20, HasConstraints = 0x80,
                   KVQElectCoord = 0x100, SupportsMove = 0x200, CanBatchDefine = 0x400,
                   CanBatchUndefine = 0x800, CanBatchSetAttr = 0x1000, MtypDivided = 0x2000,
                   MtypCentral = 0x4000, MtypGlobal = 0x8000, QryReqsMonitoring = 0x20000;
constexpr uint32_t kNoQuorumActions = 0x10000;  // unnamed bit: global class without quorum actions
// Persistent attribute properties.
constexpr uint32_t PA_ReadOnly = 0x1, PA_ReqdForDefine = 0x2, PA_InvalForDefine = 0x4,
                   PA_OptForDefine = 0x8, PA_Select = 0x10, PA_Public = 0x20;
// Dynamic attribute and action properties.
constexpr uint32_t DA_Public = 0x20;
constexpr uint32_t AC_LongRun = 0x1, AC_Public = 0x2;

// Variable types (kvq_variable_type_t).
enum kvq_variable_type_t : uint32_t { KVQ_COUNTER = 0, KVQ_QUANTITY = 1, KVQ_STATE = 2, KVQ_QUANTUM = 3 };

// A name and its bit, for the property and permission tables.
struct NamedBit {
  const char* name;
  uint32_t bit;
};
std::span<const NamedBit> class_properties();
std::span<const NamedBit> pattr_properties();
std::span<const NamedBit> dattr_properties();
std::span<const NamedBit> action_properties();
// Permission letters q l e v d c s o a x.
uint32_t permission_bit(char letter);

// The checksum of an image in byte order `o`: the length word XOR every word from the third on.
// `image` must hold at least 8 bytes; words past the length are not counted.
uint32_t checksum(std::span<const uint8_t> image, Order o);

// Byte-order conversion of a whole image in place (the fields of every record; the header's
// highest manager and class ids are set to 0 and the checksum is recomputed for the new order).
// `to_native` true: the image is in the other order and becomes native (cdef_swap); false: a
// native image becomes the other order (vqcfg_cdef_swap). Returns 0, or -1 when the image is
// truncated or a reference leads outside it (the image is then partly converted).
int swap_image(std::span<uint8_t> image, bool to_native);

}  // namespace vn::cdef

// The two directions under their own names.
int cdef_swap(std::span<uint8_t> image);
int vqcfg_cdef_swap(std::span<uint8_t> image);

#endif
