// Node-list files, the local node id, ACL edits, and the start-up check that every command
// makes first.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "vn/cu_sys.h"
#include "vn/root.h"
#include "vqcli.h"

// Turns node files into comma-joined lists, edits ACL buffers from pairs of identity and
// permissions, and on certain distributions restarts the program with another LD_ASSUME_KERNEL
// value. File failures are both reported and noted in the shared file-error setting, which
// vqcli_after_options looks at later. An ACL edit parses the identity, translates the permissions,
// creates one entry, and adds it to or removes it from the buffer. The entry is released after the
// edit, while the buffer stays with the caller.
FILE *vqcli_open_file_for_text_read(const char *path) {
  FILE *f = fopen(path, "r");
  if (!f) {
    // errno is saved at once, because the calls below may change it before it is printed.
    int e = errno;
    vqcli_set_fileerror(1);
    vqcli_report(VQCLI_FORM_RECORD, 5, "fopen", e, 59, {path, e, strerror(e)});
  }
  return f;
}

namespace {
void add_line(std::string &line, std::string &out, bool &first) {
  if (line.empty() || line[0] == '#') return;
  size_t b = line.find_first_not_of(" \t");
  // Only the first word of a line counts, so "  n1 spare" adds n1. A # marks a comment only in the
  // first column.
  std::string name = b == std::string::npos ? "" : line.substr(b);
  name = name.substr(0, name.find_first_of(" \t"));
  if (!first) out += ',';
  out += name;
  first = false;
}
}  // namespace

int vqcli_read_nodelist_file(const char *path, char **names) {
  *names = nullptr;
  FILE *f = vqcli_open_file_for_text_read(path);
  if (!f) return -1;
  std::string out, line;
  bool first = true;
  char chunk[200];  // lines of any length are joined from chunks
  while (fgets(chunk, sizeof chunk, f)) {
    size_t n = strlen(chunk);
    if (n && chunk[n - 1] == '\n') {
      line.append(chunk, n - 1);
      add_line(line, out, first);
      line.clear();
    } else {
      // A chunk without a newline is part of a longer line or the unterminated end of the file, so
      // it waits in line for what follows.
      line.append(chunk, n);
    }
  }
  bool read_failed = ferror(f);
  // Taken before add_line and fclose run, since either could overwrite the read error's number.
  int e = errno;
  // A last line without a newline is still waiting here and would otherwise be lost.
  if (!line.empty()) add_line(line, out, first);
  // A close failure counts as a read failure, but it does not replace an earlier read error.
  if (fclose(f) != 0 && !read_failed) {
    read_failed = true;
    e = errno;
  }
  if (read_failed) return vqcli_unknown_file_error(path, e);
  // A file of comments and empty lines ends up here and is an error, not an empty list.
  if (out.empty()) return vqcli_node_file_empty_error(path);
  *names = strdup(out.c_str());
  // On success the string belongs to the caller, who must release it with free.
  if (!*names) return vqcli_nomem_error();
  return 0;
}

// Asks the system once and keeps the answer for the life of the process. A failure is not kept, so
// the next call tries again.
int vqcli_get_hex_node_id(uint64_t *id) {
  static bool have = false;
  static uint64_t node = 0;
  static int rc = 0;
  if (!have) {
    rc = cu_get_node_id_1(&node);
    have = rc == 0;
  }
  *id = node;
  return rc;
}

int vqcli_release_acl(sec_acl_buffer_desc *acl) {
  int rc = sec_release_acl(acl);
  // When the library cannot release the buffer, its bytes are freed here and the descriptor is
  // emptied so no stale pointer stays. The caller still gets the library's error code.
  if (rc != 0 && acl) {
    free(acl->value);  // the ACL library's bytes come from malloc
    acl->value = nullptr;
    acl->length = 0;
  }
  return rc;
}

int vqcli_acl_identity(const char *identity, vqcli_acl_id_t *out) {
  std::string id = identity ? identity : "";
  *out = vqcli_acl_id_t{};
  if (id == "UNAUTHENT") {
    out->type = 1;
    return 0;
  }
  // Without a colon the whole text is the identity. "host:u@h" becomes mechanism unix with
  // identity u@h, "none:x" keeps x and returns at once, and other prefixes are refused.
  std::string text = id;
  size_t colon = id.find(':');
  if (colon != std::string::npos) {
    std::string mech = id.substr(0, colon);
    text = id.substr(colon + 1);
    if (mech == "none") {
      out->type = 4;
      out->mechanism = "none";
      out->identity = text;
      return 0;
    }
    if (mech != "host") {
      vqcli_report(VQCLI_FORM_RECORD, 5, "", 0, 50, {identity});
      return -1;
    }
  }
  out->mechanism = "unix";
  size_t at = text.find('@');
  // "u@h" gets type 4, while "*" or a bare "h" gets type 8.
  out->type = text == "*" || at == std::string::npos ? 8 : 4;
  // The host part NODEID stands for this node's identifier.
  std::string host = at == std::string::npos ? text : text.substr(at + 1);
  if (host == "NODEID") {
    uint64_t node = 0;
    if (vqcli_get_hex_node_id(&node) != 0) return vqcli_sec_error("cu_get_node_id", -1);
    char hex[24];
    snprintf(hex, sizeof hex, "0x%16.16llx", (unsigned long long)node);
    // Whatever stands before the @ is kept: on node 0x1a2b, "u@NODEID" becomes
    // "u@0x0000000000001a2b".
    text = (at == std::string::npos ? "" : text.substr(0, at + 1)) + hex;
  }
  out->identity = text;
  return 0;
}

int vqcli_permstr_to_bitmap(const char *start, const char *end, uint32_t *bits) {
  // The range need not end in a null byte, so it is copied into a string first. An end at or
  // before start gives empty text.
  std::string text(start, end > start ? size_t(end - start) : 0);
  int rc = sec_translate_perms(text.c_str(), &vq_acl_permission_set, bits);
  if (rc != 0) vqcli_sec_error("sec_translate_perms", rc);
  return rc;
}

namespace {
// One pair; *rc receives each security routine's result.
void apply_acl_edit(const char *identity, const char *perms, sec_acl_buffer_desc *acl, int *rc) {
  vqcli_acl_id_t id;
  if (!perms || vqcli_acl_identity(identity, &id) != 0) return;
  // "Z" asks for removal and "0" for an entry without permissions. Neither goes through the
  // translation, so bits stays 0.
  bool remove = strcmp(perms, "Z") == 0;
  uint32_t bits = 0;
  if (!remove && strcmp(perms, "0") != 0) {
    // An entry with fewer permissions than asked for is not made.
    if ((*rc = vqcli_permstr_to_bitmap(perms, perms + strlen(perms), &bits)) != 0) return;
  }
  // An entry for an unauthenticated user carries neither mechanism nor identity, so null is passed
  // for both.
  bool named = id.type != SEC_ACLE_UNAUTH;
  sec_acle_t entry = nullptr;
  *rc = sec_create_acle(uint8_t(id.type), bits, named ? id.mechanism.c_str() : nullptr,
                        named ? id.identity.c_str() : nullptr, &entry);
  if (*rc != 0) {
    vqcli_sec_error("sec_create_acle", *rc);
    return;
  }
  if (!remove) {
    if ((*rc = sec_add_acle_to_acl(entry, acl)) != 0) vqcli_sec_error("sec_add_acle_to_acl", *rc);
  } else if (acl->length == 0 && !acl->value) {
    // Nothing to remove from: the same as an identity that is not there.
    *rc = SEC_ACL_E_ENTRY;
    vqcli_sec_del_error("sec_del_acle_from_acl", identity);
  } else if ((*rc = sec_del_acle_from_acl(entry, acl)) == SEC_ACL_E_ENTRY) {
    vqcli_sec_del_error("sec_del_acle_from_acl", identity);
  } else if (*rc != 0) {
    vqcli_sec_error("sec_sec_del_acle_from_acl", *rc);
  }
  // The entry was needed only for the add or remove call, so it is released after success and
  // failure alike.
  sec_release_acle(entry);
}
}  // namespace

int vqcli_add_remove_access_for_acl(char *const *pairs, uint32_t count, sec_acl_buffer_desc *acl) {
  int rc = 0;
  // Items are taken in twos, so an odd last one is ignored: a count of 5 applies two pairs.
  for (uint32_t i = 0; i + 1 < count; i += 2) apply_acl_edit(pairs[i], pairs[i + 1], acl, &rc);
  return rc;
}

namespace {
bool first_line(const std::string &path, std::string *line) {
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return false;
  char buf[128];
  bool ok = fgets(buf, sizeof buf, f) != nullptr;
  fclose(f);
  if (ok) *line = buf;
  return ok;
}
}  // namespace

int isRHEL3_or_SLES9_or_RHEL4UP() {
  std::string rh = vn::root_path("/etc/redhat-release"), suse = vn::root_path("/etc/SuSE-release"), l;
  if (access(rh.c_str(), F_OK) == 0) {
    if (!first_line(rh, &l) || l.rfind("Red Hat Enterprise Linux", 0) != 0) return 0;
    bool r3 = l.find(" release 3 ") != std::string::npos, r4 = l.find(" release 4 ") != std::string::npos;
    // Release 3 is enough by itself, while release 4 counts only if its line also contains
    // "Update".
    return (r3 && !r4) || (r4 && l.find("Update") != std::string::npos);
  }
  if (access(suse.c_str(), F_OK) == 0) {
    if (!first_line(suse, &l) || l.rfind("SUSE LINUX Enterprise Server 9 ", 0) != 0) return 0;
    size_t at = l.find("PATCHLEVEL =");
    int level = 0;
    if (at != std::string::npos && sscanf(l.c_str() + at, "PATCHLEVEL = %d", &level) == 1 && level > 3) return 0;
    return 1;
  }
  return 0;
}

void special_nptl(char **argv) {
  const char *k = getenv("LD_ASSUME_KERNEL");
  // The value is already set in the restarted program, so this return ends the cycle; without it
  // each run would start another one.
  if (k && strcmp(k, "2.4.19") == 0) return;
  if (!isRHEL3_or_SLES9_or_RHEL4UP()) return;
  setenv("LD_ASSUME_KERNEL", "2.4.19", 1);
  const char *base = strrchr(argv[0], '/');
  base = base ? base + 1 : argv[0];
  // The program's own name, not a path from the user: it must be a plain file name.
  std::string prog = vn::root_path("/usr/bin/") + base;
  if (*base && strcmp(base, ".") != 0 && strcmp(base, "..") != 0) execv(prog.c_str(), argv);
  // execv returns only when it fails. The process then ends instead of going on without the
  // environment it was to be restarted with.
  _exit(99);
}
