// Single-node stand-in for the class-definition database: no class definitions are loaded,
// so no class and no resource manager is known. The class-definition library replaces this
// file, with the same names.
#include "kvqd.h"
#include "kvqd_peer.h"

rsrc_mgr_ctrl_t **rsrc_mgr_ctrl_ptrs;
uint16_t CDB_max_rm_id;
uint16_t CDB_max_class_id;
uint32_t CDB_number_classes;
uint32_t CDB_number_global_classes;
char CDB_version[33];

void load_cdefs(int) { acl_refresh(1); }
uint16_t cdbi_get_class_id(const char *, int) { return 0x1fff; }
int cdbi_get_rm_id(const char *) { return -1; }
