// A small class table installed as the loaded class definitions, read through the
// class-definition library's own lookups.
#include <cstring>
#include <deque>
#include <memory>

#include "cmd_testkit.h"
#include "kvqd_cmdu_rh.h"
#include "kvqd_vqputils_cmd.h"

namespace cmdtest {

namespace {

// Owns everything the raw pointers in the class definitions lead to. The containers are deques
// because push_back on a deque leaves existing elements in place; in a vector, growth would move
// short strings and list headers and leave those pointers dangling.
struct Store {
  std::deque<std::string> strings;
  std::deque<std::vector<rsrc_pattr_t>> pattrs;
  std::deque<std::vector<rsrc_dattr_t>> dattrs;
  std::deque<std::vector<rsrc_action_t>> actions;
  std::deque<variety_list_t> vlists;
  std::deque<std::vector<vl_entry>> ventries;
  std::deque<sd_def_t> sds;
  std::deque<std::vector<sd_field>> fields;
  std::vector<rsrc_class_ctrl *> classes;
};
// Null while no table is installed. The helpers below write through it unchecked, so
// install_classes creates it before calling them.
std::unique_ptr<Store> g;

// Returns a pointer into the stored copy, valid until the store is reset, so callers may pass
// temporaries.
char *keep(const std::string &s) {
  g->strings.push_back(s);
  return g->strings.back().data();
}

// Each call makes a separate definition with the same two fields. The 2 in the definition must
// match the size of the field vector.
sd_def_t *make_sd() {
  g->fields.emplace_back(2);
  auto &f = g->fields.back();
  f[0] = {};
  f[0].u_sd_field_name = keep("Mode");
  f[0].sd_field_type = VN_UINT32;
  f[1] = {};
  f[1].u_sd_field_name = keep("Path");
  f[1].sd_field_type = VN_CHAR_PTR;
  g->sds.push_back({0, 2, f.data()});
  return &g->sds.back();
}

// An empty list gives a null pointer, and the caller records the count separately. The vector gets
// its full size at the start, so the returned data pointer stays good.
rsrc_pattr_t *pattrs(const std::vector<PAttr> &v) {
  if (v.empty()) return nullptr;
  g->pattrs.emplace_back(v.size());
  auto &out = g->pattrs.back();
  for (size_t i = 0; i < v.size(); ++i) {
    rsrc_pattr_t &p = out[i];
    p = {};
    p.u_ra_name = keep(v[i].name);
    p.ra_attr_id = v[i].id;
    p.ra_data_type = static_cast<vn_data_type_t>(v[i].type);
    p.ra_props = v[i].props;
    if (v[i].type == VN_SD_PTR || v[i].type == VN_SD_PTR_ARRAY) p.u_ra_sd = make_sd();
    if (!v[i].varieties.empty()) {
      g->ventries.emplace_back();
      // All ranges are added before data() is taken below, since a growing vector may move its
      // entries. An attribute without ranges keeps the null list pointer from the reset above.
      for (auto [lo, hi] : v[i].varieties) g->ventries.back().push_back({lo, hi});
      g->vlists.push_back({0, static_cast<uint32_t>(v[i].varieties.size()), g->ventries.back().data()});
      p.u_ra_variety_list = &g->vlists.back();
    }
  }
  return out.data();
}

rsrc_dattr_t *dattrs(const std::vector<DAttr> &v) {
  if (v.empty()) return nullptr;
  g->dattrs.emplace_back(v.size());
  auto &out = g->dattrs.back();
  for (size_t i = 0; i < v.size(); ++i) {
    rsrc_dattr_t &d = out[i];
    d = {};
    d.u_ra_name = keep(v[i].name);
    d.ra_attr_id = v[i].id;
    d.ra_data_type = static_cast<vn_data_type_t>(v[i].type);
    d.ra_var_type = v[i].var_type;
    // Unlike the persistent attributes, only the single structured-data type gets a definition
    // here, not the array type.
    if (v[i].type == VN_SD_PTR) d.u_ra_sd = make_sd();
  }
  return out.data();
}

rsrc_action_t *actions(const std::vector<Action> &v) {
  if (v.empty()) return nullptr;
  g->actions.emplace_back(v.size());
  auto &out = g->actions.back();
  for (size_t i = 0; i < v.size(); ++i) {
    rsrc_action_t &a = out[i];
    a = {};
    a.u_ac_name = keep(v[i].name);
    a.ac_action_id = v[i].id;
    // The definition pointers stay null unless asked for, so an action can have input, a response,
    // both or neither.
    if (v[i].sd_input) a.u_ac_sd_input = make_sd();
    if (v[i].sd_resp) a.u_ac_sd_resp = make_sd();
  }
  return out.data();
}

}  // namespace

// Safe to repeat: without a store it returns at once, which lets install_classes call it first and
// a test call it before TearDown does.
void clear_classes() {
  if (!g) return;
  // Has to run while the class controls and the pointer array still exist, so it comes before the
  // deletes.
  free_class_rts();  // the classes' handle records and maps go with them
  for (rsrc_class_ctrl *c : g->classes) delete c;
  delete[] rsrc_class_ctrl_ptrs;
  rsrc_class_ctrl_ptrs = nullptr;
  num_rsrc_class_ctrl_ptrs = 0;
  delete[] sorted_rsrc_class_ctrl_ptrs;
  sorted_rsrc_class_ctrl_ptrs = nullptr;
  CDB_max_class_id = 0;
  CDB_number_classes = 0;
  // Comes last because the class definitions point into the store's strings and arrays.
  g.reset();
}

void install_classes(const std::vector<ClassDef> &defs) {
  clear_classes();
  g = std::make_unique<Store>();
  uint16_t max = 0;
  for (const auto &d : defs) max = std::max(max, d.id);
  // The array is indexed by class id, so it needs one more entry than the highest id: ids 1 and 4
  // would need 5 entries. The trailing parentheses on the allocation make the entries of unused
  // ids null.
  num_rsrc_class_ctrl_ptrs = max + 1u;
  rsrc_class_ctrl_ptrs = new rsrc_class_ctrl *[num_rsrc_class_ctrl_ptrs]();
  for (const auto &d : defs) {
    auto *cc = new rsrc_class_ctrl();
    cc->rc.u_rc_name = keep(d.name);
    cc->rc.rc_class_id = d.id;
    cc->rc.rc_props = d.props;
    cc->rc.u_rc_pattrs = pattrs(d.pattrs);
    cc->rc.rc_num_pattrs = static_cast<uint16_t>(d.pattrs.size());
    cc->rc.u_rc_pattrsC = pattrs(d.pattrsC);
    cc->rc.rc_num_pattrsC = static_cast<uint16_t>(d.pattrsC.size());
    cc->rc.u_rc_dattrs = dattrs(d.dattrs);
    cc->rc.rc_num_dattrs = static_cast<uint16_t>(d.dattrs.size());
    cc->rc.u_rc_dattrsC = dattrs(d.dattrsC);
    cc->rc.rc_num_dattrsC = static_cast<uint16_t>(d.dattrsC.size());
    cc->rc.u_rc_actions = actions(d.actions);
    cc->rc.rc_num_actions = static_cast<uint16_t>(d.actions.size());
    cc->rc.u_rc_actionsC = actions(d.actionsC);
    cc->rc.rc_num_actionsC = static_cast<uint16_t>(d.actionsC.size());
    // A negative locator stands for no locator and is stored as 65535; other values are attribute
    // ids.
    cc->rc.rc_locator = d.locator < 0 ? 65535 : static_cast<uint16_t>(d.locator);
    if (d.define_input) cc->rc.u_rc_def_input = make_sd();
    cc->max_variety = d.max_variety;
    if (d.acls) cc->flags |= RCC_RSRC_ACLS;
    // Stays -1 unless the class has an attribute named NodeIDs that is also a uint64 array. In the
    // standard table only IW.FileSystem has one, with id 2.
    cc->node_ids_attr_id = -1;
    for (const auto &p : d.pattrs)
      if (p.name == "NodeIDs" && p.type == VN_UINT64_ARRAY) cc->node_ids_attr_id = p.id;
    // Every class gets NodeNameList and ActivePeerDomain as selectable attributes kept outside its
    // own attribute list, so they are not counted in rc_num_pattrs.
    cc->node_name_list = {};
    cc->node_name_list.u_ra_name = keep("NodeNameList");
    cc->node_name_list.ra_attr_id = ATTR_ID_NNL;
    cc->node_name_list.ra_data_type = VN_CHAR_PTR_ARRAY;
    cc->node_name_list.ra_props = PATTR_SELECT;
    cc->active_peer_domain = {};
    cc->active_peer_domain.u_ra_name = keep("ActivePeerDomain");
    cc->active_peer_domain.ra_attr_id = ATTR_ID_APD;
    cc->active_peer_domain.ra_data_type = VN_CHAR_PTR;
    cc->active_peer_domain.ra_props = PATTR_SELECT;
    rsrc_class_ctrl_ptrs[d.id] = cc;
    g->classes.push_back(cc);
  }
  CDB_max_class_id = max;
  CDB_number_classes = static_cast<uint32_t>(defs.size());
  // Runs after the pointer array and the counts are complete, since the sorted list is made from
  // the table as it stands.
  mk_sorted_rsrc_class_list();
}

// Six classes that differ in what they allow, so tests can pick one that lacks a given feature.
// IW.FileSystem has nearly everything, while IW.Empty has no attributes or actions.
std::vector<ClassDef> standard_classes() {
  const uint32_t all = CP_HasIWAccess | CP_HasResources | CP_CanControl | CP_CanDefine |
                       CP_CanBatchDefine | CP_CanBatchUndefine | CP_CanBatchSetAttr | CP_MtypDivided;
  ClassDef fs("IW.FileSystem", C_FS, all);
  // Attribute id 2 is NodeIDs in the list below.
  fs.locator = 2;
  fs.acls = true;
  fs.define_input = true;
  fs.pattrs = {{"Name", 1, VN_CHAR_PTR},      {"NodeIDs", 2, VN_UINT64_ARRAY},
               {"Size", 3, VN_UINT64},        {"Opts", 4, VN_SD_PTR},
               {"Owner", 5, VN_RSRC_HANDLE_PTR}, {"Hidden", 6, VN_UINT32, 0}};
  // Class attributes are numbered apart from resource attributes: Version and Name both have id 1.
  fs.pattrsC = {{"Version", 1, VN_UINT32}};
  fs.dattrs = {{"Used", 10, VN_UINT64}, {"Rate", 11, VN_INT32, VAR_TYPE_QUANTUM},
               {"Stat", 13, VN_SD_PTR}};
  fs.dattrsC = {{"Total", 12, VN_UINT64}};
  fs.actions = {{"Mount", 1, true, false}, {"Check", 2}};
  fs.actionsC = {{"Scan", 3, false, true}};
  ClassDef empty("IW.Empty", C_NOATTR, CP_HasResources | CP_MtypDivided);
  ClassDef quantum("IW.Quantum", C_DIVIDED, CP_HasResources | CP_MtypDivided | CP_CanControl);
  quantum.pattrs = {{"Name", 1, VN_CHAR_PTR}};
  quantum.dattrs = {{"Rate", 11, VN_INT32, VAR_TYPE_QUANTUM}};
  ClassDef global("IW.Global", C_GLOBAL, CP_HasResources | CP_MtypGlobal | CP_CanDefine);
  global.pattrs = {{"Name", 1, VN_CHAR_PTR}};
  global.pattrsC = {{"Level", 1, VN_UINT32}};
  ClassDef central("IW.Central", C_CENTRAL, CP_HasResources | CP_MtypCentral);
  central.pattrs = {{"Name", 1, VN_CHAR_PTR}};
  ClassDef plain("IW.Varied", C_PLAIN, CP_HasResources | CP_MtypDivided | CP_CanBatchSetAttr);
  // The ranges are chosen to overlap only in part. Variety 1 has A and C, variety 2 has B and C, 3
  // and 5 have C alone and 4 has none, so A and B never occur together.
  plain.max_variety = 5;
  plain.pattrs = {{"A", 1, VN_UINT32, 0x10, {{1, 1}}},
                  {"B", 2, VN_UINT32, 0x10, {{2, 2}}},
                  {"C", 3, VN_UINT32, 0x10, {{1, 3}, {5, 5}}}};
  plain.pattrsC = {{"Mode", 1, VN_UINT32}};
  return {fs, empty, quantum, global, central, plain};
}

}  // namespace cmdtest
