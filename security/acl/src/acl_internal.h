// Inside the ACL library: error records, the bounded view of buffers, entry trees, the text
// parser, the cache writer and the system calls it makes (replaceable by tests).
#ifndef VN_ACL_INTERNAL_H
#define VN_ACL_INTERNAL_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vn/bytes.h"
#include "vn/sec_acl.h"
#include "vn/vnseclib_msg.h"

// ---- errors --------------------------------------------------------------------------------
// Records `code` with the text of `row` and the arguments, typed by that text; gives `code`.
int32_t acl_fail(int32_t code, int row, ...);
// Records `code` with the text of `row` but the record's code set to `recorded`.
int32_t acl_fail_as(int32_t code, int32_t recorded, int row, ...);
// Prints the thread's error record and a newline, then clears the record.
void acl_print_record(FILE *to);
// The name of this source file without its folders, for the corruption messages.
const char *acl_base_name(const char *path);
#define ACL_LOC acl_base_name(__FILE__), static_cast<int>(__LINE__)

// ---- trace ("_SEL") ------------------------------------------------------------------------
enum { ACL_TR_ERRORS = 0, ACL_TR_INFO = 1, ACL_TR_API = 2, ACL_TR_BUFFER = 3, ACL_TR_PERF = 4 };
extern unsigned char acl__trace_detail_levels[5];
void acl_trace_init();
unsigned acl_trace_level(int cat);
void acl_trace_api(const char *routine, bool exit, int32_t result);
void acl_trace_info(const char *what, const char *path);
void acl_trace_perf(const char *what, uint64_t ticks, uint32_t count);

// Records entry and exit of an exported routine at "API" level.
struct AclApi {
  const char *name;
  int32_t *rc;
  AclApi(const char *n, int32_t *r) : name(n), rc(r) { acl_trace_api(name, false, 0); }
  ~AclApi() { acl_trace_api(name, true, rc ? *rc : 0); }
};

// ---- permission sets -----------------------------------------------------------------------
const sec_perm_set_desc *acl_set_or_default(const sec_perm_set_desc *set);
// The working parts: the set is never null. On a bad letter *bad receives it.
int sec__translate_perms(const char *text, const sec_perm_set_desc *set, uint32_t *perm);
int sec__translate_bitmask(uint32_t perm, const sec_perm_set_desc *set, char *text);
char acl_type_letter(uint8_t type);
bool acl_type_valid(uint8_t type);

// ---- entries -------------------------------------------------------------------------------
int sec__create_acle(uint8_t type, uint32_t perm, const char *mech, const char *id, int convert,
                     sec_acle_t *acle);
// The next line of ACL text held at *cursor (`remaining` bytes up to and including the text's
// terminating zero). 0 no more text, 1 a line consumed, else an error (a line consumed).
int sec__read_acle_from_text(const sec_perm_set_desc *set, char **cursor, int32_t *remaining,
                             int32_t *line, sec_acle_desc *acle);
int acl__convert_to_utf8(const char *in, size_t *in_len, char **out, size_t *out_len);
int acl__convert_from_utf8(const char *in, size_t *in_len, char **out, size_t *out_len);

// ---- bounded view of a buffer ----------------------------------------------------------------
constexpr uint8_t kAclMagic = 0x85;
constexpr uint8_t kAclVersion = 1;
constexpr uint8_t kAclHostOrder = 2;  // little-endian multi-byte fields
constexpr size_t kAclHeader = 5;
constexpr size_t kSubHeader = 10;
constexpr size_t kEntryHeader = 7;

vn::Order acl_order_of(uint8_t code);

struct AclHeader {
  uint8_t magic = 0, version = 0, order = 0;
  uint16_t count = 0;
};
struct AclSub {
  size_t start = 0;       // offset of the sub-ACL in the buffer
  uint32_t length = 0;
  uint8_t type = 0;
  uint32_t count = 0;
  uint8_t mech_len = 0;
  std::string_view mech;  // up to its zero
  std::span<const uint8_t> mech_field;  // the whole field, zero included
  vn::Reader body;        // the entries' bytes, exactly
};
struct AclEntry {
  uint8_t version = 0;
  uint32_t perm = 0;
  uint16_t id_len = 0;
  std::string_view id;    // up to its zero; empty when id_len is 0
};

bool acl_read_header(vn::Reader &r, AclHeader &h);
// Reads the sub-ACL at r's position (r spans the buffer, in its order): its header, its
// mnemonic (whose zero must lie within its length) and a reader over its entries. r moves
// past the sub-ACL. False when a length runs past the buffer or a string has no zero.
bool acl_read_sub(vn::Reader &r, AclSub &s);
// The next entry of a sub-ACL's body; false past the body or without a zero in the identity.
bool acl_read_entry(vn::Reader &body, AclEntry &e);

// ---- trees ---------------------------------------------------------------------------------
struct acl__tree_node {
  sec_acle_s *acle = nullptr;
  acl__tree_node *left = nullptr;
  acl__tree_node *right = nullptr;
  int height = 1;
};
// One sub-ACL at work. Types 4 and 16 keep a balanced search tree (so sorted input never
// degenerates into a list); type 8 a chain down `right` with a set of its identities for the
// duplicate test; types 1 and 2 one node.
struct acl__tree {
  uint8_t type = 0;
  std::string mech;
  acl__tree_node *root = nullptr;
  acl__tree_node *tail = nullptr;
  std::unordered_set<std::string> chain_ids;
};
struct acl__trees {
  std::vector<acl__tree *> trees;
  ~acl__trees();
};

int sec__add_acle_to_tree(int reject, const sec_acle_desc *acle, acl__tree *tree);
int sec__del_acle_from_tree(const sec_acle_desc *acle, acl__tree *tree);
void sec__free_acltree(acl__tree *tree);
int sec__subacl_to_acltree(const AclSub &sub, acl__tree **tree);
// Appends the sub-ACL of the tree to `out` (nothing for a tree without entries; *added 0).
int sec__acltree_to_subacl(const acl__tree *tree, vn::Writer &out, int *added);
int sec__acltrees_to_acl(acl__tree *const *trees, size_t count, sec_acl_buffer_t acl);
int sec__acltree_to_aclelist(acl__tree *tree, sec_acle_list_t list);
int sec__add_acle_to_trees(const sec_acle_desc *acle, acl__trees *trees);
// Entries in order (left, node, right), deleted ones skipped.
void acl_tree_walk(const acl__tree *tree, std::vector<const sec_acle_s *> &out);

// ---- buffers -------------------------------------------------------------------------------
int sec__check_acl_buffer(const sec_acl_buffer_desc *acl);
// The first sub-ACL of that type (and for 4 and 8 that mechanism, without regard to case).
// 0 with found false when none; 42 with 2650-110 when a walk runs out of the buffer.
int sec__find_subacl(const sec_acl_buffer_desc *acl, uint8_t type, const char *mech, AclSub &sub,
                     bool &found);
void sec__dump_acle(const sec_acle_desc *acle, const sec_perm_set_desc *set, const char *prefix);
void sec__dump_acltree(const acl__tree *tree, const char *prefix);
void sec__dump_subacl(const AclSub &sub, const char *prefix);
void sec__dump_acl(const sec_acl_buffer_desc *acl);

// ---- files ---------------------------------------------------------------------------------
constexpr size_t kAclPathMax = 4096;
int sec__get_user_info(const char *user, uid_t *uid, std::string *home);
int sec__get_aclfname(const char *file, const char *user, std::string *path, uid_t *uid);
int acl__read_acl_file(const char *path, int fd, char **bytes, size_t *size);
int acl__lock_acl_file(const char *path, int fd, int mode);
int sec__cache_aclbuffer(const char *path, const sec_acl_buffer_desc *acl, int force);
// Parses `n` bytes of text (followed by a zero) line by line into the trees. `seen` is shown
// each entry before it is added; `failed` each error's code (its record still set) and says
// whether to go on. Gives the first error's code, or 0.
int acl_compile_lines(char *text, size_t n, const sec_perm_set_desc *set, acl__trees *trees, uint32_t *entries,
                      const std::function<void(const sec_acle_desc &)> &seen, const std::function<bool(int)> &failed);

// The system calls of the cache writer, replaceable so that tests can fail each step.
struct acl__sys_ops {
  int (*open)(const char *path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void *buf, size_t n);
  int (*fsync)(int fd);
  int (*fchown)(int fd, uid_t uid, gid_t gid);
  int (*fchmod)(int fd, mode_t mode);
  int (*rename)(const char *from, const char *to);
};
extern acl__sys_ops acl__sys;
void acl__sys_reset();

#endif
