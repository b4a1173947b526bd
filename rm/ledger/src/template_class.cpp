// ZRQ.AuditLogTemplate: the record templates of the audit subsystems.
#include <cstdlib>
#include <cstring>
#include <set>

#include "ledgerrm.h"

using namespace vorn_rmf;
using namespace ledger;

namespace ledgerrm {

namespace {

// Keeps the templates that give audit records their fields. At start the class constructor
// rebuilds one object per stored row; later defineResource checks a request, builds the object,
// enters it in its subsystem's template index and stores the row, taking the earlier steps back if
// one throws. Each object registers its fields with the subsystem and derives from their positions
// a map for expressions and a skeleton for retrieval. Undefining removes the records first, then
// the fields, the index entry and the row. Attributes are read-only once defined, and field
// definitions are answered from the object with texts in the client's language.
enum : int32_t {
  T_ResourceHandle, T_Variety, T_TemplateId, T_Subsystem, T_FieldDefinitions, T_FormatMessageId,
  T_FormatMessageText, T_InsertCount, T_NodeIDs, T_Count
};

// Needs static storage, because kClassAttrs keeps its address.
const vn_value_t kOne = {.val_uint32 = 1};

// The seven elements of a field definition.
struct FieldSdDef {
  // The count stands directly before the fields because kResAttrs passes this struct on as an
  // sr_sd_def_struct_t; it must equal the array's length.
  uint32_t count;
  sr_sd_field_t fields[7];
};
FieldSdDef kFieldSd = {7,
                       {{VN_CHAR_PTR, const_cast<char*>("Name")},
                        {VN_UINT32, const_cast<char*>("Datatype")},
                        {VN_UINT32, const_cast<char*>("DisplayNameMsgId")},
                        {VN_CHAR_PTR, const_cast<char*>("DisplayName")},
                        {VN_UINT32, const_cast<char*>("DescriptionMsgId")},
                        {VN_CHAR_PTR, const_cast<char*>("Description")},
                        {VN_UINT32, const_cast<char*>("Properties")}}};
// Must repeat the types of kFieldSd in the same order. Incoming definitions are checked against
// this list before their value unions are read, and answers are built from it.
constexpr vn_data_type_t kFieldElemTypes[7] = {VN_CHAR_PTR, VN_UINT32, VN_UINT32, VN_CHAR_PTR,
                                               VN_UINT32,   VN_CHAR_PTR, VN_UINT32};

const RMPersAttrDefs kClassAttrs[] = {{"Variety", VN_UINT32, nullptr, &kOne, 1, 0x20, {}}};
// Indexed by the T_ ids, so rows and enumerators must keep the same order; type checks and the
// attribute names in errors both go through kResAttrs[id].
const RMPersAttrDefs kResAttrs[T_Count] = {
    {"ResourceHandle", VN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {}},
    {"Variety", VN_UINT32, nullptr, nullptr, 0, 0x30, {}},
    {"TemplateId", VN_UINT32, nullptr, nullptr, 0, 0x26, {}},
    {"Subsystem", VN_CHAR_PTR, nullptr, nullptr, 0, 0x26, {}},
    {"FieldDefinitions", VN_SD_PTR_ARRAY, reinterpret_cast<sr_sd_def_struct_t*>(&kFieldSd), nullptr, 0, 0x27, {}},
    {"FormatMessageId", VN_UINT32, nullptr, nullptr, 0, 0x26, {}},
    {"FormatMessageText", VN_CHAR_PTR, nullptr, nullptr, 0, 0x26, {}},
    {"InsertCount", VN_UINT32, nullptr, nullptr, 0, 0x32, {}},
    {"NodeIDs", VN_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, {}},
};

void rel(cu_error_t* e) {
  if (e) cu_rel_error_1(e);
}
// Relies on the pointer types being numbered from VN_CHAR_PTR upward; smaller types hold their
// value in the union and own nothing.
void freeVal(vn_data_type_t t, vn_value_t& v) {
  if (t >= VN_CHAR_PTR) free(v.ptr_void);
  v.ptr_void = nullptr;
}

// Returns a pointer into the same string, so the result lives only as long as its argument. Null
// comes back as null, and only spaces are skipped, not tabs.
const char* skipBlanks(const char* s) {
  while (s && *s == ' ') ++s;
  return s;
}

// The types the format's conversions are checked against: a message-number field is shown as
// its text. Null when the definitions are malformed (the template's constructor refuses them).
bool formatTypes(const vn_array_t* defs, std::vector<uint32_t>& out) {
  // No array means a template without fields of its own: the type list stays empty, and a format
  // with any insert is then refused.
  if (!defs) return true;
  for (uint32_t j = 0; j < defs->element_count; ++j) {
    const vn_structured_data_t* d = defs->elements[j].ptr_sd;
    if (!d || d->element_count != 7) return false;
    for (int k = 0; k < 7; ++k)
      if (d->elements[k].data_type != kFieldElemTypes[k]) return false;
    uint32_t t = d->elements[1].value.val_uint32, props = d->elements[6].value.val_uint32;
    if (!ledger::field_type_ok(t) || props > 1) return false;
    // An INT32 field with property 1 is listed as a string, so "%1$s" fits it and "%1$d" does not.
    // A 64-bit field keeps its type whatever its property.
    out.push_back(props == 1 && (t == VN_INT32 || t == VN_UINT32) ? uint32_t(VN_CHAR_PTR) : t);
  }
  return true;
}

}  // namespace

// ---- template resource --------------------------------------------------------------------

AuditLogTemplateRcp::AuditLogTemplateRcp(const vn_resource_handle_t* h, RMRccp* c, AuditLogRcp* ss, uint32_t tid,
                                         uint32_t fmtId, std::string fmt, uint32_t inserts, const vn_array_t* fd)
    : RMRcp(h, c, 1), ss_(ss), tid_(tid), fmtId_(fmtId), inserts_(inserts), fmt_(std::move(fmt)) {
  uint32_t n = fd ? fd->element_count : 0;
  if (n > 0xffff) throw InvFieldDefCnt("AuditLogTemplateRcp", __LINE__, __FILE__);
  // Six common elements come first, so the template's field j sits at 6 + j.
  skeleton_.assign(6 + n, vn_structured_data_element_t{});
  const vn_data_type_t head[6] = {VN_INT64, VN_CHAR_PTR, VN_INT64, VN_UINT32, VN_UINT32, VN_CHAR_PTR};
  for (int k = 0; k < 6; ++k) skeleton_[k].data_type = head[k];
  // Borrowed from the subsystem object, which must outlive this template; code that frees skeleton
  // values must leave this one alone.
  skeleton_[1].value.ptr_char = const_cast<char*>(ss_->name().c_str());
  skeleton_[4].value.val_uint32 = tid_;
  // A constructor that throws gets no destructor call, so the field uses taken so far have to be
  // given back in the handler below.
  try {
    for (uint32_t j = 0; j < n; ++j) {
      const vn_structured_data_t* d = fd->elements[j].ptr_sd;
      if (!d || d->element_count != 7) throw InvFieldDefCnt("AuditLogTemplateRcp", __LINE__, __FILE__);
      // All seven types are verified before any value is read, as the type decides which union
      // member is valid.
      for (int k = 0; k < 7; ++k)
        if (d->elements[k].data_type != kFieldElemTypes[k])
          throw InvFieldDefType("AuditLogTemplateRcp", __LINE__, __FILE__);
      const char* name = d->elements[0].value.ptr_char;
      if (!name || !*name) throw InvFieldName("AuditLogTemplateRcp", __LINE__, __FILE__, int(j));
      FieldDef f{name,
                 d->elements[1].value.val_uint32,
                 d->elements[2].value.val_uint32,
                 d->elements[4].value.val_uint32,
                 d->elements[6].value.val_uint32,
                 d->elements[3].value.ptr_char ? d->elements[3].value.ptr_char : "",
                 d->elements[5].value.ptr_char ? d->elements[5].value.ptr_char : ""};
      if (!ledger::field_type_ok(f.type)) throw InvFieldType("AuditLogTemplateRcp", __LINE__, __FILE__, name);
      if (f.props > 1) throw InvFieldProp("AuditLogTemplateRcp", __LINE__, __FILE__, name);
      // May share the position of an equal field of another template, or throw if that name is
      // already defined differently.
      pos_.push_back(ss_->addField(f.name, f.type, f.descId, f.dispId, f.props));
      // Set inside the loop so that a failure at a later definition still releases the positions
      // gathered so far.
      fieldsHeld_ = true;
      types_.push_back(f.type);
      // Same rule as in formatTypes: the skeleton shows such a number as text. The two must change
      // together, or formats would be checked against other types than retrieval fills in.
      skeleton_[6 + j].data_type =
          f.props == 1 && (f.type == VN_INT32 || f.type == VN_UINT32) ? VN_CHAR_PTR : vn_data_type_t(f.type);
      defs_.push_back(std::move(f));
    }
    // The map covers the field table as it stands now.
    uint32_t cover = ss_->fieldCount();
    map_.assign(cover, cu_expr_slot_map_t{0, nullptr});
    // One bit for each position, rounded up to whole bytes: 13 fields take 2 bytes.
    bitmap_.assign((cover + 7) / 8, 0);
    auto mark = [&](int pos, int32_t slot, const void* k) {
      // findField gives -1 for a name it does not know; such a field simply stays unmarked.
      if (pos < 0 || uint32_t(pos) >= cover) return;
      map_[size_t(pos)] = {slot, k};
      // Position 10 sets bit 2 of byte 1.
      bitmap_[size_t(pos) / 8] |= uint8_t(1u << (pos % 8));
    };
    // Slot 5 + j is one less than the field's place in the skeleton, which has an additional
    // string element at index 5.
    for (size_t j = 0; j < pos_.size(); ++j) mark(pos_[j], int32_t(5 + j), nullptr);
    // The common fields are marked after the template's own, so where both share a position the
    // common slot stands.
    mark(ss_->findField("Time"), 0, nullptr);
    // The subsystem is the same for every record of this template, so the map carries the name
    // itself instead of a slot to read.
    mark(ss_->findField("Subsystem"), -1, ss_->name().c_str());
    mark(ss_->findField("SequenceNumber"), 2, nullptr);
    mark(ss_->findField("TemplateId"), 4, nullptr);
    mark(ss_->findField("Category"), 3, nullptr);
  } catch (...) {
    releaseFields();
    throw;
  }
}

// Does not give the fields back: code that removes a template calls releaseFields before deleting
// it.
AuditLogTemplateRcp::~AuditLogTemplateRcp() { relSkeleton(); }

void AuditLogTemplateRcp::releaseFields() {
  // Makes a second call harmless; otherwise a use belonging to another template could be taken
  // away.
  if (!fieldsHeld_) return;
  for (uint16_t p : pos_) ss_->removeField(p);
  pos_.clear();
  fieldsHeld_ = false;
}

// True when this template has each field position set in `bits`; an empty set fits any template. A
// byte 0x21 at index 0 asks for positions 0 and 5.
bool AuditLogTemplateRcp::checkFieldCompat(const std::vector<uint8_t>& bits) const {
  for (size_t i = 0; i < bits.size(); ++i)
    for (int b = 0; b < 8; ++b) {
      if (!(bits[i] >> b & 1)) continue;
      size_t pos = i * 8 + size_t(b);
      // Positions past the map belong to fields added to the subsystem after this template was
      // built, so it cannot have them. The size test must come first, as it also guards the bitmap
      // access.
      if (pos >= map_.size() || !(bitmap_[pos / 8] >> (pos % 8) & 1)) return false;
    }
  return true;
}

// Returns with the mutex held. Each call needs a relSkeleton from the same thread, and calling it
// again before that would lock a mutex the thread already owns.
std::vector<vn_structured_data_element_t>& AuditLogTemplateRcp::getSkeleton() {
  skelM_.lock();
  skelInUse_ = true;
  return skeleton_;
}

void AuditLogTemplateRcp::relSkeleton() {
  // Lets the destructor call this when the skeleton was not taken; unlocking a mutex that is not
  // held is undefined.
  if (!skelInUse_) return;
  skelInUse_ = false;
  skelM_.unlock();
}

namespace {

// The field definitions with their display names and descriptions in the client's language, as
// one malloc block (the array, then each definition, then the texts).
vn_array_t* translatedDefs(const std::vector<AuditLogTemplateRcp::FieldDef>& defs, const std::vector<std::string>& texts) {
  // A definition takes 8 bytes of header and 16 for each of seven elements, 120 in all. For two
  // fields the texts start at 8 + 16 + 240 = 264.
  size_t n = defs.size(), sdSize = 8 + 16 * 7;
  size_t bytes = 8 + 8 * n + sdSize * n;
  // `texts` holds two strings for each field, the display name at 2j and the description at 2j +
  // 1. The sum must match what `put` writes below, terminators included.
  for (size_t j = 0; j < n; ++j) bytes += defs[j].name.size() + 1 + texts[2 * j].size() + 1 + texts[2 * j + 1].size() + 1;
  // Zeroed memory leaves the header parts that are not set here at zero.
  auto* base = static_cast<unsigned char*>(calloc(1, bytes));
  if (!base) return nullptr;
  auto* a = reinterpret_cast<vn_array_t*>(base);
  a->element_count = uint32_t(n);
  char* str = reinterpret_cast<char*>(base + 8 + 8 * n + sdSize * n);
  auto put = [&](const std::string& t) {
    char* at = str;
    memcpy(at, t.c_str(), t.size() + 1);
    str += t.size() + 1;
    return at;
  };
  for (size_t j = 0; j < n; ++j) {
    auto* sd = reinterpret_cast<vn_structured_data_t*>(base + 8 + 8 * n + sdSize * j);
    sd->element_count = 7;
    const auto& d = defs[j];
    // The zeros at 0, 3 and 5 only hold the places of the strings, whose pointers are stored after
    // the loop.
    const uint32_t nums[7] = {0, d.type, d.dispId, 0, d.descId, 0, d.props};
    for (int k = 0; k < 7; ++k) {
      sd->elements[k].data_type = kFieldElemTypes[k];
      sd->elements[k].value.val_uint32 = nums[k];
    }
    sd->elements[0].value.ptr_char = put(d.name);
    sd->elements[3].value.ptr_char = put(texts[2 * j]);
    sd->elements[5].value.ptr_char = put(texts[2 * j + 1]);
    a->elements[j].ptr_sd = sd;
  }
  return a;
}

}  // namespace

void AuditLogTemplateRcp::getAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  auto* c = static_cast<AuditLogTemplateRccp*>(getRccp());
  readRow(rsp, ids, n, AttrDefs{kResAttrs, T_Count}, c->resTable(), getResourceHandle(),
          [&](int32_t id, rm_attribute_value& out) {
            // Other ids are left to readRow, which takes them from the stored row.
            if (id != T_FieldDefinitions) return false;
            uint32_t lang = clientLang(rsp, ss_->cls());
            std::vector<std::string> texts;
            for (const FieldDef& d : defs_) {
              // The text given at definition is the fallback when no catalogue has the message in
              // this language.
              texts.push_back(ss_->getMessage(lang, d.dispId, d.disp.c_str()));
              texts.push_back(ss_->getMessage(lang, d.descId, d.desc.c_str()));
            }
            vn_array_t* a = translatedDefs(defs_, texts);
            // Without memory for the translated copy, the request is handed back to readRow like
            // any other id.
            if (!a) return false;
            out.rm_attribute_id = id;
            out.rm_data_type = VN_SD_PTR_ARRAY;
            out.rm_value.ptr_array = a;
            return true;
          });
  rsp->complete();
}

void AuditLogTemplateRcp::setAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v, uint32_t n) {
  std::set<int32_t> met;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = v[i].rm_attribute_id;
    cu_error_t* e;
    // The range test comes first because the later branches index kResAttrs with the id. The first
    // mention of a valid id is answered as read-only, a further one as repeated.
    if (id < 0 || id >= T_Count) e = ledger::ledgerErr(RM_EATTRNOTVALID, 1);
    else if (!met.insert(id).second) e = ledger::ledgerErr(RM_EREPEATED, 6, kResAttrs[id].pName);
    else e = ledger::ledgerErr(RM_EREADONLY, 5, kResAttrs[id].pName);
    rsp->respond(id, e);
    rel(e);
  }
  rsp->complete();
}

// ---- template class -----------------------------------------------------------------------

AuditLogTemplateRccp::AuditLogTemplateRccp(const char* className, rm_object_type t, RMVuva* cp)
    : RMRccp(className, t, cp) {
  AuditLogRccp* log = audit();
  // Templates cannot be loaded without the subsystems they belong to, so the log class must have
  // been created before this one.
  if (!log) throw RMOperError("AuditLogTemplateRccp", __LINE__, __FILE__, "findRccpByName", 0);
  RMTree* tree = cp->getTree();
  // The tree stays mounted only while the two tables are created, and both ways out unmount it.
  tree->mountTree();
  try {
    clsTable_.reset(new RMCreateClassTable(tree, "/ZRQ/AuditLogTemplate/Class", kClassAttrs, 1, "Variety"));
    resTable_.reset(new RMCreateResourceTable(tree, "/ZRQ/AuditLogTemplate/Resources", kResAttrs, T_Count));
  } catch (...) {
    tree->unmountTree();
    throw;
  }
  tree->unmountTree();
  setResourceTable(resTable_.get());
  // The numbers used on `ty` and `v` below follow this order.
  const char* cols[] = {"ResourceHandle", "Subsystem", "TemplateId", "FormatMessageId", "FormatMessageText",
                        "InsertCount", "FieldDefinitions"};
  RMBaseTable* sel = nullptr;
  try {
    sel = resTable_->select("", nullptr, 0, cols, 7);
    uint32_t rows = sel->getNumRows();
    for (uint32_t r = 0; r < rows; ++r) {
      vn_data_type_t ty[7];
      vn_value_t v[7]{};
      sel->getValues(r, cols, 7, ty, v);
      // Frees the row's values however the pass ends, by `continue` or a throw included. What the
      // template keeps of the format and the definitions must therefore be its own copy.
      struct Free {
        vn_data_type_t* t;
        vn_value_t* v;
        ~Free() {
          for (int k = 0; k < 7; ++k) freeVal(t[k], v[k]);
        }
      } guard{ty, v};
      const char* ssName = ty[1] == VN_CHAR_PTR && v[1].ptr_char ? v[1].ptr_char : "";
      AuditLogRcp* ss = log->findSubsystem(ssName);
      // One row with an unknown subsystem ends the whole load, while a row without a handle is
      // merely skipped.
      if (!ss) throw NonExistentSubsystem("AuditLogTemplateRccp", __LINE__, __FILE__, ssName);
      if (ty[0] != VN_RSRC_HANDLE_PTR || !v[0].ptr_rsrc_handle) continue;
      auto* tp = new AuditLogTemplateRcp(v[0].ptr_rsrc_handle, this, ss, v[2].val_uint32, v[3].val_uint32,
                                         skipBlanks(v[4].ptr_char ? v[4].ptr_char : ""), v[5].val_uint32,
                                         ty[6] == VN_SD_PTR_ARRAY ? v[6].ptr_array : nullptr);
      ss->setTPIndexEntry(v[2].val_uint32, tp);
    }
    tree->closeTable(sel);
  } catch (...) {
    if (sel) tree->closeTable(sel);
    // Templates built from earlier rows go before the tables are dropped.
    deleteAllRcps();
    clsTable_.reset();
    resTable_.reset();
    throw;
  }
}

// Runs while the table members still exist, as members are destroyed after this body.
AuditLogTemplateRccp::~AuditLogTemplateRccp() { deleteAllRcps(); }

RMRccp* initAuditLogTemplate(const char* name, rm_object_type t, RMVuva* cp) {
  return new AuditLogTemplateRccp(name, t, cp);
}

AuditLogRccp* AuditLogTemplateRccp::audit() {
  // Null when the class is not found or is of another type; callers test for that.
  return dynamic_cast<AuditLogRccp*>(getVuva()->findRccpByName("ZRQ.AuditLog"));
}

void AuditLogTemplateRccp::validateResourceHandles(RMValidateResourceHandlesResponse* rsp,
                                                   const vn_resource_handle_t* h, uint32_t n) {
  validateHandles(this, rsp, h, n);
}

void AuditLogTemplateRccp::refreshConfig(RMSimpleResponse* rsp) { rsp->respond(nullptr); }

void AuditLogTemplateRccp::getClassAttributeValues(RMAttributeValueResponse* rsp, const int32_t* ids, uint32_t n) {
  getVarietyAttrs(rsp, ids, n, clsTable_.get());
}

void AuditLogTemplateRccp::setClassAttributeValues(RMAttributeIdResponse* rsp, const rm_attribute_value* v,
                                                   uint32_t n) {
  setReadOnlyClassAttrs(rsp, v, n);
}

void AuditLogTemplateRccp::defineResource(RMDefineResourceResponse* rsp, const vn_structured_data_t*,
                                          const rm_attribute_value* v, uint32_t n) {
  // Held to the end, so no other define can take the same template id between the check and the
  // index entry.
  std::lock_guard<RMControlPoint> g(*this);
  AuditLogRccp* log = audit();
  bool seen[T_Count] = {};
  AuditLogRcp* ss = nullptr;
  uint32_t tid = 0, fmtId = 0;
  const char* fmt = nullptr;
  const vn_array_t* defs = nullptr;
  bool nodeGiven = false;
  cu_error_t* err = nullptr;
  for (uint32_t i = 0; i < n && !err; ++i) {
    int32_t id = v[i].rm_attribute_id;
    if (id < 0 || id >= T_Count) {
      err = ledger::ledgerErr(RM_EATTRNOTVALID, 1);
      break;
    }
    const char* an = kResAttrs[id].pName;
    const vn_value_t& x = v[i].rm_value;
    // The first matching test decides. The type test has to precede those that read `x`, since
    // reading the wrong union member could follow a number as a pointer.
    if (seen[id]) err = ledger::ledgerErr(RM_EATTRNOTVALID, 6, an);
    else if (v[i].rm_data_type != kResAttrs[id].dataType) err = ledger::ledgerErr(0x18005, 7, an);
    else if (id == T_ResourceHandle || id == T_Variety || id == T_InsertCount) err = ledger::ledgerErr(RM_EATTRNOTVALID, 3, an);
    else if (id == T_TemplateId && x.val_uint32 > 65535) err = ledger::ledgerErr(0xb, 23);
    else if (id == T_Subsystem && !(ss = log ? log->findSubsystem(x.ptr_char ? x.ptr_char : "") : nullptr))
      err = ledger::ledgerErr(8, 15, x.ptr_char ? x.ptr_char : "");
    else if (id == T_FormatMessageText && !*skipBlanks(x.ptr_char ? x.ptr_char : "")) err = ledger::ledgerErr(0x11, 36);
    else if (id == T_NodeIDs && !nodeIdsOk(x, getVuva()->getNodeId())) RMPkgCommonError(RM_EBADVALUE, "defineResource", &err);
    if (err) break;
    seen[id] = true;
    if (id == T_TemplateId) tid = x.val_uint32;
    if (id == T_FormatMessageId) fmtId = x.val_uint32;
    // `fmt` and `defs` point into the request and are valid only during this call; the constructor
    // copies what it keeps.
    if (id == T_FormatMessageText) fmt = skipBlanks(x.ptr_char);
    if (id == T_FieldDefinitions) defs = x.ptr_array;
    if (id == T_NodeIDs) nodeGiven = true;
  }
  // Relies on the enum order: the ids from T_TemplateId to T_FormatMessageText, 2 to 6, are the
  // required ones. An id moved into that range becomes mandatory.
  if (!err)
    for (int32_t id = T_TemplateId; id <= T_FormatMessageText; ++id)
      if (!seen[id]) {
        err = ledger::ledgerErr(RM_EREQUIRED, 11, kResAttrs[id].pName);
        break;
      }
  // The format is filled from records: each conversion must fit the field it takes.
  int inserts = 0;
  if (!err) {
    std::vector<uint32_t> types;
    // With malformed definitions only the syntax is checked here, so that the constructor can
    // report the exact fault. Otherwise "%1$s %3$d" needs three fields, as the highest number
    // counts: with two the result is -1, with a string first and a 32-bit integer third it is 3.
    inserts = formatTypes(defs, types) ? ledger::countCheckedInserts(fmt, types) : ledger::countInserts(fmt);
    if (inserts < 0) err = ledger::ledgerErr(0x11, 37);
  }
  // `ss` is set by now, because a request without a valid subsystem has already failed.
  if (!err && ss->templateAt(tid)) err = ledger::ledgerErr(0xb, 24);
  if (err) {
    rsp->respond(nullptr, err);
    rel(err);
    return;
  }
  vn_resource_handle_t h;
  makeResourceHandles(1, 1, 1, &h);
  AuditLogTemplateRcp* tp = nullptr;
  try {
    tp = new AuditLogTemplateRcp(&h, this, ss, tid, fmtId, fmt, uint32_t(inserts), defs);
    ss->setTPIndexEntry(tid, tp);
    std::vector<const char*> cols{"ResourceHandle", "InsertCount"};
    // These two columns are filled in here; a client naming either was refused above, so no column
    // is given twice.
    vn_value_t hv, iv{};
    hv.ptr_rsrc_handle = &h;
    iv.val_uint32 = uint32_t(inserts);
    std::vector<vn_value_t> vals{hv, iv};
    std::vector<vn_data_type_t> types{VN_RSRC_HANDLE_PTR, VN_UINT32};
    for (uint32_t i = 0; i < n; ++i) {
      cols.push_back(kResAttrs[v[i].rm_attribute_id].pName);
      vals.push_back(v[i].rm_value);
      types.push_back(v[i].rm_data_type);
    }
    // Must live until addRow returns, since the pushed value points into its buffer.
    LocalNodeIds local(getVuva()->getNodeId());
    if (!nodeGiven) cols.push_back("NodeIDs"), vals.push_back(local.value), types.push_back(VN_UINT64_ARRAY);
    // The row is stored last, so a failure here leaves only the object, its index entry and its
    // fields to undo.
    resTable_->addRow(cols.data(), vals.data(), types.data(), uint32_t(cols.size()));
  } catch (const std::exception& ex) {
    // Null if the constructor threw, in which case it has already released its fields. The index
    // entry goes first so that nobody finds a template being taken apart.
    if (tp) {
      ss->setTPIndexEntry(tid, nullptr);
      tp->releaseFields();
      tp->deleteRcp();
    }
    cu_error_t* e = RMMapExceptionToError(ex);
    rsp->respond(nullptr, e);
    rel(e);
    return;
  }
  rsp->respond(&h, nullptr);
  int32_t defined = C_ResourceDefined;
  reportDynAttributeValues(&defined, 1, nullptr);
}

void AuditLogTemplateRccp::undefineResources(RMUndefineResourcesResponse* rsp, const vn_structured_data_t*,
                                             const vn_resource_handle_t* h, uint32_t n) {
  std::lock_guard<RMControlPoint> g(*this);
  AuditLogRccp* log = audit();
  std::vector<vn_resource_handle_t> gone;
  for (uint32_t i = 0; i < n; ++i) {
    // An unknown handle, or one of another class, gives null and is answered as a missing
    // resource.
    auto* tp = dynamic_cast<AuditLogTemplateRcp*>(findRcpByHandle(&h[i]));
    cu_error_t* e = nullptr;
    if (!tp || !log) {
      e = ledger::ledgerErr(RM_ENORSRC, 4);
    } else {
      try {
        // Template class lock, then the log lock, then the subsystem's lock.
        log->wrlock_log();
        // The write lock keeps scans out: they remember the last template pointer and count on the
        // index not losing it meanwhile.
        try {
          // Records go while the template is still indexed, because a scan passes over records
          // whose template it cannot find.
          tp->subsystem()->deleteAllRecords(tp->templateId());
          tp->releaseFields();
          tp->subsystem()->setTPIndexEntry(tp->templateId(), nullptr);
        } catch (...) {
          // The outer handler knows nothing of the log lock, so it has to be released before the
          // exception goes on.
          log->unlock_log();
          throw;
        }
        log->unlock_log();
        cu_expr_param_t p{VN_RSRC_HANDLE_PTR, {}};
        p.value.ptr_rsrc_handle = const_cast<vn_resource_handle_t*>(&h[i]);
        resTable_->deleteRows("ResourceHandle == $RH", &p, 1);
        // Noted only after the row is deleted, so a failed removal is not announced as undefined.
        gone.push_back(h[i]);
        tp->deleteRcp();
      } catch (const std::exception& ex) {
        // A failure is kept for this handle alone; the loop goes on with the rest.
        e = RMMapExceptionToError(ex);
      }
    }
    rsp->addResult(&h[i], e);
    rel(e);
  }
  rsp->complete();
  // Monitors are told after the response is complete, and only if something was really removed.
  if (!gone.empty()) {
    int32_t undefined = C_ResourceUndefined;
    reportDynAttributeValues(&undefined, 1, nullptr);
    notifyResourcesUndefined(gone.data(), uint32_t(gone.size()));
  }
}

}  // namespace ledgerrm
