// Loading class definitions: the control tables, built-in attributes and actions, lookups,
// damaged files, directory precedence and reload of one class.
#include <cstring>

#include "cdef_test_util.h"

using namespace cdeftest;

namespace {

class CdefLoad : public RootFixture {
 protected:
  // Only lays out the files and the class key. Each test calls load_cdefs(0) itself afterwards, so
  // it can still change the key or add files first.
  void install_test_classes() {
    // The ids file takes C-style numbers, so 0x20 here is the class ID 32 that the tests use as an
    // index.
    ids("VN.TestTypes 0x20\nVN.TestGlobal 33\n");
    write_bytes(installed() / "VN.TestTypes.cdef", compile_class("VN.TestTypes"));
    write_bytes(installed() / "VN.TestGlobal.cdef", compile_class("VN.TestGlobal"));
    // Key 5 lets the manager own its classes in this process. ClassKeyOutsideTheMapLeavesNoOwner
    // overwrites it with 11 and gets no owner.
    class_keys()["VN.TestRM"] = 5;
  }
};

TEST_F(CdefLoad, TablesOfTheTestClasses) {
  install_test_classes();
  load_cdefs(0);
  EXPECT_TRUE(has_trace("    Load resource class VN.TestTypes, ID=32\n"));
  EXPECT_TRUE(has_trace("    Load resource class VN.TestGlobal, ID=33\n"));
  EXPECT_TRUE(has_trace("cfgdata: Checksum OK for .cdef "));
  EXPECT_TRUE(flags() & KVQD_CDEFS_LOADED);
  EXPECT_EQ(CDB_number_classes, 2u);
  EXPECT_EQ(CDB_number_global_classes, 1u);
  EXPECT_EQ(CDB_max_class_id, 33);
  EXPECT_EQ(cdbi_get_class_id("VN.TestTypes", 0), 32);
  // The second argument chooses where the name is looked up. With 0 a class has to be loaded,
  // while with 1 the cached ids files answer even when no class is loaded, as ClassIdFiles shows.
  EXPECT_EQ(cdbi_get_class_id("VN.TestGlobal", 1), 33);
  EXPECT_EQ(cdbi_get_class_id("VN.Nothing", 0), KVQ_NO_CLASS_ID);
  EXPECT_EQ(cdbi_get_rm_id("VN.TestRM"), 0);
  EXPECT_EQ(cdbi_get_rm_id("VN.Other"), -1);

  rsrc_class_ctrl* cc = rsrc_class_ctrl_ptrs[32];
  ASSERT_NE(cc, nullptr);
  const rsrc_class_t& rc = cc->rc;
  EXPECT_STREQ(rc.u_rc_name, "VN.TestTypes");
  // One byte per version part, the major number highest. In the same way FileVersion=2.4 becomes
  // 0x02040000 in ReloadReplacesOneClass.
  EXPECT_EQ(rc.rc_version, 0x01020304u);
  EXPECT_EQ(rc.rc_num_pattrsC, 1);
  EXPECT_EQ(rc.rc_num_pattrs, 20);
  EXPECT_EQ(rc.rc_num_dattrsC, 1);
  EXPECT_EQ(rc.rc_num_dattrs, 7);
  EXPECT_EQ(rc.rc_num_actionsC, 1);  // not global: no quorum actions
  EXPECT_EQ(rc.rc_num_actions, 2);
  EXPECT_EQ(rc.rc_perm_temp, 0xEEEEEEEEu);
  EXPECT_EQ(rc.rc_locator, 0);
  EXPECT_TRUE(cdbi_attr_is_locator(32, 0));
  EXPECT_FALSE(cdbi_attr_is_locator(32, 1));
  // RCC_LOCAL_DIR is in the mask but not in the expected value, so this also checks that the flag
  // is clear for an installed class.
  EXPECT_EQ(cc->flags & (RCC_DEFINED_HERE | RCC_LOCAL_DIR | RCC_COUNTERS), RCC_DEFINED_HERE | RCC_COUNTERS);
  // Slot 0 is the same number that cdbi_get_rm_id returned above: a manager ID is its index in
  // rsrc_mgr_ctrl_ptrs.
  EXPECT_EQ(cc->owner, rsrc_mgr_ctrl_ptrs[0]);
  EXPECT_EQ(cc->msg_catalog, "vntest.cat");
  EXPECT_EQ(cc->msg_set, 2);
  EXPECT_EQ(cc->max_variety, 5);
  EXPECT_EQ(rsrc_mgr_ctrl_ptrs[0]->rm_flags & (RMC_SHM_COUNTERS | RMC_GLOBAL_CLASS),
            RMC_SHM_COUNTERS | RMC_GLOBAL_CLASS);

  // Input definitions and structured-data lookups.
  ASSERT_NE(rc.u_rc_def_input, nullptr);
  EXPECT_EQ(rc.u_rc_def_input->sd_count, 2u);
  // The result is the position of the field in sd_fields, counted from 0, so 1 is the second of
  // the two fields. A missing name gives -1, which must not be used as an index.
  EXPECT_EQ(cdbi_get_sd_field_id(rc.u_rc_def_input, "Reason"), 1);
  EXPECT_EQ(cdbi_get_sd_field_id(rc.u_rc_def_input, "Nope"), -1);
  ASSERT_NE(rc.u_rc_def_input->sd_fields[0].u_sd_valid_vals, nullptr);
  EXPECT_EQ(rc.u_rc_def_input->sd_fields[0].u_sd_valid_vals->vv_entries[0].vv_high_val.val_uint32, 1u);
  EXPECT_NE(rc.u_rc_online_input, nullptr);
  EXPECT_EQ(rc.u_rc_reset_input->sd_fields[0].sd_field_type, VN_UINT64);

  // Values of every type, decoded into native records.
  auto* p = cdbi_get_pattr_p(32, "NodeNameAttr", 'p');
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->ra_dflt_value.ptr_char, "alpha#1");
  EXPECT_EQ(p->ra_props, 0x32u);
  EXPECT_EQ(p->ra_group_msgid, 32);
  EXPECT_EQ(p->u_ra_variety_list->vl_count, 2u);
  EXPECT_EQ(p->u_ra_variety_list->vl_entries[1].vl_low_val, 5u);
  ASSERT_NE(p->u_ra_valid_vals, nullptr);
  EXPECT_STREQ(p->u_ra_valid_vals->vv_entries[0].vv_low_val.ptr_char, "alpha");
  EXPECT_EQ(p->u_ra_valid_vals->vv_entries[0].vv_disp_msgid, 33);
  EXPECT_EQ(cdbi_get_pattr_p(32, "I32", 'p')->ra_dflt_value.val_int32, -2);
  EXPECT_EQ(cdbi_get_pattr_p(32, "I32", 'p')->ra_props, vn::cdef::PA_InvalForDefine);
  // The integer defaults are chosen to break a conversion of the wrong width or sign: 4000000000
  // does not fit int32, -9000000000 does not fit 32 bits, and 18000000000000000000 is above the
  // int64 maximum of about 9.22e18.
  EXPECT_EQ(cdbi_get_pattr_p(32, "U32", 'p')->ra_dflt_value.val_uint32, 4000000000u);
  EXPECT_EQ(cdbi_get_pattr_p(32, "I64", 'p')->ra_dflt_value.val_int64, -9000000000LL);
  EXPECT_EQ(cdbi_get_pattr_p(32, "U64", 'p')->ra_dflt_value.val_uint64, 18000000000000000000ULL);
  // The floating-point values in this test, such as 1.5, 2500.0 and -40.5, have exact binary
  // forms, so plain equality is enough.
  EXPECT_EQ(cdbi_get_pattr_p(32, "F32", 'p')->ra_dflt_value.val_float32, 1.5f);
  EXPECT_EQ(cdbi_get_pattr_p(32, "F64", 'p')->ra_dflt_value.val_float64, 2500.0);
  const vn_binary_t* bin = cdbi_get_pattr_p(32, "Bin", 'p')->ra_dflt_value.ptr_binary;
  ASSERT_EQ(bin->length, 2u);
  EXPECT_EQ(bin->data[0], 0x0A);
  EXPECT_EQ(bin->data[1], 0x0B);
  const vn_resource_handle_t* rh = cdbi_get_pattr_p(32, "Handle", 'p')->ra_dflt_value.ptr_rsrc_handle;
  EXPECT_EQ(rh->header, 0u);
  const rsrc_pattr_t* info = cdbi_get_pattr_p(32, "Info", 'p');
  ASSERT_NE(info->u_ra_sd, nullptr);
  // The highest valid element index, not a count: the five elements checked below run from 0 to 4.
  EXPECT_EQ(info->ra_max_sd_idx, 4);
  const vn_structured_data_t* sd = info->ra_dflt_value.ptr_sd;
  ASSERT_EQ(sd->element_count, 5u);
  EXPECT_EQ(sd->elements[1].data_type, VN_CHAR_PTR);
  EXPECT_STREQ(sd->elements[1].value.ptr_char, "");
  EXPECT_EQ(sd->elements[2].value.ptr_binary->length, 0u);
  EXPECT_EQ(sd->elements[4].value.ptr_array->element_count, 1u);
  const vn_array_t* ia = cdbi_get_pattr_p(32, "I32A", 'p')->ra_dflt_value.ptr_array;
  ASSERT_EQ(ia->element_count, 3u);
  EXPECT_EQ(ia->elements[2].val_int32, 3);
  const vn_array_t* sa = cdbi_get_pattr_p(32, "StrA", 'p')->ra_dflt_value.ptr_array;
  ASSERT_EQ(sa->element_count, 2u);
  EXPECT_STREQ(sa->elements[1].ptr_char, "two");
  const vn_array_t* ba = cdbi_get_pattr_p(32, "BinA", 'p')->ra_dflt_value.ptr_array;
  ASSERT_EQ(ba->element_count, 1u);
  ASSERT_EQ(ba->elements[0].ptr_binary->length, 3u);
  EXPECT_EQ(ba->elements[0].ptr_binary->data[1], 1);
  const vn_array_t* sda = cdbi_get_pattr_p(32, "InfoA", 'p')->ra_dflt_value.ptr_array;
  ASSERT_EQ(sda->element_count, 1u);
  EXPECT_EQ(sda->elements[0].ptr_sd->element_count, 2u);
  // The letter picks the table to search, and its case matters: 'P' finds Interval, while 'p' on
  // the next line returns null for the same name. A caller has to pass the right kind as well as
  // the right name.
  EXPECT_EQ(cdbi_get_pattr_p(32, "Interval", 'P')->ra_dflt_value.val_uint32, 30u);
  EXPECT_EQ(cdbi_get_pattr_p(32, "Interval", 'p'), nullptr);

  // Built-in attributes.
  EXPECT_EQ(cc->node_ids_attr_id, 13);
  const rsrc_pattr_t* nnl = cdbi_get_pattr_p(32, "NodeNameList", 'p');
  ASSERT_NE(nnl, nullptr);
  // The ID of this built-in attribute is no table position. The class has 20 such attributes,
  // while this is the largest signed 32-bit value, so code must not index the table with
  // ra_attr_id unchecked.
  EXPECT_EQ(nnl->ra_attr_id, 0x7FFFFFFF);
  EXPECT_EQ(nnl->ra_data_type, VN_CHAR_PTR_ARRAY);
  EXPECT_EQ(nnl->ra_props, 0x35u);  // ReadOnly, InvalForDefine (added), Select, Public
  const rsrc_pattr_t* nid = cdbi_get_pattr_p(32, "NodeIDs", 'p');
  EXPECT_EQ(nid->ra_props, 0x15u);  // selectable: a selection by node names it
  EXPECT_EQ(nid->ra_disp_msgid, 178);
  const rsrc_pattr_t* apd = cdbi_get_pattr_p(32, "ActivePeerDomain", 'p');
  ASSERT_NE(apd, nullptr);
  EXPECT_EQ(apd->ra_props, 0x35u);
  // The range of this built-in attribute ends at 5, the same number as max_variety of the class.
  EXPECT_EQ(apd->u_ra_variety_list->vl_entries[0].vl_high_val, 5u);

  // Dynamic attributes and their variable classes.
  const rsrc_dattr_t* op = cdbi_get_dattr_p(32, "OpState", 'd');
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->ra_init_value.val_uint32, 2u);
  EXPECT_STREQ(op->u_ra_express, "OpState == 1");
  EXPECT_EQ(op->ra_rearm_desc, 47);
  EXPECT_EQ(op->u_ra_valid_vals->vv_count, 2u);
  EXPECT_EQ(op->ra_max_value.val_uint32, 100u);
  ASSERT_NE(op->u_ra_vclass, nullptr);
  EXPECT_STREQ(op->u_ra_vclass->u_rvc_name, "Fast");
  EXPECT_STREQ(op->u_ra_vclass->u_rvc_compat_name, "FastCompat");
  EXPECT_EQ(op->u_ra_vclass->rvc_var_count, 2u);
  // The same pointer, not just equal contents: attributes of one variable class share one record.
  // Its rvc_var_count of 2 is made up of OpState and Packets.
  EXPECT_EQ(cdbi_get_dattr_p(32, "Packets", 'd')->u_ra_vclass, op->u_ra_vclass);
  const rsrc_dattr_t* cl = cdbi_get_dattr_p(32, "ClassLoad", 'D');
  ASSERT_NE(cl->u_ra_vclass, nullptr);
  EXPECT_STREQ(cl->u_ra_vclass->u_rvc_name, "Slow");
  EXPECT_EQ(cl->ra_max_value.val_float64, 1.0);
  EXPECT_EQ(cdbi_get_dattr_p(32, "Temp", 'd')->ra_min_value.val_float32, -40.5f);
  // An attribute outside every variable class has a null pointer here, so code that walks the
  // dynamic attributes must test it before reading the name.
  EXPECT_EQ(cdbi_get_dattr_p(32, "Temp", 'd')->u_ra_vclass, nullptr);
  EXPECT_STREQ(cdbi_get_dattr_p(32, "Message", 'd')->ra_init_value.ptr_char, "idle");
  // A string without a minimum holds a null pointer. The array attribute below differs: its
  // minimum is a real array of one element, and that element is the null string.
  EXPECT_EQ(cdbi_get_dattr_p(32, "Message", 'd')->ra_min_value.ptr_char, nullptr);
  const rsrc_dattr_t* names = cdbi_get_dattr_p(32, "Names", 'd');
  ASSERT_EQ(names->ra_min_value.ptr_array->element_count, 1u);
  EXPECT_EQ(names->ra_min_value.ptr_array->elements[0].ptr_char, nullptr);
  EXPECT_EQ(cdbi_get_dattr_p(32, "Levels", 'd')->ra_max_value.ptr_array->elements[0].val_int32, 100);
  EXPECT_EQ(cdbi_get_dattr_p(32, "Status", 'd')->ra_init_value.ptr_sd->element_count, 2u);

  // Actions.
  const rsrc_action_t* rescan = cdbi_get_action_p(32, "Rescan", 'c');
  ASSERT_NE(rescan, nullptr);
  EXPECT_EQ(rescan->ac_perms, 0x200u);
  EXPECT_EQ(rescan->ac_props, 3u);
  EXPECT_EQ(rescan->ac_timeout, 30);
  EXPECT_EQ(rescan->u_ac_sd_resp->sd_fields[0].u_sd_valid_vals->vv_entries[0].vv_high_val.val_uint32, 100u);
  EXPECT_EQ(cdbi_get_action_p(32, "Ping", 'r')->ac_perms, 0x40u);
  const rsrc_action_t* resize = cdbi_get_action_p(32, "Resize", 'r');
  EXPECT_EQ(resize->ac_perms, 0x80u);
  EXPECT_STREQ(resize->u_ac_sd_input->sd_fields[1].u_sd_valid_vals->vv_entries[1].vv_low_val.ptr_char, "GB");

  // The global class: quorum actions after its own, and ActivePeerDomain OptForDefine.
  EXPECT_EQ(rsrc_class_ctrl_ptrs[33]->rc.rc_num_actionsC, 2);
  // The quorum actions are numbered on from the actions of the class itself. This class has none
  // in that table, so they get 0 and 1 and the count is 2.
  const rsrc_action_t* q = cdbi_get_action_p(33, "quorumChangeProposed", 'c');
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->ac_action_id, 0u);
  EXPECT_EQ(cdbi_get_action_p(33, "quorumChangeComplete", 'c')->ac_action_id, 1u);
  EXPECT_EQ(cdbi_get_sd_field_id(q->u_ac_sd_input, "NodesRemoved"), 1);
  // Compared with 0x35 in VN.TestTypes, bit 0x4 is clear and bit 0x8 is set: 0x35 - 0x4 + 0x8 =
  // 0x39.
  EXPECT_EQ(cdbi_get_pattr_p(33, "ActivePeerDomain", 'p')->ra_props, 0x39u);
  EXPECT_EQ(cdbi_get_pattr_p(33, "NodeNameList", 'p'), nullptr);

  // Sorted list by name.
  EXPECT_STREQ(sorted_rsrc_class_ctrl_ptrs[0]->rc.u_rc_name, "VN.TestGlobal");
  EXPECT_STREQ(sorted_rsrc_class_ctrl_ptrs[1]->rc.u_rc_name, "VN.TestTypes");
}

// Three kinds of bad argument: an ID with no loaded class, a letter that names no table, and the
// "not found" value itself. The result of cdbi_get_class_id therefore has to be checked before it
// is passed on. An unknown name in a loaded class is different and just returns null.
TEST_F(CdefLoad, LookupsOfAnUnknownClassAssert) {
  install_test_classes();
  load_cdefs(0);
  EXPECT_THROW(cdbi_get_pattr_p(99, "x", 'p'), Assertion);
  EXPECT_THROW(cdbi_get_dattr_p(32, "x", 'z'), Assertion);
  EXPECT_THROW(cdbi_get_action_p(KVQ_NO_CLASS_ID, "x", 'c'), Assertion);
}

// No class is loaded here, so both name searches run over an empty list and must return their "not
// found" values.
TEST_F(CdefLoad, EmptySortedListFindsNothing) {
  EXPECT_EQ(cdbi_get_class_id("VN.TestTypes", 0), KVQ_NO_CLASS_ID);
  EXPECT_EQ(cdbi_get_rm_id("VN.TestRM"), -1);
}

// Damaged files are logged with their code and skipped; the other files load.
TEST_F(CdefLoad, DamagedFilesAreRejected) {
  // Each damaged file has an ID, so it is refused for its contents and not because its name is
  // unknown.
  ids("VN.TestTypes 32\nVN.Size 40\nVN.Format 41\nVN.Sum 42\nVN.Foreign 43\nVN.Tiny 44\n");
  std::vector<uint8_t> good = compile_class("VN.TestTypes");
  write_bytes(installed() / "VN.TestTypes.cdef", good);
  std::vector<uint8_t> b = good;
  // The length word in the header still describes the original size, so one extra byte at the end
  // gives code 1 together with the real size.
  b.push_back(0);
  write_bytes(installed() / "VN.Size.cdef", b);
  b = good;
  // Flips one bit in the word at offset 8. The stored checksum is left alone, and the load is
  // expected to report code 2 for this file.
  b[8] ^= 1;
  write_bytes(installed() / "VN.Format.cdef", b);
  b = good;
  b[b.size() - 1] ^= 0x40;  // the last bytes changed: checksum, code 3
  write_bytes(installed() / "VN.Sum.cdef", b);
  b = good;
  // Swapping to the other byte order keeps the size, but the length word now reads as a different
  // number on this host. The file is therefore refused with code 1 and its true, unchanged size.
  ASSERT_EQ(vqcfg_cdef_swap(b), 0);
  write_bytes(installed() / "VN.Foreign.cdef", b);
  // Two bytes cannot even hold the length word, so this file has to be refused by its size before
  // the header is read.
  write_bytes(installed() / "VN.Tiny.cdef", {1, 2});
  // One good file is enough for the load to return normally. With no loadable class at all it
  // asserts, as the next test shows.
  load_cdefs(0);
  EXPECT_EQ(CDB_number_classes, 1u);
  EXPECT_TRUE(has_message("2610-218 Internal error. Error data 1 " + std::to_string(good.size() + 1) + " " +
                          (installed() / "VN.Size.cdef").string() + ".\n"));
  EXPECT_TRUE(has_message("Error data 2 "));
  EXPECT_TRUE(has_message("Error data 3 "));
  EXPECT_TRUE(has_message("Error data 1 " + std::to_string(good.size()) + " " +
                          (installed() / "VN.Foreign.cdef").string()));
  EXPECT_TRUE(has_message("Error data 1 2 "));
}

// A checksummed file whose references lead outside its tables is refused, not followed.
TEST_F(CdefLoad, ReferencesOutsideTheirTablesAreRefused) {
  ids("VN.TestTypes 32\n");
  std::vector<uint8_t> img = compile_class("VN.TestTypes");
  // The image starts with an 80-byte header followed by 16-byte anchors: the section type at +0
  // and the section offset at +4. The class section has the first anchor.
  uint32_t class_off = vn::load_u32(img.data() + 80 + 4, vn::host_order());
  // The name offset of the class record, past the end of the string area.
  vn::store_u32(img.data() + class_off + vn::cdef::rc::name, 0x7FFFFFF0, vn::host_order());
  // The checksum is computed again after the change. Without this the load would stop at code 3
  // and the reference check with code 4 would not be reached.
  vn::store_u32(img.data() + 4, vn::cdef::checksum(img, vn::host_order()), vn::host_order());
  write_bytes(installed() / "VN.TestTypes.cdef", img);
  EXPECT_THROW(load_cdefs(0), Assertion);  // nothing loadable at all
  EXPECT_TRUE(has_message("Error data 4 "));
}

TEST_F(CdefLoad, NamesAndDirectories) {
  ids("VN.TestTypes 32\nVN.TestGlobal 33\nVN.Local 34\n");
  write_bytes(installed() / "VN.TestTypes.cdef", compile_class("VN.TestTypes"));
  // An empty name, the name "a" and VN.Unknown have no entry in the ids file. All three hold a
  // valid image, yet none adds to the count of 3 below.
  write_bytes(installed() / ".cdef", compile_class("VN.TestTypes"));
  write_bytes(installed() / "a.cdef", compile_class("VN.TestTypes"));
  write_bytes(installed() / "VN.Unknown.cdef", compile_class("VN.TestTypes"));
  // A local definition of an installed class is ignored; a local-only class loads with the
  // local flag; a fetched definition never binds a local manager.
  std::string global = read_text(source_dir() / "classdefs/VN.TestGlobal.cdefsrc");
  // The local copy is built from the other source, so the attribute count of 20 checked below
  // tells which of the two files was loaded.
  write_bytes(local() / "VN.TestTypes.cdef", compile(global, "VN.TestTypes.cdef"));
  write_bytes(local() / "VN.Local.cdef", compile(global, "VN.Local.cdef"));
  write_bytes(fetched() / "VN.TestGlobal.cdef", compile_class("VN.TestGlobal"));
  class_keys()["VN.TestRM"] = 5;
  load_cdefs(0);
  // The three are 32 from the installed folder, 34 from the local one and 33 from the fetched one.
  EXPECT_EQ(CDB_number_classes, 3u);
  EXPECT_EQ(rsrc_class_ctrl_ptrs[32]->rc.rc_num_pattrs, 20);  // the installed one
  EXPECT_EQ(rsrc_class_ctrl_ptrs[34]->flags & (RCC_LOCAL_DIR | RCC_DEFINED_HERE), RCC_LOCAL_DIR | RCC_DEFINED_HERE);
  // The class key is set and the manager is the same one that owns class 34, so the missing owner
  // comes from the folder the file was found in.
  EXPECT_EQ(rsrc_class_ctrl_ptrs[33]->owner, nullptr);
  EXPECT_EQ(rsrc_class_ctrl_ptrs[33]->flags & RCC_DEFINED_HERE, 0);
  EXPECT_EQ(rsrc_class_ctrl_ptrs[33]->rc.rc_num_actionsC, 0);  // fetched: no quorum actions
  uint16_t hi;
  // Copies bytes 2 and 3 of the handle header; memcpy avoids reading a 16-bit value through a
  // pointer of another type. Bit 0x4 is set for class 33, which has no owner, and clear for class
  // 32, which is defined here.
  memcpy(&hi, reinterpret_cast<uint8_t*>(&rsrc_class_ctrl_ptrs[33]->class_rh.header) + 2, 2);
  EXPECT_EQ(hi & 0x4, 0x4);
  memcpy(&hi, reinterpret_cast<uint8_t*>(&rsrc_class_ctrl_ptrs[32]->class_rh.header) + 2, 2);
  EXPECT_EQ(hi & 0x4, 0);
}

TEST_F(CdefLoad, ClassKeyOutsideTheMapLeavesNoOwner) {
  install_test_classes();
  class_keys()["VN.TestRM"] = 11;
  load_cdefs(0);
  EXPECT_EQ(rsrc_class_ctrl_ptrs[32]->owner, nullptr);
  // The map entry is kept although it binds no manager, so a non-empty maps does not mean that
  // owner can be followed.
  EXPECT_EQ(rsrc_class_ctrl_ptrs[32]->maps.size(), 1u);
  EXPECT_FALSE(fs::exists(root_ / "var/vn/cfg/vq.VN.TestRM.cdb"));
}

TEST_F(CdefLoad, MissingInstalledFolderOrIdsEndTheBroker) {
  ids("VN.TestTypes 32\n");
  fs::remove_all(installed());
  EXPECT_THROW(load_cdefs(0), Assertion);
  EXPECT_TRUE(has_message("2610-202 The system call opendir returned the error (2)"));
  // The failed load may leave tables partly filled, so they are reset before the second try. The
  // messages are cleared too, so that the check at the end sees just the second failure.
  cdef_reset_all();
  messages().clear();
  fs::remove(root_ / "usr/sbin/vorn/cfg/vn_class_ids");
  // The installed folder is still missing, yet the error is now about opening the ids file: the
  // IDs are read before the folder is listed. Error 2 is ENOENT in both cases.
  EXPECT_THROW(load_cdefs(0), Assertion);
  EXPECT_TRUE(has_message("2610-202 The system call open returned the error (2)"));
}

TEST_F(CdefLoad, ClassIdFiles) {
  ids("# comment\n"
      " VN.Indented 7\n"
      "VN.Hex 0x20\n"
      "VN.Octal 010\n"
      "VN.Tab\t\t5\n"
      "VN.NoId\n"
      "VN.Big 0x12345\n"
      "VN." + std::string(80, 'x') + " 9\n"
      "VN.Both 1\n"
      "VN.Last 3");
  write_text(root_ / "var/vn/cfg/vn_class_ids", "VN.Both 2\nVN.LocalOnly 6\n");
  // Fills the cache without loading a class, so the lookups below pass 1 to search the cache.
  cache_class_ids(nullptr, 0);
  EXPECT_EQ(cdbi_get_class_id("VN.Hex", 1), 32);
  // A leading 0 means octal, so 010 is 8 and not 10.
  EXPECT_EQ(cdbi_get_class_id("VN.Octal", 1), 8);
  EXPECT_EQ(cdbi_get_class_id("VN.Tab", 1), 5);
  // IDs are kept in 16 bits: 0x12345 loses its top digit and becomes 0x2345.
  EXPECT_EQ(cdbi_get_class_id("VN.Big", 1), 0x2345);
  // A line that starts with a blank gives no entry, neither under the trimmed name nor under the
  // name with the blank.
  EXPECT_EQ(cdbi_get_class_id("VN.Indented", 1), KVQ_NO_CLASS_ID);
  EXPECT_EQ(cdbi_get_class_id(" VN.Indented", 1), KVQ_NO_CLASS_ID);
  EXPECT_EQ(cdbi_get_class_id("VN.NoId", 1), KVQ_NO_CLASS_ID);
  // The name has 83 characters, and a name that long is left out instead of being cut short.
  EXPECT_EQ(cdbi_get_class_id(("VN." + std::string(80, 'x')).c_str(), 1), KVQ_NO_CLASS_ID);
  // The last line has no newline at its end and is not taken into the cache. Every entry in an ids
  // file needs its line end.
  EXPECT_EQ(cdbi_get_class_id("VN.Last", 1), KVQ_NO_CLASS_ID);
  EXPECT_EQ(cdbi_get_class_id("VN.Both", 1), 1);  // the installed file's id
  EXPECT_EQ(cdbi_get_class_id("VN.LocalOnly", 1), 6);
  EXPECT_TRUE(has_trace("Class ID cache:\n"));
  EXPECT_TRUE(has_trace("    VN.Hex 32\n"));
}

TEST_F(CdefLoad, ReloadReplacesOneClass) {
  install_test_classes();
  load_cdefs(0);
  rsrc_class_ctrl* old = rsrc_class_ctrl_ptrs[33];
  // This flag and the tree pointer below are state of the running process and are not in the
  // definition file. A reload builds a new block and has to carry both over.
  old->flags |= RCC_KEEP_2;
  int tree = 7;
  old->rh_tree = &tree;
  std::string src = read_text(source_dir() / "classdefs/VN.TestGlobal.cdefsrc");
  // 15 is the length of "FileVersion=2.3", so the text keeps its size and just the version
  // changes.
  src.replace(src.find("FileVersion=2.3"), 15, "FileVersion=2.4");
  fs::path path = fetched() / "VN.TestGlobal.cdef";
  write_bytes(path, compile(src, "VN.TestGlobal.cdef"));
  // The file lies in the fetched folder but is loaded as an installed one. That is why the class
  // still has its two quorum actions below, while a fetched class in NamesAndDirectories has none.
  load_cdef(path.c_str(), 33, CDEF_DIR_INSTALLED);
  rsrc_class_ctrl* now = rsrc_class_ctrl_ptrs[33];
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->rc.rc_version, 0x02040000u);
  EXPECT_EQ(now->flags & RCC_KEEP_2, RCC_KEEP_2);
  EXPECT_EQ(now->rh_tree, &tree);
  // The reload takes the place of the old class, so neither count may grow.
  EXPECT_EQ(CDB_number_classes, 2u);
  EXPECT_EQ(CDB_number_global_classes, 1u);
  EXPECT_EQ(now->rc.rc_num_actionsC, 2);
  EXPECT_EQ(cdbi_get_class_id("VN.TestGlobal", 0), 33);

  // A damaged replacement keeps the old block.
  write_bytes(path, {0, 0, 0, 0});
  load_cdef(path.c_str(), 33, CDEF_DIR_INSTALLED);
  // The new file has to be checked before the old block is given up; otherwise a bad download
  // would leave the class without a definition.
  EXPECT_EQ(rsrc_class_ctrl_ptrs[33], now);
  EXPECT_TRUE(has_message("Error data 33 -1 " + path.string()));

  // A busy class is left alone; its file stays for the next start.
  busy() = true;
  write_bytes(path, compile(src, "VN.TestGlobal.cdef"));
  load_cdef(path.c_str(), 33, CDEF_DIR_INSTALLED);
  EXPECT_EQ(rsrc_class_ctrl_ptrs[33], now);
  EXPECT_TRUE(has_trace("cfgdata: Cannot load .cdef " + path.string() + ", iflag=1, class is busy\n"));
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(CdefLoad, MapNamingAMissingManagerIsSkipped) {
  ids("VN.TestTypes 32\n");
  std::vector<uint8_t> img = compile_class("VN.TestTypes");
  // Find the map section and point it at manager index 3 of a file with one manager.
  uint32_t n = vn::load_u32(img.data() + 24, vn::host_order());
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t* a = img.data() + 80 + 16 * i;
    if (vn::load_u32(a, vn::host_order()) != vn::cdef::CDB_DSECT_CMMAP) continue;
    uint32_t off = vn::load_u32(a + 4, vn::host_order());
    // Manager indexes count from 0, so with one manager the only valid value is 0 and 3 leads to
    // no entry.
    vn::store_u16(img.data() + off + vn::cdef::rcm::rm_ID, 3, vn::host_order());
  }
  vn::store_u32(img.data() + 4, vn::cdef::checksum(img, vn::host_order()), vn::host_order());
  write_bytes(installed() / "VN.TestTypes.cdef", img);
  load_cdefs(0);
  EXPECT_EQ(CDB_number_classes, 1u);
  // Just the map is dropped. The class itself still loads, unlike the refusals in the
  // CdefInconsistent tests below.
  EXPECT_EQ(rsrc_class_ctrl_ptrs[32]->maps.size(), 0u);
  EXPECT_TRUE(has_message("Error data 6 3 "));
}

}  // namespace

namespace {

// Checksummed files that contradict themselves are refused with a message, never asserted on,
// and leave no half-built class behind.
class CdefInconsistent : public RootFixture {
 protected:
  // Offset of the first section of `type`.
  static uint32_t section(const std::vector<uint8_t>& img, uint32_t type, int nth = 0) {
    uint32_t n = vn::load_u32(img.data() + 24, vn::host_order());
    for (uint32_t i = 0; i < n; i++) {
      const uint8_t* a = img.data() + 80 + 16 * i;
      // The right side of && runs only for anchors of the wanted type, so nth counts matches and
      // not anchors: 0 gives the first match, 1 the second.
      if (vn::load_u32(a, vn::host_order()) == type && nth-- == 0) return vn::load_u32(a + 4, vn::host_order());
    }
    // Offset 0 is the header, so it cannot be mistaken for a section.
    return 0;
  }
  // Has to be the last step after any change to the image, or the load reports code 3 and the
  // check under test does not run.
  static void reseal(std::vector<uint8_t>& img) {
    vn::store_u32(img.data() + 4, vn::cdef::checksum(img, vn::host_order()), vn::host_order());
  }
  void load_with(const std::vector<uint8_t>& img) {
    ids("VN.TestTypes 32\nVN.TestGlobal 33\n");
    write_bytes(installed() / "VN.TestTypes.cdef", img);
    // An undamaged second class keeps the load from asserting over an empty set, so the tests can
    // look at what the refused file left behind.
    write_bytes(installed() / "VN.TestGlobal.cdef", compile_class("VN.TestGlobal"));
    class_keys()["VN.TestRM"] = 5;
    load_cdefs(0);
  }
};

TEST_F(CdefInconsistent, VariableIdPastTheAttributes) {
  std::vector<uint8_t> img = compile_class("VN.TestTypes");
  uint32_t vc = section(img, vn::cdef::CDB_DSECT_VAR_CLASS);
  uint32_t tbl = vn::load_u32(img.data() + vc + vn::cdef::rvc::string_tbl_size, vn::host_order());
  // The variable IDs come after the 40-byte record and its string table. The first one becomes
  // 0x7FFF, which is the 32767 in the message.
  vn::store_u32(img.data() + vc + 40 + tbl, 0x7FFF, vn::host_order());
  reseal(img);
  load_with(img);
  EXPECT_TRUE(has_message("Error data 7 32767 "));
  EXPECT_EQ(CDB_number_classes, 1u);
  EXPECT_EQ(rsrc_class_ctrl_ptrs[32], nullptr);
  EXPECT_EQ(cdbi_get_class_id("VN.TestTypes", 0), KVQ_NO_CLASS_ID);
  // The manager of the refused file stays registered; its file lists only the loaded class.
  EXPECT_EQ(cdbi_get_rm_id("VN.TestRM"), 0);
  EXPECT_EQ(rsrc_mgr_ctrl_ptrs[0]->rm_class_list, rsrc_class_ctrl_ptrs[33]);
  // The class list of a manager is a ring. With one class left, next points back to the class
  // itself, so a walk has to stop at the first class and not at null.
  EXPECT_EQ(rsrc_class_ctrl_ptrs[33]->next, rsrc_class_ctrl_ptrs[33]);
}

TEST_F(CdefInconsistent, MoreThan64Varieties) {
  std::vector<uint8_t> img = compile_class("VN.TestTypes");
  uint32_t cls = section(img, vn::cdef::CDB_DSECT_CLASS);
  uint32_t pattrs = cls + vn::load_u32(img.data() + cls + vn::cdef::rc::pattrs, vn::host_order());
  // The offsets are nested: the list area is relative to the class section, and the offset in the
  // attribute is relative to that area.
  uint32_t vl = cls + vn::load_u32(img.data() + cls + vn::cdef::rc::variety_lists, vn::host_order()) +
                vn::load_u32(img.data() + pattrs + vn::cdef::pa::variety_list, vn::host_order());
  vn::store_u32(img.data() + vl + 12, 65, vn::host_order());  // first resource attribute's range
  reseal(img);
  load_with(img);
  EXPECT_TRUE(has_message("Error data 8 65 "));
  EXPECT_EQ(rsrc_class_ctrl_ptrs[32], nullptr);
  EXPECT_EQ(CDB_max_class_id, 33);
}

TEST_F(CdefInconsistent, MapWithoutAClassSection) {
  std::vector<uint8_t> img = compile_class("VN.TestTypes");
  // Turn the class anchor into an unused one: the map then finds no class.
  vn::store_u32(img.data() + 80, vn::cdef::CDB_DSECT_UNUSED, vn::host_order());
  reseal(img);
  load_with(img);
  // The code is followed by the ID of the class that the map could not find.
  EXPECT_TRUE(has_message("Error data 10 32 "));
  EXPECT_EQ(CDB_number_classes, 1u);
}

TEST_F(CdefInconsistent, NinthManagerRefusesTheFile) {
  std::vector<uint8_t> img = compile_class("VN.TestTypes");
  // Nine anchors naming the one manager section.
  uint32_t mgr_anchor = 80 + 16;
  std::vector<uint8_t> anchor(img.begin() + mgr_anchor, img.begin() + mgr_anchor + 16);
  uint32_t n = vn::load_u32(img.data() + 24, vn::host_order());
  std::vector<uint8_t> out(img.begin(), img.begin() + 80);
  // Copies the old anchors one by one, 16 bytes each. The eight copies of the manager anchor go
  // after them, so the class anchor keeps its first place.
  for (uint32_t i = 0; i < n; i++) out.insert(out.end(), img.begin() + 80 + 16 * i, img.begin() + 96 + 16 * i);
  for (int i = 0; i < 8; i++) out.insert(out.end(), anchor.begin(), anchor.end());
  size_t shift = 8 * 16;
  out.insert(out.end(), img.begin() + 80 + 16 * n, img.end());
  vn::store_u32(out.data() + 24, n + 8, vn::host_order());
  for (uint32_t i = 0; i < n + 8; i++) {
    uint8_t* a = out.data() + 80 + 16 * i;
    // The eight new anchors push every section back by 8 * 16 = 128 bytes. The loop runs to n + 8
    // because the copied anchors hold old offsets too.
    vn::store_u32(a + 4, vn::load_u32(a + 4, vn::host_order()) + static_cast<uint32_t>(shift), vn::host_order());
  }
  // The length word does not count its own four bytes. It has to be set before reseal, which
  // computes the checksum over the finished image.
  vn::store_u32(out.data(), static_cast<uint32_t>(out.size() - 4), vn::host_order());
  reseal(out);
  load_with(out);
  // One original anchor plus eight copies make nine, one more than the eight managers a file may
  // have.
  EXPECT_TRUE(has_message("Error data 5 9 "));
  EXPECT_EQ(rsrc_class_ctrl_ptrs[32], nullptr);
}

}  // namespace
