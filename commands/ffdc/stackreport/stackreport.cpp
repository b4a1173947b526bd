// stackreport: shows the records of one error stack, chosen by name or by a failure
// identifier, in recording order, by related incidents, by process, or one record alone.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "vn/bytes.h"
#include "vn/fc_eid.h"
#include "vn/fc_stack.h"
#include "vn/root.h"

namespace {

// Opens one stack file, by name or through a failure identifier, and prints its records in one of
// two ways. With -d or -i, fc_dump_stack works straight from the descriptor. Otherwise
// fc_read_stack copies the records under a file lock into groups of related records or into
// processes, and a display routine prints the copies after the lock is gone, so a stack found
// corrupt while reading shows no records. Routines return FFDC codes, which main maps to a message
// and an exit code. The debug settings and the catalog are shared by all steps and must be set up
// first.
int debug_active = 0;
char debug_file[FC_PATH_MAX + 1];
fc_cat_t cat;

// `fmt` must take the code's name as a string and then its number, in that order.
void dbg(const char *routine, const char *fmt, int code) {
  if (debug_active == 1) fc_debug(debug_file, routine, fmt, fc_code_name(code), code);
}

using Record = std::vector<unsigned char>;

// Relation view: groups of related records; a group is its head followed by its chain.
struct RelNode {
  // Empty when the record's identifier field starts with a zero byte; such a node can never be
  // followed by another record.
  std::string fid;
  Record record;
};
using Group = std::list<RelNode>;

// The records of one process in the order read. The parent number is kept so that a later record
// with the same pid but another parent can be refused.
struct Proc {
  int32_t pid, ppid;
  std::vector<Record> records;
};

// Returns the open descriptor, or a negative FFDC code that keeps a missing file apart from one
// that can't be accessed. Read-write access is needed because lockf takes its lock only on a
// descriptor open for writing.
int open_file(const std::string &path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    return e == ENOENT                     ? FFDC_FILE_MISSING
           : (e == EACCES || e == ENOTDIR) ? FFDC_FILE_ACCESS
           : (e == ENFILE || e == EMFILE)  ? FFDC_NO_RESOURCE
                                           : FFDC_FAILURE;
  }
  // A stack is a plain file; anything else (a FIFO) could hang the report.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return FFDC_FILE_ACCESS;
  }
  // Non-blocking mode served the open alone; it is cleared once the file is known to be a plain
  // one.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// A name starting with '/' is used as it stands, and any other is looked up in the stack
// directory. `*fd` is set only on success.
int fc_open_stack_by_name(int *fd, const char *name) {
  if (!fd) return FFDC_INV_PARAM3;
  if (!name || !*name) return FFDC_INV_PARAM4;
  std::string path = name[0] == '/' ? std::string(name) : vn::root_path(FC_STACK_DIR) + "/" + name;
  if (path.size() > FC_PATH_MAX) path.resize(FC_PATH_MAX);
  int r = open_file(path);
  if (r < 0) {
    dbg("fc_open_stack_by_name", "Open failed - Returning %s(%d)\n", r);
    return r;
  }
  *fd = r;
  return FFDC_SUCCESS;
}

// Checks the identifier in steps before any file is searched: length, decoding, that it names a
// stack record, that it is local, and that it yields a first slot. Each step has its own code, so
// main can tell a remote identifier from a malformed one.
int fc_open_stack_with_fid(int *fd, const char *fid) {
  if (!fd) return FFDC_INV_PARAM3;
  if (!fid || !*fid) return FFDC_INV_PARAM4;
  if (std::strlen(fid) != FC_EID_LEN) return FFDC_INV_FID;
  fc_decoded_t d;
  int rc = fc_decode_eid_4(debug_active, debug_file, fid, &d);
  // Decoder results from -11 to -3 are folded into one general failure; others, such as an
  // unsupported identifier, pass through to main's own messages.
  if (rc <= -3 && rc >= -11) return FFDC_FAILURE;
  if (rc != FFDC_SUCCESS) return rc;
  if (d.location != FC_LOC_STACK) return FFDC_INV_FID;
  if (!d.local) return FFDC_REMOTE_FID;
  if (!d.slots[0]) return FFDC_INV_STACKNAME;
  rc = fc_scan_files_for_fid(debug_active, debug_file, fid, d.slots, 4, fd, nullptr, &cat);
  // The identifier has already decoded well, so FFDC_INV_FID from the scan is reported as a
  // missing file (exit 20), not as a bad identifier (exit 27).
  return rc == FFDC_INV_FID ? FFDC_FILE_MISSING : rc;
}

// The identifier field of a record copy (it has been checked to hold the head).
std::string record_fid(const Record &r, size_t off) {
  // The two identifier fields follow 8 leading bytes, each with room for a terminator. With
  // 42-character identifiers, offset 0 reads from byte 8 and offset 43 from byte 51. The string
  // returned ends at the first zero byte, so an unused field comes back empty.
  char id[FC_EID_LEN + 1];
  std::memcpy(id, r.data() + 4 + 4 + off, FC_EID_LEN);
  id[FC_EID_LEN] = '\0';
  return id;
}

// Puts a record behind the one its associated identifier names, or starts a new group. If B and
// then C both name A, the group reads A, C, B. The search covers only records already added, so a
// record read before its associate starts its own group and is not moved later.
int add_to_relations(const Record &r, std::vector<Group> &groups) {
  // The subtraction is unsigned: a record under 4 bytes wraps to a huge value and is refused here
  // too.
  if (r.size() - 4 > FC_STACK_VIEW_MAX) return FFDC_REC_CORRUPT;
  // Both identifier fields must fit before record_fid copies them: 8 + 2 * 43 = 94 bytes.
  if (r.size() < 4 + 4 + 2 * (FC_EID_LEN + 1)) return FFDC_REC_CORRUPT;
  std::string fid = record_fid(r, 0), assoc = record_fid(r, FC_EID_LEN + 1);
  if (!assoc.empty()) {
    for (auto &g : groups) {
      for (auto it = g.begin(); it != g.end(); ++it) {
        if (it->fid.compare(0, FC_EID_LEN, assoc) == 0 && !it->fid.empty()) {
          // Followers come right after the record they follow, the newest first.
          g.insert(std::next(it), RelNode{fid, r});
          return FFDC_SUCCESS;
        }
      }
    }
  }
  groups.push_back(Group{RelNode{fid, r}});
  return FFDC_SUCCESS;
}

// Files a record under its process, keeping processes in the order of their first record. A bad
// version or length counts as a corrupt record, which fc_read_stack reports as a corrupt file.
int add_to_procs(const Record &r, std::vector<Proc> &procs) {
  if (r.size() - 4 > FC_STACK_VIEW_MAX) return FFDC_REC_CORRUPT;
  fc_stack_fields f;
  int rc = fc_stack_record_head(r.data(), r.size(), &f);
  if (rc == FFDC_INV_RECVERSN || rc == FFDC_INV_RECLEN) rc = FFDC_REC_CORRUPT;
  if (rc != FFDC_SUCCESS) return rc;
  for (auto &p : procs) {
    if (p.pid != f.pid) continue;
    // One process number with two parents: the number was reused, or the record is bad.
    if (p.ppid != f.ppid) return FFDC_REC_CORRUPT;
    p.records.push_back(r);
    return FFDC_SUCCESS;
  }
  procs.push_back(Proc{f.pid, f.ppid, {r}});
  return FFDC_SUCCESS;
}

// Fills `procs` for order 0 and `groups` for order 1, leaving the other untouched. Once the lock
// is held, each return must go through `done`, which releases it.
int fc_read_stack(int order, int fd, std::vector<Proc> &procs, std::vector<Group> &groups) {
  if (order != 0 && order != 1) return FFDC_INV_PARAM3;
  if (fd <= 0) return FFDC_INV_PARAM4;
  // lockf counts from the current offset, and length 0 reaches past the end of the file, so the
  // seek to 0 must come first for the lock to cover the whole file. `done` seeks back for the same
  // reason before unlocking.
  if (lseek(fd, 0, SEEK_SET) != 0 || lockf(fd, F_LOCK, 0) != 0) return FFDC_LOCK;
  auto done = [&](int rc) {
    lseek(fd, 0, SEEK_SET);
    lockf(fd, F_ULOCK, 0);
    return rc;
  };
  int32_t version;
  fc_estack_v1_hdr_info hdr;
  if (fc_read_header(debug_active, debug_file, fd, &version, &hdr) != FFDC_SUCCESS)
    return done(FFDC_FILE_CORRUPT);
  // A working copy, because fc_next_stack_record takes it by pointer along with the header.
  int wrap = hdr.has_wrapped == 1;
  unsigned char buf[FC_STACK_BUF];
  for (;;) {
    size_t len = 0;
    int r = fc_next_stack_record(fd, &hdr, &wrap, buf, &len);
    if (r == 0) return done(FFDC_SUCCESS);
    // Any negative result ends the reading as a corrupt file; -1 also prints text 6.
    if (r < 0) {
      if (r == -1) fc_cat_print(stdout, &cat, 6);
      return done(FFDC_FILE_CORRUPT);
    }
    Record rec(buf, buf + len);
    int rc = order == 1 ? add_to_relations(rec, groups) : add_to_procs(rec, procs);
    if (rc == FFDC_NO_MEMORY) return done(rc);
    if (rc == FFDC_REC_CORRUPT) return done(FFDC_FILE_CORRUPT);
    if (rc != FFDC_SUCCESS) return done(FFDC_FAILURE);
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0) return done(FFDC_FILE_CORRUPT);
    // A record that ends exactly at the write position is the last one in recording order, so the
    // loop stops here as well as on a zero result.
    if (pos == hdr.write_pos) return done(FFDC_SUCCESS);
  }
}

// Prints one record of a view; false when the display must stop with *rc.
bool show(const Record &r, int all, int *rc) {
  int p = all ? fc_print_full_stack_record(debug_active, debug_file, nullptr, &cat, r.data(), r.size())
              : fc_print_brief_stack_record(debug_active, debug_file, nullptr, 0, &cat, r.data(),
                                            r.size());
  if (all) fc_cat_print(stdout, &cat, 22);
  // Only these codes and FFDC_NO_MEMORY stop the display; after any other result the next record
  // is still shown.
  if (p == FFDC_INV_RECLEN || p == FFDC_INV_RECVERSN || p == FFDC_REC_CORRUPT) {
    *rc = FFDC_FILE_CORRUPT;
    return false;
  }
  if (p == FFDC_NO_MEMORY) {
    *rc = p;
    return false;
  }
  return true;
}

// The heading, text 25, is printed once and only for the brief form. An empty list is a success
// here, whereas fc_display_recs_by_rel answers FFDC_INV_PARAM3 for one.
int fc_display_recs_by_proc(const std::vector<Proc> &procs, int all) {
  int rc = FFDC_SUCCESS;
  if (!all) fc_cat_print(stdout, &cat, 25);
  for (const auto &p : procs)
    for (const auto &r : p.records)
      if (!show(r, all, &rc)) return rc;
  return FFDC_SUCCESS;
}

int fc_display_recs_by_rel(const std::vector<Group> &groups, int all) {
  if (groups.empty()) return FFDC_INV_PARAM3;
  int rc = FFDC_SUCCESS;
  if (!all) fc_cat_print(stdout, &cat, 25);
  for (const auto &g : groups)
    for (const auto &n : g)
      if (!show(n.record, all, &rc)) return rc;
  return FFDC_SUCCESS;
}

void usage_err() { fc_cat_print(stdout, &cat, 1); }

// Common exit of main: pass -1 while no stack is open. It closes the catalog, so messages must be
// printed before it is called.
int finish(int fd, int code) {
  if (fd > 0) close(fd);
  fc_cat_close(&cat);
  return code;
}

}  // namespace

int main(int argc, char **argv) {
  debug_active = fc_debug_setup(debug_file);
  fc_cat_open(&cat, 6, fc_mesgtbl_stackreport_cmd, FC_MESGTBL_STACKREPORT_COUNT);
  if (argc < 2) {
    fc_cat_print(stderr, &cat, 29);
    fc_cat_print(stderr, &cat, 1);
    return finish(-1, 10);
  }
  bool a = false, d = false, h = false, i = false, p = false, r = false;
  bool have_f = false, have_s = false;
  char fid[FC_EID_LEN + 1] = "";
  std::string stack;
  int errors = 0, unknown = 0, c;
  // Parsing goes on after an error, so each bad option gets its message.
  while ((c = getopt(argc, argv, "adf:hiprs:")) != -1) {
    switch (c) {
      case 'a': a = true; break;
      case 'd': d = true; break;
      case 'h': h = true; break;
      case 'i': i = true; break;
      case 'f':
        if (have_f) {
          fc_cat_print(stderr, &cat, 30, 'f');
          ++errors;
          break;
        }
        have_f = true;
        std::strncpy(fid, optarg, FC_EID_LEN);
        // strncpy adds no terminator when the value fills the field, so it is set here; a longer
        // value is cut to FC_EID_LEN characters.
        fid[FC_EID_LEN] = '\0';
        break;
      case 's':
        if (have_s) {
          fc_cat_print(stderr, &cat, 30, 's');
          ++errors;
          break;
        }
        have_s = true;
        stack.assign(optarg, strnlen(optarg, FC_PATH_MAX));
        break;
      case 'p':
      case 'r': {
        bool &flag = c == 'p' ? p : r;
        if (flag) {
          fc_cat_print(stderr, &cat, 30, c);
          ++errors;
          break;
        }
        flag = true;
        break;
      }
      default:
        fc_cat_print(stderr, &cat, 31, optopt ? optopt : c);
        ++errors;
        ++unknown;
        break;
    }
  }
  // An unknown option outranks a repeated one: -p -p gives 26, and -p -p -z gives 12.
  if (errors) return finish(-1, unknown ? 12 : 26);
  if (h) {
    fc_cat_print(stdout, &cat, 1);
    fc_cat_print(stdout, &cat, 2, vn::root_path(FC_STACK_DIR).c_str());
    return finish(-1, 2);
  }
  // Exit code 10 marks an option that is missing and 26 two that exclude each other: -i with -s
  // gives 10, -f with -s gives 26.
  auto conflict = [&](int msg, char x, char y, int code) {
    fc_cat_print(stderr, &cat, msg, x, y);
    usage_err();
    return finish(-1, code);
  };
  if (!have_f && !have_s) return conflict(42, 'f', 's', 10);
  if (have_f && have_s) return conflict(32, 'f', 's', 26);
  if (d && r) return conflict(32, 'd', 'r', 26);
  if (d && p) return conflict(32, 'd', 'p', 26);
  if (p && r) return conflict(32, 'p', 'r', 26);
  if (d && i) return conflict(32, 'd', 'i', 26);
  if (i && !have_f) return conflict(33, 'i', 'f', 10);
  // The related view is the default. It is set after the conflict checks, which test only what the
  // user typed.
  if (!d && !p && !r) r = true;
  if (debug_active == 1)
    fc_debug(debug_file, "main(stackreport)", "FID=%s Stack=%s -i=%d -d=%d\n", fid,
             stack.c_str(), i ? 1 : 0, d ? 1 : 0);

  int fd = -1;
  int rc = have_f ? fc_open_stack_with_fid(&fd, fid) : fc_open_stack_by_name(&fd, stack.c_str());
  if (rc != FFDC_SUCCESS) {
    switch (rc) {
      case FFDC_UNSUPPORTED: fc_cat_print(stderr, &cat, 34, fid); return finish(-1, 11);
      case FFDC_REMOTE_FID: fc_cat_print(stderr, &cat, 43, fid); return finish(-1, 43);
      case FFDC_INV_FID: fc_cat_print(stderr, &cat, 36, fid); return finish(-1, 27);
      case FFDC_INV_STACKNAME: fc_cat_print(stderr, &cat, 40, fid); return finish(-1, 27);
      case FFDC_FILE_ACCESS:
        if (have_f)
          fc_cat_print(stderr, &cat, 46, fid);
        else
          fc_cat_print(stderr, &cat, 47, stack.c_str());
        return finish(-1, 20);
      case FFDC_FILE_MISSING:
        if (have_f)
          fc_cat_print(stderr, &cat, 41, fid);
        else
          fc_cat_print(stderr, &cat, 38, stack.c_str());
        return finish(-1, 20);
      default:
        fc_cat_print(stderr, &cat, 39, have_f ? "fc_open_stack_with_fid" : "fc_open_stack_by_name", rc);
        return finish(-1, 99);
    }
  }

  const char *reader = "fc_read_stack";
  // -i comes this way even though the default above has set `r`, and it also wins over -p or -r.
  // Only -i passes an identifier, which limits the dump to one record; -d passes null.
  if (d || i) {
    reader = "fc_dump_stack";
    rc = fc_dump_stack(debug_active, debug_file, 0, a ? 1 : 0, i ? fid : nullptr, 0, fd, &cat);
  } else {
    std::vector<Proc> procs;
    std::vector<Group> groups;
    rc = fc_read_stack(p ? 0 : 1, fd, procs, groups);
    if (rc == FFDC_SUCCESS) {
      const char *disp = p ? "fc_display_recs_by_proc" : "fc_display_recs_by_rel";
      int drc = p ? fc_display_recs_by_proc(procs, a ? 1 : 0) : fc_display_recs_by_rel(groups, a ? 1 : 0);
      // Display failures are handled here with the display routine's name; a failed read falls
      // through to the switch below.
      if (drc == FFDC_FILE_CORRUPT) {
        fc_cat_print(stderr, &cat, 45);
        return finish(fd, 24);
      }
      if (drc == FFDC_NO_MEMORY) {
        fc_cat_print(stderr, &cat, 27);
        return finish(fd, 18);
      }
      if (drc != FFDC_SUCCESS) {
        fc_cat_print(stderr, &cat, 39, disp, drc);
        return finish(fd, 99);
      }
      return finish(fd, 0);
    }
  }
  // Serves both the dump and a failed read; `reader` names the one that ran in the message for an
  // unexpected code.
  switch (rc) {
    case FFDC_SUCCESS: return finish(fd, 0);
    case FFDC_LOCK: fc_cat_print(stderr, &cat, 44); return finish(fd, 22);
    case FFDC_FILE_CORRUPT: fc_cat_print(stderr, &cat, 45); return finish(fd, 24);
    case FFDC_NO_MEMORY: fc_cat_print(stderr, &cat, 27); return finish(fd, 18);
    default: fc_cat_print(stderr, &cat, 39, reader, rc); return finish(fd, 99);
  }
}
