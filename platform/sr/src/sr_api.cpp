// The registry library's public calls: trees and mounts, table files under a whole-file lock,
// the append-then-commit write protocol (vn/sr_format.h), selections through the expression
// library, and the error record every failure leaves for cu_get_error_1.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sr_image.h"
#include "sr_internal.h"
#include "sr_value.h"
#include "vn/cu_error.h"
#include "vn/cu_expr.h"
#include "vn/root.h"
#include "vn/small_buf.h"
#include "vn/sr.h"
#include "vn/sr_format.h"

using vn::Order;
using vn::Reader;
using vn::Writer;
using vn::sr::ColumnDef;
using vn::sr::End;
using vn::sr::Image;
using vn::sr::Row;
using vn::sr::WalkResult;

namespace vn::sr {
// Null by default, so step() does nothing. When set, it is called from commit_records with 1 to 5,
// marking the points between the writes and flushes of a commit; it runs while the table's mutex
// and exclusive file lock are held, so it must not use the same handle.
void (*g_write_step_hook)(int) = nullptr;
}

// The mutex guards the mount list alone. Tables copy the path and file name they need when opened
// and keep no pointer back here, which is why a tree can be closed while its tables are still in
// use.
struct sr_tree {
  std::mutex mu;
  // Mount points are unique (sr_mount_local_tree_1 refuses a second one), but they may nest. Their
  // order has no meaning: table_file picks the longest match and sr_list_tables_1 sorts what it
  // finds.
  std::vector<std::pair<std::string, std::string>> mounts;  // {mount point, directory}
};

// An open table: the descriptor that carries the file lock, and an in-memory image of the file's
// committed part. The mutex covers every field that changes after opening. It is needed besides
// the file lock because threads sharing a handle share one open file description, and such locks
// do not exclude each other within one description.
struct sr_table {
  std::mutex mu;
  bool result = false;  // a selection result: rows in memory only, read-only
  std::string name;     // path in the tree
  std::string file;
  // A handle opened with SR_WRITE alone can still read, since with_table tests this field for
  // writes and for nothing else.
  int mode = SR_READ;
  int fd = -1;
  // Device and inode of the file behind fd. sync_table compares them with what the path names now,
  // and so notices that another process has renamed a rewritten file over the old one.
  dev_t dev = 0;
  ino_t ino = 0;
  // True while img is a faithful copy of some committed state of the file. Any step that may leave
  // the image half changed or out of step with the disk must clear this, and the next call that
  // looks at the file then reads all of it again.
  bool loaded = false;
  Image img;
  // The folder as last searched for temporaries left by dead writers, and whether one whose
  // writer still ran was seen then (searched again at every write until it is gone).
  struct timespec dir_seen {};
  // Starts true so that the first write through a handle searches the folder even though dir_seen
  // holds no real time yet.
  bool temps_pending = true;
  ~sr_table() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

constexpr const char* kCat = "vn_sr.cat";
constexpr const char* kDefaultHome = "/var/vn/IW/registry/local_tree";
// An internal signal, not a return code: reload gives it to with_table to ask for another try
// under the exclusive lock. It is negative so that it cannot collide with the SR_ codes, and no
// error record goes with it.
constexpr int kNeedExclusive = -1;

// Ties a return code to its message number and default text. In this table num equals rc
// throughout, and the order of the entries does not matter because fail() searches by rc.
struct Msg {
  int rc;
  int num;
  const char* text;
};
// Texts of the error records, set 1 of "vn_sr.cat"; %1$s is the subject (a path, a column name
// or what went wrong).
const Msg kMsgs[] = {
    {SR_INVALID_ARGUMENT, 1, "2606-001 An argument is not valid: %1$s.\n"},
    {SR_NO_MEMORY, 2, "2606-002 Memory could not be allocated (%1$s).\n"},
    {SR_IO_ERROR, 3, "2606-003 A table file could not be read or written: %1$s.\n"},
    {SR_INVALID_HANDLE, 4, "2606-004 The handle is not valid: %1$s.\n"},
    {SR_NOT_MOUNTED, 5, "2606-005 No mount point of the tree holds %1$s.\n"},
    {SR_MOUNT_EXISTS, 6, "2606-006 The mount point %1$s is already in use.\n"},
    {SR_FILESYSTEM_FULL, 13, "2606-013 The file system holding the registry is full: %1$s.\n"},
    {SR_TABLE_UNREADABLE, 14, "2606-014 The table file is damaged: %1$s.\n"},
    {SR_TABLE_TOO_LARGE, 15, "2606-015 The table file is too large: %1$s.\n"},
    {SR_INVALID_PATH, 102, "2606-102 The path or table name %1$s is not valid.\n"},
    {SR_INVALID_SELECTION, 103, "2606-103 The selection string is not valid: %1$s.\n"},
    {SR_COLUMN_NOT_FOUND, 104, "2606-104 Column %1$s is not in the table.\n"},
    {SR_INVALID_COLUMN, 105, "2606-105 A column definition or column list is not valid: %1$s.\n"},
    {SR_DUPLICATE_COLUMN, 106, "2606-106 Column %1$s is defined twice.\n"},
    {SR_NO_PRIMARY_KEY, 107, "2606-107 No primary key column, or no value for it: %1$s.\n"},
    {SR_DUPLICATE_KEY, 108, "2606-108 A second primary key column, or a duplicate key value: %1$s.\n"},
    {SR_INVALID_PARAM_TYPE, 109, "2606-109 A positional variable of the selection string has an invalid type: %1$s.\n"},
    {SR_TABLE_NOT_FOUND, 200, "2606-200 Table %1$s does not exist.\n"},
    {SR_TABLE_EXISTS, 201, "2606-201 Table %1$s already exists.\n"},
    {SR_KEY_NOT_FOUND, 202, "2606-202 The key value is not in table %1$s.\n"},
    {SR_INVALID_ROW_INDEX, 203, "2606-203 Row index %1$s is not in the table.\n"},
    {SR_NO_ROWS_FOUND, 205, "2606-205 No row of table %1$s satisfies the selection.\n"},
    {SR_PERMISSION_DENIED, 206, "2606-206 Permission denied: %1$s.\n"},
};

// Records the failure and passes on what cu_set_error_1 returns, so callers write "return
// fail(...)". When a lower function has already failed this way, calling fail() again replaces its
// record with one that has a better subject, as sr_open_table_1 does to name the table path
// instead of the file.
int fail(int rc, const std::string& subject) {
  for (const Msg& m : kMsgs)
    if (m.rc == rc) return cu_set_error_1(rc, nullptr, kCat, 1, m.num, m.text, subject.c_str());
  return cu_set_error_1(rc, nullptr, kCat, 1, 0, "2606-000 Registry error: %1$s.\n", subject.c_str());
}

// Clears the thread's error state as well as returning 0. Public calls therefore end in ok()
// rather than a bare 0, while internal helpers that return 0 leave the record alone.
int ok() {
  cu_set_no_error_1();
  return SR_SUCCESS;
}

// Errors not singled out here, ENOENT among them, become SR_IO_ERROR. A caller for whom a missing
// file means a missing table must test ENOENT before coming here.
int errno_rc(int e) {
  if (e == ENOSPC || e == EDQUOT) return SR_FILESYSTEM_FULL;
  if (e == EACCES || e == EPERM || e == EROFS) return SR_PERMISSION_DENIED;
  if (e == ENOMEM) return SR_NO_MEMORY;
  return SR_IO_ERROR;
}

int fail_errno(int e, const std::string& what, const std::string& file) {
  return fail(errno_rc(e), what + " " + file + ": " + std::strerror(e));
}

void step(int n) {
  if (vn::sr::g_write_step_hook) vn::sr::g_write_step_hook(n);
}

// Waits until the lock is granted and starts over when a signal interrupts the wait. The zeroed
// struct matters twice: l_len 0 covers the file to its end however far it grows, and l_pid must be
// 0 for open-file-description locks. These belong to the description, so closing another
// descriptor of the same file elsewhere in the process does not drop them. Returns an errno value,
// not an SR_ code.
int lock_fd(int fd, bool excl) {
  struct flock fl {};
  fl.l_type = excl ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void unlock_fd(int fd) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  ::fcntl(fd, F_OFD_SETLK, &fl);
}

// Writes all n bytes or returns an errno value; a failure can leave part of them on disk. pwrite
// takes the offset explicitly, so the descriptor's file position plays no part.
int pwrite_all(int fd, const uint8_t* p, size_t n, off_t off) {
  while (n) {
    ssize_t w = ::pwrite(fd, p, n, off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return ENOSPC;  // a write that takes nothing would loop for ever
    p += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
  return 0;
}

// Reaching the end of the file is not an error: the return is 0 and got is less than n. Callers
// that need the full length must compare got themselves, as sync_table does.
int pread_all(int fd, uint8_t* p, size_t n, off_t off, size_t& got) {
  got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, p + got, n - got, off + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return 0;
}

// Flushes the folder holding the file, because a create, rename or unlink changes the folder, and
// flushing the file itself does not make its new name durable.
int fsync_dir(const std::string& file) {
  std::string dir = file.substr(0, file.rfind('/'));
  if (dir.empty()) dir = "/";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno;
  ::fsync(dfd);
  ::close(dfd);
  return 0;
}

// ---- paths ----

std::string resolve_home(const char* dir) {
  // Just this exact string is replaced; a longer path beginning with it is taken literally. When
  // the home does not fit the buffer, the literal path is used too.
  if (std::strcmp(dir, kDefaultHome) == 0) {
    char buf[4096];
    if (sr_local_tree_home(buf, sizeof buf)) return buf;
  }
  return dir;
}

// Accepts "/" itself and paths such as "/SR", but not "/SR/" or "/a//b". The other functions add
// the "/" between mount point and table name themselves, so a trailing one would keep paths from
// matching.
bool valid_mount_point(const std::string& mp) {
  if (mp.empty() || mp[0] != '/' || mp.size() > 1024) return false;
  if (mp.size() > 1 && mp.back() == '/') return false;
  return mp.find("//") == std::string::npos;
}

// The file name of a table's name inside its mount ("a/b" -> "a,b").
bool table_file_name(const std::string& rel, std::string& out) {
  // The limit of 255 applies to the whole name and not to each component, since all components end
  // up in one file name.
  if (rel.empty() || rel.size() > 255) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    // Each component is checked, not just the first: "a/.b" and "a//b" are refused, and so are a
    // leading and a trailing slash, because both leave an empty component.
    std::string comp = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (comp.empty() || comp[0] == '.') return false;  // "." names are the library's temporaries
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // A comma must be refused because "/" is stored as ",": the tables "a,b" and "a/b" would
  // otherwise share one file, and sr_list_tables_1 could not turn the file name back into the
  // table's name.
  for (unsigned char c : rel)
    if (c < 0x20 || c == 0x7f || c == ',') return false;
  out = rel;
  std::replace(out.begin(), out.end(), '/', ',');
  return true;
}

// Finds the table file of a path; rc 0 or a failure already recorded.
int table_file(sr_tree_t* tree, const char* path, std::string& file) {
  if (!tree) return fail(SR_INVALID_HANDLE, "tree");
  if (!path) return fail(SR_INVALID_ARGUMENT, "table path");
  std::string p = path;
  // The lock is held to the end of the function because best points into the mount vector, which
  // another thread could otherwise change.
  std::lock_guard<std::mutex> g(tree->mu);
  const std::pair<std::string, std::string>* best = nullptr;
  for (auto& m : tree->mounts) {
    const std::string& mp = m.first;
    // A path is under a mount when the mount point is followed by "/" and at least one more
    // character, so "/SRX/a" is not under "/SR", and neither is "/SR/". With "/SR" and "/SR/a"
    // both mounted, "/SR/a/b" goes to the longer one and names table "b" there.
    bool under = (mp == "/") ? (p.size() > 1 && p[0] == '/') : (p.size() > mp.size() + 1 && p.compare(0, mp.size(), mp) == 0 && p[mp.size()] == '/');
    if (under && (!best || mp.size() > best->first.size())) best = &m;
  }
  if (!best) return fail(p.empty() || p[0] != '/' ? SR_INVALID_PATH : SR_NOT_MOUNTED, p);
  // For the root mount one character is dropped, for any other the mount point and its slash:
  // "/SR/x/y" under "/SR" gives "x/y", stored in the file "x,y".
  std::string rel = p.substr(best->first == "/" ? 1 : best->first.size() + 1);
  std::string fname;
  if (!table_file_name(rel, fname)) return fail(SR_INVALID_PATH, p);
  file = best->second + "/" + fname;
  return 0;
}

// ---- keeping a handle in step with its file ----

int read_whole(int fd, std::vector<uint8_t>& buf, const std::string& file) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_errno(errno, "fstat", file);
  // Records refer to each other by 32-bit offsets, so a larger file could not be addressed. The
  // test also comes before the buffer is sized, which keeps a huge file from being read into
  // memory.
  if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) return fail(SR_TABLE_TOO_LARGE, file);
  buf.resize(static_cast<size_t>(st.st_size));
  size_t got;
  int e = pread_all(fd, buf.data(), buf.size(), 0, got);
  if (e) return fail_errno(e, "read", file);
  buf.resize(got);
  return 0;
}

// Finishes a commit cut short: the trailing unused record becomes the commit record.
int finish_commit(sr_table* t, const uint8_t* rec_at, uint32_t off) {
  // Overwrites just the 4-byte type word, which lies 8 bytes into the record. The rest of the
  // record was written and flushed ahead of time with the next change counter in it, so this one
  // small write completes the transaction. The exclusive lock must be held.
  int32_t commit = SR_REC_COMMIT;
  uint8_t b[4];
  vn::store_u32(b, static_cast<uint32_t>(commit), t->img.order);
  int e = pwrite_all(t->fd, b, 4, static_cast<off_t>(off) + SR_REC_TYPE_OFF);
  if (e == 0 && ::fdatasync(t->fd) != 0) e = errno;
  if (e) return fail_errno(e, "finish commit of", t->file);
  t->img.commit_off = off;
  // The 8 bytes at offset 16 of the record are the change counter of the commit just finished. The
  // record was counted as dead space while it was unused, so its 24 bytes are taken off again.
  t->img.tcc = vn::load_u64(rec_at + 16, t->img.order);
  t->img.dead -= SR_COMMIT_LEN;
  return 0;
}

int reload(sr_table* t, bool excl) {
  // Cleared first, so every early return below leaves the handle marked as not loaded and the next
  // call starts from the file again.
  t->loaded = false;
  std::vector<uint8_t> buf;
  if (int rc = read_whole(t->fd, buf, t->file)) return rc;
  WalkResult res = vn::sr::load_image(buf.data(), buf.size(), t->img);
  if (res.nomem) return fail(SR_NO_MEMORY, t->file);
  if (res.end == End::trailing_unused) {
    // Finishing the commit writes to the file, which a shared lock does not allow. The caller
    // drops its lock, takes the exclusive one and synchronises afresh; by then another process may
    // already have finished the commit.
    if (!excl) return kNeedExclusive;
    // The change counter lies in the last 8 bytes of the 24-byte record, so the record must be
    // there in full before finish_commit reads it.
    if (res.last_off + size_t{SR_COMMIT_LEN} > buf.size()) return fail(SR_TABLE_UNREADABLE, t->file + ": short trailing record");
    if (int rc = finish_commit(t, buf.data() + res.last_off, res.last_off)) return rc;
  } else if (res.end != End::committed) {
    return fail(SR_TABLE_UNREADABLE, t->file + ": " + res.why);
  }
  t->loaded = true;
  return 0;
}

int open_fd(const std::string& file, int mode, int& fd) {
  // Read-write is tried even for a reader, because a reader may have to finish another writer's
  // commit, and a write lock needs a descriptor open for writing. Where permissions or a read-only
  // file system forbid that, a handle opened without SR_WRITE falls back to read-only; one that
  // asked to write fails.
  fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EROFS) && !(mode & SR_WRITE)) fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return fail(SR_TABLE_NOT_FOUND, file);
    return fail_errno(e, "open", file);
  }
  return 0;
}

// Brings the image up to date with the file; the caller holds the lock of the kind given.
int sync_table(sr_table* t, bool excl) {
  struct stat st;
  // Looks at the path rather than the descriptor: an open descriptor keeps a deleted or replaced
  // file alive, so fstat alone would miss both. A table deleted by someone else thus shows up here
  // as SR_TABLE_NOT_FOUND.
  if (::stat(t->file.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail(SR_TABLE_NOT_FOUND, t->name);
    return fail_errno(errno, "stat", t->file);
  }
  if (st.st_ino != t->ino || st.st_dev != t->dev) {
    // Replaced whole (columns added, space reclaimed): follow the new file.
    int fd;
    // The new file is opened and locked before the old one is let go, so a failure leaves the
    // handle with its old descriptor. The lock on the new file is of the kind the caller asked for
    // and takes the place of the one it held.
    if (int rc = open_fd(t->file, t->mode, fd)) return rc;
    if (int e = lock_fd(fd, excl)) {
      ::close(fd);
      return fail_errno(e, "lock", t->file);
    }
    struct stat nst;
    ::fstat(fd, &nst);
    ::close(t->fd);  // also drops the old file's lock
    t->fd = fd;
    t->dev = nst.st_dev;
    t->ino = nst.st_ino;
    t->loaded = false;
  }
  // The cheap path: the 24 bytes at the remembered commit offset tell whether anything changed. If
  // they are still a commit record with the same counter, the image is current and nothing more is
  // read. If they have become an unused record, a later commit follows. Anything else, including a
  // file shorter than the image, leads to a full reload.
  if (t->loaded) {
    struct stat fst;
    if (::fstat(t->fd, &fst) != 0) return fail_errno(errno, "fstat", t->file);
    uint64_t size = static_cast<uint64_t>(fst.st_size);
    uint8_t c[SR_COMMIT_LEN];
    size_t got = 0;
    if (size >= t->img.end() && pread_all(t->fd, c, sizeof c, t->img.commit_off, got) == 0 && got == sizeof c) {
      int32_t type = static_cast<int32_t>(vn::load_u32(c + 8, t->img.order));
      if (type == SR_REC_COMMIT && vn::load_u64(c + 16, t->img.order) == t->img.tcc) return 0;
      if (type == SR_REC_UNUSED && size <= UINT32_MAX) {
        // Another writer committed after our commit record: read only what it added.
        std::vector<uint8_t> tail(static_cast<size_t>(size - t->img.commit_off));
        if (pread_all(t->fd, tail.data(), tail.size(), t->img.commit_off, got) == 0 && got == tail.size()) {
          WalkResult res = vn::sr::apply_tail(tail.data(), tail.size(), t->img);
          // A tail that does not end in a commit may already have been applied in part, so the
          // image is given up and read whole. That path also deals with a commit cut short.
          if (res.end == End::committed) return 0;
        }
      }
    }
    t->loaded = false;
  }
  return reload(t, excl);
}

// Table files are always built as directory, "/" and file name, so a slash is there to be found.
std::string dir_of(const std::string& file) { return file.substr(0, file.rfind('/')); }

// The name of a rewrite's temporary without its writer's pid: ".<file>.tmp.".
std::string temp_prefix(const std::string& file) { return std::string(".").append(file.substr(file.rfind('/') + 1)) + ".tmp."; }

// Removes the temporaries of this table left by rewrites whose writers are gone: the pid is no
// live process, and no one holds the temporary's lock (its writer locks it from creation on,
// which also covers a writer in another pid namespace). A pid that runs, perhaps used again,
// keeps its file until that process ends. Called under the table's exclusive lock; the folder
// is read again only after it changed, or while a temporary was kept.
void remove_dead_temporaries(sr_table* t) {
  // Failures in here are not reported: this is housekeeping ahead of a write, and the write goes
  // on without it.
  std::string dir = dir_of(t->file);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return;
  if (!t->temps_pending && st.st_mtim.tv_sec == t->dir_seen.tv_sec && st.st_mtim.tv_nsec == t->dir_seen.tv_nsec) return;
  // The time is noted before the folder is read, so a file added during the search changes the
  // time again and is found at the next write. Removing a temporary changes it as well, which
  // costs one more search.
  t->dir_seen = st.st_mtim;
  t->temps_pending = false;
  const std::string prefix = temp_prefix(t->file);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    // The prefix contains the table's own file name, so temporaries of other tables, which this
    // table's lock does not cover, are left alone. For file "a,b" and pid 4711 the name is
    // ".a,b.tmp.4711".
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    const char* digits = name + prefix.size();
    size_t n = std::strlen(digits);
    // Accepts one to nine digits and nothing else, so the number fits a pid_t and names that
    // merely begin alike are passed over. Zero is dropped next, because kill(0, 0) would ask about
    // the caller's process group instead of one process.
    if (n == 0 || n > 9 || std::strspn(digits, "0123456789") != n) continue;
    pid_t pid = static_cast<pid_t>(std::atol(digits));
    if (pid <= 0) continue;
    // Signal 0 sends nothing and just tests whether the process exists. Any result but ESRCH
    // counts as running; EPERM, for one, means that the process exists under another user.
    if (::kill(pid, 0) == 0 || errno != ESRCH) {
      t->temps_pending = true;
      continue;
    }
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // Uses the lock call that does not wait. The table's exclusive lock is held here, so waiting
    // for a temporary's owner could stall every user of the table.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0)
      ::unlink(path.c_str());
    else
      t->temps_pending = true;
    ::close(fd);
  }
  ::closedir(d);
}

// Runs fn on the table under its lock, exclusive for writes.
template <typename F>
int with_table(sr_table* t, bool write, F&& fn) {
  // All access to a table's image goes through here or through with_table_as_seen. The mutex is
  // taken before the file lock and held while fn runs. It is not recursive, so fn must not make
  // another call on the same handle. fn's return value becomes the call's, and the lock is
  // released whatever it is.
  if (!t) return fail(SR_INVALID_HANDLE, "table");
  std::lock_guard<std::mutex> g(t->mu);
  if (write && (t->result || !(t->mode & SR_WRITE))) return fail(SR_PERMISSION_DENIED, t->name + " is open for reading only");
  // A selection result has no file, so there is nothing to lock or synchronise; the mutex alone
  // protects it.
  if (t->result) return fn();
  bool excl = write;
  for (;;) {
    if (int e = lock_fd(t->fd, excl)) return fail_errno(e, "lock", t->file);
    int rc = sync_table(t, excl);
    // At most one extra round: with the exclusive lock held, reload finishes the commit itself and
    // does not ask again. The shared lock is released first instead of being upgraded, since two
    // readers both waiting to upgrade would block each other.
    if (rc == kNeedExclusive) {
      unlock_fd(t->fd);
      excl = true;
      continue;
    }
    // After the sync, so that the handle is already on the current file, and for writes alone,
    // because it relies on the exclusive lock.
    if (rc == 0 && write) remove_dead_temporaries(t);
    if (rc == 0) rc = fn();
    unlock_fd(t->fd);
    return rc;
  }
}

// Runs fn on the table's image as its last call left it (no look at the file), when it has one.
template <typename F>
int with_table_as_seen(sr_table* t, F&& fn) {
  if (!t) return fail(SR_INVALID_HANDLE, "table");
  {
    // The inner scope releases the mutex before with_table takes it again; without it the thread
    // would wait for itself. The fallback is reached when an earlier failure left the image
    // unusable, and it reads the file as any other call does.
    std::lock_guard<std::mutex> g(t->mu);
    if (t->loaded || t->result) return fn();
  }
  return with_table(t, false, fn);
}

// Rewrites the whole table file from the image (columns added, space reclaimed): a new file
// renamed over the old one, so readers see one or the other.
int rewrite_table(sr_table* t, uint64_t tcc) {
  // The caller holds the exclusive lock and decides the counter: sr_add_columns_1 passes tcc + 1
  // because the table changed, while reclaiming space passes the current value because its
  // contents did not.
  std::vector<uint8_t> bytes = vn::sr::encode_file(t->img, tcc);
  std::string tmp = dir_of(t->file) + "/" + temp_prefix(t->file) + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail_errno(errno, "create", tmp);
  // Locked while it lives, so no one takes it for a dead writer's.
  int e = lock_fd(fd, true);
  if (e == 0) e = pwrite_all(fd, bytes.data(), bytes.size(), 0);
  // The data must be on disk before the rename. In the other order a crash could leave the table's
  // name on a file whose contents were not yet written.
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (e == 0 && ::rename(tmp.c_str(), t->file.c_str()) != 0) e = errno;
  if (e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail_errno(e, "rewrite", t->file);
  }
  fsync_dir(t->file);
  struct stat st;
  ::fstat(fd, &st);
  ::close(t->fd);
  // The handle now owns the new file and its lock. Other handles notice the changed inode in
  // sync_table and follow; until this lock is released they wait on the new file.
  t->fd = fd;  // locked exclusively already
  t->dev = st.st_dev;
  t->ino = st.st_ino;
  // Rows sit at new offsets in the rewritten file, and later updates and deletes refer to rows by
  // offset. The image is therefore built again from the bytes written instead of being kept.
  WalkResult res = vn::sr::load_image(bytes.data(), bytes.size(), t->img);
  t->loaded = res.end == End::committed;
  if (!t->loaded) return fail(res.nomem ? SR_NO_MEMORY : SR_TABLE_UNREADABLE, t->file);
  return 0;
}

// One write transaction: `recs` are the new records; the caller holds the exclusive lock.
int commit_records(sr_table* t, Writer& recs) {
  Image& img = t->img;
  // The end of the committed part, just after the current commit record. Bytes beyond it belong to
  // a write that did not commit, and they must go, or the new records would not follow the commit
  // record directly.
  uint32_t end = img.end();
  struct stat st;
  if (::fstat(t->fd, &st) != 0) return fail_errno(errno, "fstat", t->file);
  if (static_cast<uint64_t>(st.st_size) > end && ::ftruncate(t->fd, end) != 0)  // a write cut short
    return fail_errno(errno, "truncate", t->file);
  // Where the next commit record will start. With the committed part ending at 1000 and 60 bytes
  // of new records, it starts at 1060 and the file grows to 1084, so the limit is tested on the
  // full new length before anything is written.
  uint64_t new_commit = uint64_t{end} + recs.size();
  if (new_commit + SR_COMMIT_LEN > UINT32_MAX) return fail(SR_TABLE_TOO_LARGE, t->file);
  // Appended as an unused record that already carries the new counter; step 3 of the protocol then
  // has to change just its type. This must come after new_commit is computed, because it makes
  // recs longer.
  vn::sr::encode_commit(img.tcc + 1, SR_REC_UNUSED, recs);
  int e = pwrite_all(t->fd, recs.data().data(), recs.size(), end);
  step(1);
  // The new records must be durable before the old commit record is changed. Otherwise a crash
  // could leave the old commit gone and the records after it missing.
  if (e == 0 && ::fdatasync(t->fd) != 0) e = errno;
  step(2);
  if (e) {
    // The old commit record is untouched at this point, so the table still reads as before and
    // cutting the file back undoes the append. If even that fails, the image is dropped so that
    // the next call starts from the file.
    if (::ftruncate(t->fd, end) != 0) t->loaded = false;
    return fail_errno(e, "append to", t->file);
  }
  uint8_t b[4];
  vn::store_u32(b, static_cast<uint32_t>(SR_REC_UNUSED), img.order);
  // From here on the transaction can be finished by whoever opens the table next, because the
  // trailing unused record has been flushed with all it needs. The old record must lose its type
  // first: readers stop at the first commit record they meet.
  e = pwrite_all(t->fd, b, 4, static_cast<off_t>(img.commit_off) + SR_REC_TYPE_OFF);
  step(3);
  if (e == 0) {
    vn::store_u32(b, static_cast<uint32_t>(SR_REC_COMMIT), img.order);
    e = pwrite_all(t->fd, b, 4, static_cast<off_t>(new_commit) + SR_REC_TYPE_OFF);
    step(4);
  }
  if (e == 0 && ::fdatasync(t->fd) != 0) e = errno;
  step(5);
  if (e) {
    // It is not known how far the commit got on disk, so the image cannot be trusted either way.
    // The next call reads the file and, if needed, completes the commit.
    t->loaded = false;
    return fail_errno(e, "commit", t->file);
  }
  // Apply what was written with the reader's own code, so the cache is what a reader sees.
  Writer tail(img.order);
  // Rebuilds in memory the stretch of file that begins at the old commit record: that record as
  // unused, then the new records, with the last one's type patched to commit. This is the form
  // sync_table reads from disk after someone else's write.
  vn::sr::encode_commit(img.tcc, SR_REC_UNUSED, tail);
  tail.bytes(recs.data().data(), recs.size());
  tail.put_u32_at(tail.size() - SR_COMMIT_LEN + SR_REC_TYPE_OFF, static_cast<uint32_t>(SR_REC_COMMIT));
  WalkResult res = vn::sr::apply_tail(tail.data().data(), tail.size(), img);
  if (res.end != End::committed) {
    t->loaded = false;
    return 0;  // committed on disk; the next call reloads
  }
  // Reclaim space once most of the file holds nothing.
  uint64_t size = uint64_t{img.end()};
  // Applies to files above 1 MiB (1048576 bytes) with more than half dead: at 2000000 bytes,
  // 1000001 dead bytes trigger it and 1000000 do not. The result is ignored because the
  // transaction is already on disk; a failed rewrite does not undo it.
  if (size > (1u << 20) && img.dead * 2 > size) rewrite_table(t, img.tcc);
  return 0;
}

// ---- columns ----

int validate_columns(const sr_column_t* cols, uint32_t n, const std::vector<ColumnDef>& existing, bool adding,
                     std::vector<ColumnDef>& out) {
  // Checks the given columns and appends deep copies to out. On failure out may already hold
  // copies of earlier columns, and the caller must release them with free_defs, as both callers
  // do. With adding set, a key column is not required, but it still counts against one that the
  // table already has.
  if (!cols || n == 0) return fail(SR_INVALID_COLUMN, "no columns");
  if (existing.size() + n > 65535) return fail(SR_INVALID_COLUMN, "too many columns");
  int pks = 0;
  for (auto& c : existing) {
    int q = c.qualifier & 0xf;
    if (q == SR_PRIMARY_KEY || q == SR_PRIMARY_KEY_NOCHECK) ++pks;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const sr_column_t& c = cols[i];
    std::string name = c.name ? c.name : "";
    if (name.empty() || name.size() > 255) return fail(SR_INVALID_COLUMN, "column name \"" + name + "\"");
    if (!vn::sr::valid_column_type(c.type)) return fail(SR_INVALID_COLUMN, "type of column " + name);
    // The low four bits hold the kind and the next three the flags. Qualifier 35, for example, is
    // SR_INVISIBLE (32) plus SR_PRIMARY_KEY (3): the mask leaves q = 3. Any bit above 0x7f is
    // refused.
    int q = c.qualifier & 0xf;
    if (q < SR_SYSTEM || q > SR_PRIMARY_KEY_NOCHECK || (c.qualifier & ~0x7f)) return fail(SR_INVALID_COLUMN, "qualifier of column " + name);
    for (auto& e : existing)
      if (e.name == name) return fail(SR_DUPLICATE_COLUMN, name);
    // out holds the columns accepted so far in this call, so a name repeated within one list is
    // caught here and a clash with the table's own columns in the loop above.
    for (auto& e : out)
      if (e.name == name) return fail(SR_DUPLICATE_COLUMN, name);
    if (q == SR_PRIMARY_KEY || q == SR_PRIMARY_KEY_NOCHECK) {
      if (++pks > 1) return fail(SR_DUPLICATE_KEY, "second primary key column " + name);
    }
    if (c.sd_def && c.sd_def->count > 4096) return fail(SR_INVALID_COLUMN, "definition of column " + name);
    ColumnDef d;
    d.name = name;
    d.type = c.type;
    d.qualifier = c.qualifier;
    d.properties = c.properties;
    // A definition given for a column of another type is not kept, and no error is raised for it.
    // A field without a name is stored under the empty name.
    if (c.sd_def && (c.type == VN_SD_PTR || c.type == VN_SD_PTR_ARRAY)) {
      d.has_sd = true;
      for (uint32_t f = 0; f < c.sd_def->count; ++f)
        d.sd.fields.emplace_back(c.sd_def->fields[f].type, c.sd_def->fields[f].name ? c.sd_def->fields[f].name : "");
    }
    if (!vn::sr::copy_value(c.type, c.default_value, d.def)) return fail(SR_NO_MEMORY, "default value");
    out.push_back(std::move(d));
  }
  if (!adding && pks == 0) return fail(SR_NO_PRIMARY_KEY, "no primary key column");
  return 0;
}

// Releases the default values, which ColumnDef holds as plain pointers. It must not be used on
// definitions whose contents have been moved into an image, because the image refers to the same
// values from then on.
void free_defs(std::vector<ColumnDef>& defs) {
  for (auto& d : defs) vn::sr::free_value(d.type, d.def);
  defs.clear();
}

char* dup_str(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// ---- selections ----

struct Selection {
  // Null means that every row matches; compile_selection leaves it so for a blank string, and
  // match_rows and sr_i_select_column test for it.
  cu_expr_t* expr = nullptr;
  ~Selection() { cu_free_expr_1(expr); }
};

// Called by the expression compiler for each name. A negative parent asks for a column, and the id
// given back is its index, which is also its place in the value array match_rows passes when
// running the expression. Otherwise parent is such a column index and the name is looked up among
// that column's fields. 0 means found; the other values differ by what was missing.
int resolve_column(void* ctx, const char* name, uint32_t, int32_t parent, cu_expr_name_t* answer) {
  const Image* img = static_cast<const Image*>(ctx);
  if (parent < 0) {
    int i = img->col_index(name);
    if (i < 0) return 1;
    answer->data_type = img->cols[i].type;
    answer->id = i;
    return 0;
  }
  if (static_cast<size_t>(parent) >= img->cols.size()) return 1;
  const ColumnDef& c = img->cols[parent];
  for (size_t f = 0; f < c.sd.fields.size(); ++f)
    if (c.sd.fields[f].second == name) {
      answer->data_type = c.sd.fields[f].first;
      answer->id = static_cast<int32_t>(f);
      return 0;
    }
  return 3;
}

// A string of nothing but spaces and tabs counts as empty. For sr_delete_rows_1 this means that a
// blank selection removes every row.
bool empty_selection(const char* s) {
  if (!s) return true;
  for (; *s; ++s)
    if (*s != ' ' && *s != '\t') return false;
  return true;
}

// Unlike most helpers here, a failure returns a code without calling fail(). Callers must pass
// that code straight back, since another fail() would overwrite the more exact record. The image
// must not change while the expression is in use.
int compile_selection(const Image& img, const char* text, Selection& sel) {
  if (empty_selection(text)) return 0;
  int rc = cu_comp_expr_1(text, 0, resolve_column, const_cast<Image*>(&img), &sel.expr);
  if (rc == 0) return 0;
  int src = rc == CU_EXPR_E_PARAM ? SR_INVALID_PARAM_TYPE : rc == CU_EXPR_E_NOMEM ? SR_NO_MEMORY : SR_INVALID_SELECTION;
  // The expression library's record says what is wrong; keep it as the registry's last error.
  return src;
}

// The rows a probe of the key column allows, when it names few enough values to look up:
// false sends the caller to the scan of every row.
bool key_candidates(const Image& img, const cu_expr_t* expr, std::vector<const Row*>& out) {
  // Any false returned from this function leaves out empty: both limits on integer ranges are
  // tested before the first look-up. match_rows depends on that, because it fills the same vector
  // with every row afterwards.
  if (img.pk < 0) return false;
  const int32_t type = img.cols[img.pk].type;
  const bool text = type == VN_CHAR_PTR;
  if (!text && type != VN_INT32 && type != VN_UINT32 && type != VN_INT64 && type != VN_UINT64) return false;
  cu_expr_probe_t* p = nullptr;
  if (cu_probe_expr_1(expr, 0, img.pk, &p) != 0 || !p) return false;
  // The probe is one malloc block, released on every way out. Its value area is read through
  // memcpy because it follows the header directly and need not be aligned for wider types.
  std::unique_ptr<cu_expr_probe_t, void (*)(void*)> hold(p, std::free);
  if (p->ep_polarity != 0 || p->ep_data_type != type + 11) return false;  // 11: the array form
  // The key index may have been put off, so it is brought up to date before by_key is used;
  // find_by_key does the same.
  img.index_keys_if_due();
  const uint8_t* area = reinterpret_cast<const uint8_t*>(p) + sizeof(cu_expr_probe_t);
  auto look_up = [&](const vn_value_t& v) {
    img.by_key.each_match(vn::sr::key_view(type, v), [&](const Row* r) { out.push_back(r); });
  };
  if (text) {
    // The area starts with one 4-byte offset per value, counted from the start of the area, and
    // each offset leads to a string.
    for (uint32_t i = 0; i < p->ep_value_count; ++i) {
      uint32_t off;
      std::memcpy(&off, area + 4 * i, 4);
      vn_value_t v{};
      v.ptr_char = const_cast<char*>(reinterpret_cast<const char*>(area + off));
      look_up(v);
    }
  } else {
    // {low, high} pairs of 64-bit words (two's complement for the signed types, so high - low
    // counts the values either way).
    constexpr uint64_t kMaxValues = 4096;
    // A range wider than the limit would cost more look-ups than it saves. Low -2 and high 1 give
    // a span of 3 in unsigned arithmetic, so 4 values are counted. Testing span first keeps span +
    // 1 from wrapping to 0 for the full 64-bit range.
    uint64_t total = 0;
    std::vector<std::pair<uint64_t, uint64_t>> iv;
    for (uint32_t i = 0; i + 1 < p->ep_value_count; i += 2) {
      uint64_t lo, hi;
      std::memcpy(&lo, area + 8 * i, 8);
      std::memcpy(&hi, area + 8 * i + 8, 8);
      uint64_t span = hi - lo;
      if (span >= kMaxValues || (total += span + 1) > kMaxValues) return false;
      iv.emplace_back(lo, span);
    }
    for (auto& [lo, span] : iv)
      for (uint64_t k = 0; k <= span; ++k) {
        vn_value_t v{};
        // For 32-bit keys the low half of the word is the value, for signed types too: -2 as a
        // 64-bit word ends in 0xFFFFFFFE, which is -2 in 32 bits.
        if (type == VN_INT32 || type == VN_UINT32)
          v.val_uint32 = static_cast<uint32_t>(lo + k);
        else
          v.val_uint64 = lo + k;
        look_up(v);
      }
  }
  // Look-ups find rows in the order of the key values, while callers are promised table order,
  // which seq gives. Sorting also brings together a row found twice, when ranges or values repeat,
  // so that unique can drop it.
  std::sort(out.begin(), out.end(), [](const Row* a, const Row* b) { return a->seq < b->seq; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return true;
}

// The rows that match, in table order. A selection that names key values looks those up
// instead of reading every row.
int match_rows(const Image& img, const Selection& sel, std::vector<const Row*>& out) {
  out.clear();
  if (!sel.expr) {
    img.each_row([&](const Row& r) { out.push_back(&r); });
    return 0;
  }
  std::vector<const Row*> cand;
  bool probed = key_candidates(img, sel.expr, cand);
  if (!probed) img.each_row([&](const Row& r) { cand.push_back(&r); });
  // Candidates from the index are still run through the whole expression. The probe looks at the
  // key column alone, so it may let through rows that other conditions rule out.
  for (const Row* r : cand) {
    int yes = 1;
    int rc = cu_exec_expr_1(sel.expr, 0, r->v.data(), static_cast<uint32_t>(r->v.size()), &yes);
    if (rc != 0) return rc == CU_EXPR_E_NOMEM ? SR_NO_MEMORY : SR_INVALID_SELECTION;
    if (yes) out.push_back(r);
  }
  return 0;
}

// `hash`: the key's KeyIndex::hash, when the caller has it already (0: not yet).
int find_by_key(const Image& img, const vn_value_t& key, Row*& found, uint64_t hash = 0) {
  // Returns a bare code and leaves the error record to the caller, because a missing key is the
  // good case for sr_add_row_1. A hash that really is 0 is just computed again, with the same
  // result. found is set on success alone.
  if (img.pk < 0) return SR_NO_PRIMARY_KEY;
  img.index_keys_if_due();
  // With duplicates (no-check keys) the first row in table order answers.
  Row* best = nullptr;
  const std::string_view k = vn::sr::key_view(img.cols[img.pk].type, key);
  img.by_key.each_match(k, hash ? hash : vn::sr::KeyIndex::hash(k), [&](Row* r) {
    if (!best || r->seq < best->seq) best = r;
  });
  if (!best) return SR_KEY_NOT_FOUND;
  found = best;
  return 0;
}

// Turns a code from find_by_key into an error record that names the table.
int key_fail(sr_table* t, int rc) {
  return fail(rc, rc == SR_NO_PRIMARY_KEY ? t->name + " has no primary key column" : t->name);
}

}  // namespace

extern "C" {

// len counts the terminating null, so a home of 10 characters needs a buffer of 11. An environment
// variable that is set but empty is treated as not set.
char* sr_local_tree_home(char* buf, size_t len) {
  const char* env = std::getenv("VN_SR_FS_HOME");
  if (env && *env) {
    if (std::strlen(env) + 1 > len) return nullptr;
    std::memcpy(buf, env, std::strlen(env) + 1);
    return buf;
  }
  return vn_root_path(kDefaultHome, buf, len);
}

int sr_open_tree_1(sr_tree_t** tree, int, int, int) {
  if (!tree) return fail(SR_INVALID_ARGUMENT, "tree");
  *tree = new (std::nothrow) sr_tree;
  if (!*tree) return fail(SR_NO_MEMORY, "tree");
  return ok();
}

int sr_close_tree_1(sr_tree_t* tree) {
  if (!tree) return fail(SR_INVALID_HANDLE, "tree");
  delete tree;
  return ok();
}

int sr_mount_local_tree_1(sr_tree_t* tree, const char* mount_point, const char* directory, int) {
  if (!tree) return fail(SR_INVALID_HANDLE, "tree");
  if (!mount_point || !valid_mount_point(mount_point)) return fail(SR_INVALID_PATH, mount_point ? mount_point : "mount point");
  if (!directory || !*directory) return fail(SR_INVALID_PATH, "directory");
  // Trailing slashes are trimmed because table_file adds its own; a lone "/" is kept.
  std::string dir = resolve_home(directory);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail_errno(errno, "stat", dir);
    // Create the directory and its parents.
    for (size_t i = 1; i <= dir.size(); ++i) {
      // For "/a/b" this makes "/a" and then "/a/b"; starting at 1 skips the leading slash. EEXIST
      // is accepted for each part, so parents that are already there, or that another process
      // makes at the same moment, do no harm.
      if (i == dir.size() || dir[i] == '/') {
        std::string part = dir.substr(0, i);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return fail_errno(errno, "mkdir", part);
      }
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return fail(SR_INVALID_PATH, dir);
  }
  std::lock_guard<std::mutex> g(tree->mu);
  // Checked after the directory has been made, so a refused mount can still leave a new directory
  // behind.
  for (auto& m : tree->mounts)
    if (m.first == mount_point) return fail(SR_MOUNT_EXISTS, mount_point);
  tree->mounts.emplace_back(mount_point, dir);
  return ok();
}

int sr_unmount_local_tree_1(sr_tree_t* tree, const char* mount_point) {
  if (!tree) return fail(SR_INVALID_HANDLE, "tree");
  if (!mount_point) return fail(SR_INVALID_ARGUMENT, "mount point");
  std::lock_guard<std::mutex> g(tree->mu);
  for (auto it = tree->mounts.begin(); it != tree->mounts.end(); ++it)
    if (it->first == mount_point) {
      // Erasing invalidates the iterator, so the function returns at once; mount points are unique
      // and there is no second one to look for.
      tree->mounts.erase(it);
      return ok();
    }
  return fail(SR_NOT_MOUNTED, mount_point);
}

int sr_open_table_1(sr_tree_t* tree, const char* path, int mode, sr_table_t** table) {
  if (!table) return fail(SR_INVALID_ARGUMENT, "table");
  if (mode < SR_READ || mode > SR_READ_WRITE) return fail(SR_INVALID_ARGUMENT, "open mode");
  std::string file;
  if (int rc = table_file(tree, path, file)) return rc;
  auto t = std::make_unique<sr_table>();
  t->name = path;
  t->file = file;
  t->mode = mode;
  if (int rc = open_fd(file, mode, t->fd)) return rc == SR_TABLE_NOT_FOUND ? fail(rc, path) : rc;
  struct stat st;
  ::fstat(t->fd, &st);
  t->dev = st.st_dev;
  t->ino = st.st_ino;
  // An empty action run under the lock: its purpose is to load the image, so that a damaged file
  // fails the open and not some later call. On failure the unique_ptr closes the descriptor and
  // *table is left untouched.
  int rc = with_table(t.get(), false, [] { return 0; });
  if (rc) return rc;
  *table = t.release();
  return ok();
}

int sr_create_table_1(sr_tree_t* tree, const char* path, const sr_column_t* columns, uint32_t column_count,
                      int mode, sr_table_t** table) {
  if (mode < SR_READ || mode > SR_READ_WRITE) return fail(SR_INVALID_ARGUMENT, "open mode");
  std::string file;
  if (int rc = table_file(tree, path, file)) return rc;
  struct stat st;
  // An early answer for the common case. The deciding test is link() below, which fails with
  // EEXIST when another process creates the table in between; rename would silently replace that
  // table.
  if (::stat(file.c_str(), &st) == 0) return fail(SR_TABLE_EXISTS, path);
  Image img;
  std::vector<ColumnDef> defs;
  if (int rc = validate_columns(columns, column_count, {}, false, defs)) {
    free_defs(defs);
    return rc;
  }
  img.cols = std::move(defs);
  // Must follow any change to the column list; the image keeps facts derived from the columns, and
  // sr_add_columns_1 and sr_select_1 call it for the same reason.
  img.set_columns_derived();
  std::vector<uint8_t> bytes = vn::sr::encode_file(img, 0);
  // Written whole beside its name, then linked in: the table appears complete or not at all.
  std::string dir = file.substr(0, file.rfind('/'));
  std::string tmp = dir + "/." + file.substr(file.rfind('/') + 1) + ".new." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail_errno(errno, "create", file);
  int e = pwrite_all(fd, bytes.data(), bytes.size(), 0);
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  ::close(fd);
  // The temporary is unlinked whether or not the link succeeded: after success the table's own
  // name keeps the file alive.
  if (e == 0 && ::link(tmp.c_str(), file.c_str()) != 0) e = errno;
  ::unlink(tmp.c_str());
  if (e == EEXIST) return fail(SR_TABLE_EXISTS, path);
  if (e) return fail_errno(e, "create", file);
  fsync_dir(file);
  if (!table) return ok();
  return sr_open_table_1(tree, path, mode, table);
}

int sr_close_table_1(sr_table_t* table) {
  if (!table) return fail(SR_INVALID_HANDLE, "table");
  // The destructor closes the descriptor. No other thread may be inside a call on this handle,
  // since the mutex goes away with it.
  delete table;
  return ok();
}

int sr_delete_table_1(sr_tree_t* tree, const char* path) {
  std::string file;
  if (int rc = table_file(tree, path, file)) return rc;
  int fd;
  if (int rc = open_fd(file, SR_READ_WRITE, fd)) return rc == SR_TABLE_NOT_FOUND ? fail(rc, path) : rc;
  // Under the writers' lock, so no write is cut in half by the removal.
  if (int e = lock_fd(fd, true)) {
    ::close(fd);
    return fail_errno(e, "lock", file);
  }
  // Other handles keep their open descriptor but find the name gone at their next look at the
  // file, and then report SR_TABLE_NOT_FOUND.
  int e = ::unlink(file.c_str()) == 0 ? 0 : errno;
  ::close(fd);
  if (e == ENOENT) return fail(SR_TABLE_NOT_FOUND, path);
  if (e) return fail_errno(e, "remove", file);
  fsync_dir(file);
  return ok();
}

int sr_add_columns_1(sr_table_t* table, const sr_column_t* columns, uint32_t column_count) {
  return with_table(table, true, [&]() -> int {
    std::vector<ColumnDef> defs;
    if (int rc = validate_columns(columns, column_count, table->img.cols, true, defs)) {
      free_defs(defs);
      return rc;
    }
    Image& img = table->img;
    bool nomem = false;
    // Existing rows are widened in memory first, each with its own copy of the default, because
    // rows own their values. Once memory runs out the remaining rows still get zeroed values, so
    // all rows keep the same length until the image is thrown away.
    img.each_row([&](Row& r) {
      for (auto& d : defs) {
        vn_value_t v{};
        if (!nomem && !vn::sr::copy_value(d.type, d.def, v)) nomem = true;
        r.v.push_back(v);
      }
    });
    if (nomem) {
      // The rows no longer match the column list at this point, so the image has to be read again
      // from the file, which has not been touched.
      table->loaded = false;
      free_defs(defs);
      return fail(SR_NO_MEMORY, "default value");
    }
    // Moving hands the default values over to the image, so free_defs must not be called after
    // this loop.
    for (auto& d : defs) img.cols.push_back(std::move(d));
    img.set_columns_derived();
    // A new column changes the metadata record at the head of the file, so the whole file is
    // written anew instead of appended to, and the counter goes up by one to show the change.
    int rc = rewrite_table(table, img.tcc + 1);
    if (rc) table->loaded = false;
    return rc ? rc : ok();
  });
}

int sr_get_table_metadata_1(sr_table_t* table, int with_columns, sr_table_metadata_t** md) {
  if (!md) return fail(SR_INVALID_ARGUMENT, "metadata");
  return with_table(table, false, [&]() -> int {
    const Image& img = table->img;
    // Zeroed memory, here and for the columns, lets a block that was filled only in part be given
    // to sr_free_table_metadata_1, which passes null pointers to free() without harm.
    auto* m = static_cast<sr_table_metadata_t*>(std::calloc(1, sizeof(sr_table_metadata_t)));
    if (!m) return fail(SR_NO_MEMORY, "metadata");
    m->name = dup_str(table->name);
    m->num_rows = static_cast<uint32_t>(img.row_count());
    m->num_columns = static_cast<uint32_t>(img.cols.size());
    m->change_counter = img.tcc;
    bool nomem = !m->name;
    if (with_columns && !img.cols.empty()) {
      m->columns = static_cast<sr_column_t*>(std::calloc(img.cols.size(), sizeof(sr_column_t)));
      nomem = nomem || !m->columns;
      for (size_t i = 0; m->columns && i < img.cols.size(); ++i) {
        const ColumnDef& c = img.cols[i];
        sr_column_t& o = m->columns[i];
        o.name = dup_str(c.name);
        o.type = static_cast<vn_data_type_t>(c.type);
        o.qualifier = static_cast<sr_qualifier_t>(c.qualifier);
        o.properties = c.properties;
        if (!vn::sr::copy_value(c.type, c.def, o.default_value)) nomem = true;
        if (c.has_sd) {
          o.sd_def = static_cast<sr_sd_def_t*>(std::calloc(1, sizeof(sr_sd_def_t) + c.sd.fields.size() * sizeof(sr_sd_field_t)));
          if (o.sd_def) {
            o.sd_def->count = static_cast<uint32_t>(c.sd.fields.size());
            for (size_t f = 0; f < c.sd.fields.size(); ++f) {
              o.sd_def->fields[f].type = static_cast<vn_data_type_t>(c.sd.fields[f].first);
              o.sd_def->fields[f].name = dup_str(c.sd.fields[f].second);
            }
          } else {
            nomem = true;
          }
        }
        if (!o.name) nomem = true;
      }
    }
    if (nomem) {
      sr_free_table_metadata_1(m);
      return fail(SR_NO_MEMORY, "metadata");
    }
    *md = m;
    return ok();
  });
}

int sr_free_table_metadata_1(sr_table_metadata_t* md) {
  if (!md) return fail(SR_INVALID_ARGUMENT, "metadata");
  if (md->columns) {
    for (uint32_t i = 0; i < md->num_columns; ++i) {
      sr_column_t& c = md->columns[i];
      std::free(c.name);
      // The value is released according to the column's type, so type and num_columns must still
      // be as the library set them when the block is given back.
      vn::sr::free_value(c.type, c.default_value);
      if (c.sd_def) {
        for (uint32_t f = 0; f < c.sd_def->count; ++f) std::free(c.sd_def->fields[f].name);
        std::free(c.sd_def);
      }
    }
    std::free(md->columns);
  }
  std::free(md->name);
  std::free(md);
  return ok();
}

int sr_list_tables_1(sr_tree_t* tree, const char* prefix, char*** names, uint32_t* count) {
  if (!tree) return fail(SR_INVALID_HANDLE, "tree");
  if (!prefix || prefix[0] != '/' || !names || !count) return fail(SR_INVALID_PATH, prefix ? prefix : "prefix");
  std::string p = prefix;
  std::vector<std::string> found;
  bool covered = false;
  {
    std::lock_guard<std::mutex> g(tree->mu);
    for (auto& m : tree->mounts) {
      const std::string& mp = m.first;
      std::string base = mp == "/" ? "/" : mp + "/";
      // The mount can hold a match when one of the prefix and the mount's tables' prefix
      // begins with the other.
      size_t k = std::min(base.size(), p.size());
      // Just the common length is compared. For mount "/SR" the base is "/SR/": prefix "/SR/ZRQ"
      // agrees on 4 characters and "/S" on 2, so both are covered, while "/SQ" is not. The full
      // test is made on each name below.
      if (base.compare(0, k, p, 0, k) != 0) continue;
      covered = true;
      DIR* d = ::opendir(m.second.c_str());
      if (!d) continue;
      while (dirent* e = ::readdir(d)) {
        // Skips ".", ".." and the library's temporaries; table names cannot begin with a dot, so
        // no table is lost.
        if (e->d_name[0] == '.') continue;
        std::string rel = e->d_name;
        std::replace(rel.begin(), rel.end(), ',', '/');
        std::string full = base + rel;
        if (full.compare(0, p.size(), p) == 0) found.push_back(full);
      }
      ::closedir(d);
    }
  }
  // No mount that could hold the prefix is an error, while a covered prefix without tables
  // succeeds with a null list and a count of 0.
  if (!covered) return fail(SR_INVALID_PATH, p);
  std::sort(found.begin(), found.end());
  *names = nullptr;
  *count = 0;
  if (found.empty()) return ok();
  char** arr = static_cast<char**>(std::calloc(found.size(), sizeof(char*)));
  if (!arr) return fail(SR_NO_MEMORY, "table list");
  for (size_t i = 0; i < found.size(); ++i) {
    arr[i] = dup_str(found[i]);
    if (!arr[i]) {
      // i is the number of strings already made, so exactly those are released together with the
      // array.
      sr_free_table_list_1(arr, static_cast<uint32_t>(i));
      return fail(SR_NO_MEMORY, "table list");
    }
  }
  *names = arr;
  *count = static_cast<uint32_t>(found.size());
  return ok();
}

int sr_free_table_list_1(char** names, uint32_t count) {
  if (names) {
    for (uint32_t i = 0; i < count; ++i) std::free(names[i]);
    std::free(names);
  }
  return ok();
}

int sr_select_1(sr_table_t* table, const char* const* columns, uint32_t column_count, sr_table_t** result,
                const char* selection) {
  if (!result) return fail(SR_INVALID_ARGUMENT, "result");
  if (column_count && !columns) return fail(SR_INVALID_ARGUMENT, "column list");
  return with_table(table, false, [&]() -> int {
    const Image& img = table->img;
    // Column indexes in the order asked for, which becomes the column order of the result. A
    // column named twice appears twice.
    std::vector<int> pick;
    if (column_count == 0) {
      for (size_t i = 0; i < img.cols.size(); ++i) pick.push_back(static_cast<int>(i));
    }
    for (uint32_t i = 0; i < column_count; ++i) {
      int c = img.col_index(columns[i]);
      if (c < 0) return fail(SR_COLUMN_NOT_FOUND, columns[i] ? columns[i] : "(null)");
      pick.push_back(c);
    }
    Selection sel;
    if (int rc = compile_selection(img, selection, sel)) return rc;
    std::vector<const Row*> rows;
    if (int rc = match_rows(img, sel, rows)) return rc;
    // The result is built as a table without a file, from deep copies, so it outlives later
    // changes to the source and the closing of it. The flag makes with_table refuse writes and
    // skip the file lock. Until release() the unique_ptr discards it on any failure.
    auto r = std::make_unique<sr_table>();
    r->result = true;
    r->mode = SR_READ;
    r->name = table->name;
    r->loaded = true;
    r->img.tcc = img.tcc;
    r->img.order = img.order;
    for (int c : pick) {
      ColumnDef d;
      d.name = img.cols[c].name;
      d.type = img.cols[c].type;
      d.qualifier = img.cols[c].qualifier;
      d.properties = img.cols[c].properties;
      d.has_sd = img.cols[c].has_sd;
      d.sd = img.cols[c].sd;
      if (!vn::sr::copy_value(d.type, img.cols[c].def, d.def)) return fail(SR_NO_MEMORY, "select");
      r->img.cols.push_back(std::move(d));
    }
    for (const Row* src : rows) {
      Row row;
      for (int c : pick) {
        vn_value_t v;
        if (!vn::sr::copy_value(img.cols[c].type, src->v[c], v)) {
          // The values copied so far are handed to the result's image, as those of complete rows
          // are, because Row's values are plain pointers that this function does not release
          // itself.
          r->img.append(std::move(row), false);
          return fail(SR_NO_MEMORY, "select");
        }
        row.v.push_back(v);
      }
      r->img.append(std::move(row), false);
    }
    r->img.set_columns_derived();
    // Many results are read by row index alone, so the key index is left until a key look-up asks
    // for it through index_keys_if_due.
    r->img.index_keys_later();
    *result = r.release();
    return ok();
  });
}

int sr_i_select_column(sr_table_t* table, const char* column, const char* selection, sr_value_fn_t fn, void* arg) {
  if (!fn) return fail(SR_INVALID_ARGUMENT, "callback");
  return with_table(table, false, [&]() -> int {
    const Image& img = table->img;
    int c = img.col_index(column);
    if (c < 0) return fail(SR_COLUMN_NOT_FOUND, column ? column : "(null)");
    Selection sel;
    if (int rc = compile_selection(img, selection, sel)) return rc;
    if (!sel.expr) {  // every row: no list of them first
      // The walk has no way to end early, so after fn asks to stop it runs on over the remaining
      // rows without calling fn again.
      bool stop = false;
      // An enumeration reads one value of every row: it is fetched some rows ahead.
      img.each_row_ahead([&](const Row& r) { __builtin_prefetch(r.v.data() + c); },
          [&](const Row& r) {
            if (!stop) stop = fn(arg, &r.v[c]) != 0;
          });
      return ok();
    }
    std::vector<const Row*> rows;
    if (int rc = match_rows(img, sel, rows)) return rc;
    for (const Row* r : rows)
      if (fn(arg, &r->v[c]) != 0) break;
    return ok();
  });
}

int sr_get_field_by_index_1(sr_table_t* table, uint32_t row, const char* column, vn_value_t* value) {
  if (!value) return fail(SR_INVALID_ARGUMENT, "value");
  return with_table(table, false, [&]() -> int {
    Image& img = table->img;
    int c = img.col_index(column);
    if (c < 0) return fail(SR_COLUMN_NOT_FOUND, column ? column : "(null)");
    // Row indexes count from 0 in table order and may shift between calls when other writers add
    // or delete rows. A selection result gives indexes that stay put.
    if (row >= img.row_count()) return fail(SR_INVALID_ROW_INDEX, std::to_string(row));
    if (!vn::sr::copy_value(img.cols[c].type, img.row(row).v[c], *value)) return fail(SR_NO_MEMORY, "value");
    return ok();
  });
}

int sr_get_field_by_key_1(sr_table_t* table, vn_value_t key, int, const char* column, vn_value_t* value) {
  if (!value) return fail(SR_INVALID_ARGUMENT, "value");
  return with_table(table, false, [&]() -> int {
    const Image& img = table->img;
    int c = img.col_index(column);
    if (c < 0) return fail(SR_COLUMN_NOT_FOUND, column ? column : "(null)");
    Row* found = nullptr;
    if (int rc = find_by_key(img, key, found)) return key_fail(table, rc);
    if (!vn::sr::copy_value(img.cols[c].type, found->v[c], *value)) return fail(SR_NO_MEMORY, "value");
    return ok();
  });
}

}  // extern "C"

namespace {
// Where the i-th of a call's column names was found last: the same names mostly come in the
// same order call after call (a listing reads the same columns of every row).
thread_local int tl_col_hint[8] = {-1, -1, -1, -1, -1, -1, -1, -1};

int hinted_col(const Image& img, const char* name, uint32_t i) {
  // The first eight columns of a call have a remembered position. The memory is per thread and
  // shared by all tables, so a value may stem from another table; it is passed to col_index as a
  // hint along with the name. A name not found leaves the hint as it was.
  if (i >= 8) return img.col_index(name);
  int c = img.col_index(name, tl_col_hint[i]);
  if (c >= 0) tl_col_hint[i] = c;
  return c;
}

// Copies the named columns of row r into values; on failure none stays allocated.
int copy_columns(const Image& img, const Row& r, const char* const* columns, uint32_t count, vn_value_t* values) {
  for (uint32_t i = 0; i < count; ++i) {
    int c = hinted_col(img, columns[i], i);
    bool copied = c >= 0 && vn::sr::copy_value(img.cols[c].type, r.v[c], values[i]);
    if (!copied) {
      // The columns before i were all found and copied, so looking their names up again succeeds
      // and gives the type needed to release each value.
      for (uint32_t k = 0; k < i; ++k) vn::sr::free_value(img.cols[img.col_index(columns[k])].type, values[k]);
      if (c < 0) return fail(SR_COLUMN_NOT_FOUND, columns[i] ? columns[i] : "(null)");
      return fail(SR_NO_MEMORY, "value");
    }
  }
  return ok();
}

template <typename F>
int read_fields(sr_table* t, int flags, F&& fn) {
  return (flags & SR_GET_AS_SEEN) ? with_table_as_seen(t, fn) : with_table(t, false, fn);
}
}  // namespace

extern "C" {

int sr_get_fields_by_index_1(sr_table_t* table, uint32_t row, int flags, const char* const* columns, uint32_t count,
                             vn_value_t* values) {
  if (count && (!columns || !values)) return fail(SR_INVALID_ARGUMENT, "column list");
  return read_fields(table, flags, [&]() -> int {
    Image& img = table->img;
    if (row >= img.row_count()) return fail(SR_INVALID_ROW_INDEX, std::to_string(row));
    return copy_columns(img, img.row(row), columns, count, values);
  });
}

int sr_get_fields_by_key_1(sr_table_t* table, vn_value_t key, int flags, const char* const* columns, uint32_t count,
                           vn_value_t* values) {
  if (count && (!columns || !values)) return fail(SR_INVALID_ARGUMENT, "column list");
  return read_fields(table, flags, [&]() -> int {
    const Image& img = table->img;
    Row* found = nullptr;
    if (int rc = find_by_key(img, key, found)) return key_fail(table, rc);
    return copy_columns(img, *found, columns, count, values);
  });
}

int sr_i_get_fields_in_place(sr_table_t* table, vn_value_t key, int flags, const char* const* columns,
                             uint32_t count, sr_values_fn_t fn, void* arg) {
  if (count && !columns) return fail(SR_INVALID_ARGUMENT, "column list");
  if (!fn) return fail(SR_INVALID_ARGUMENT, "callback");
  return read_fields(table, flags, [&]() -> int {
    const Image& img = table->img;
    Row* found = nullptr;
    if (int rc = find_by_key(img, key, found)) return key_fail(table, rc);
    // The values side by side, as a copy would hand them, but pointing into the row.
    vn::SmallBuf<vn_value_t, 16> vals(count);
    for (uint32_t i = 0; i < count; ++i) {
      int c = hinted_col(img, columns[i], i);
      if (c < 0) return fail(SR_COLUMN_NOT_FOUND, columns[i] ? columns[i] : "(null)");
      // Copies the value slot alone; strings and arrays still belong to the row. That is why fn
      // has to run inside this lambda, while the mutex keeps the image from changing.
      vals[i] = found->v[c];
    }
    fn(arg, vals.data());
    return ok();
  });
}

int sr_i_get_rows_in_place(sr_table_t* table, const vn_value_t* keys, uint32_t nkeys, int flags,
                           const char* const* columns, uint32_t count, sr_rows_fn_t fn, void* arg) {
  if (count && !columns) return fail(SR_INVALID_ARGUMENT, "column list");
  if (nkeys && !keys) return fail(SR_INVALID_ARGUMENT, "key list");
  if (!fn) return fail(SR_INVALID_ARGUMENT, "callback");
  return read_fields(table, flags, [&]() -> int {
    const Image& img = table->img;
    // The columns are found once for all the rows.
    vn::SmallBuf<int, 16> idx(count);
    vn::SmallBuf<vn_value_t, 16> vals(count);
    for (uint32_t i = 0; i < count; ++i) {
      idx[i] = hinted_col(img, columns[i], i);
      if (idx[i] < 0) return fail(SR_COLUMN_NOT_FOUND, columns[i] ? columns[i] : "(null)");
    }
    if (img.pk < 0) return key_fail(table, SR_NO_PRIMARY_KEY);
    // The rows of a run of keys are looked up together, their index slots fetched before any
    // is probed and each row fetched once found, before the first row is handed over: the
    // rows of a listing lie all over the heap. fn may not change the table, so the rows found
    // stay as they are.
    constexpr uint32_t kRun = 32;
    Row* rows[kRun];
    uint64_t hashes[kRun];
    img.index_keys_if_due();
    const int32_t key_type = img.cols[img.pk].type;
    // With 70 keys the runs are 32, 32 and 6. Within a run, hashing, probing and handing over are
    // separate passes, so that each prefetch has time to take effect before its data is needed.
    for (uint32_t at = 0; at < nkeys; at += kRun) {
      const uint32_t n = std::min(kRun, nkeys - at);
      for (uint32_t j = 0; j < n; ++j) {
        hashes[j] = vn::sr::KeyIndex::hash(vn::sr::key_view(key_type, keys[at + j]));
        img.by_key.prefetch(hashes[j]);
      }
      for (uint32_t j = 0; j < n; ++j) {
        rows[j] = nullptr;
        if (find_by_key(img, keys[at + j], rows[j], hashes[j]) == 0) __builtin_prefetch(rows[j]);
      }
      for (uint32_t j = 0; j < n; ++j) {
        const Row* found = rows[j];
        if (!found) continue;  // the caller asks that one alone
        for (uint32_t i = 0; i < count; ++i) vals[i] = found->v[idx[i]];
        // at + j is the key's position in the whole list, not in the run. The same vals array is
        // filled again for every row, so fn must not keep the pointer.
        if (fn(arg, at + j, vals.data()) != 0) return ok();
      }
    }
    return ok();
  });
}

int sr_set_fields_by_key_1(sr_table_t* table, vn_value_t key, const char* const* columns,
                           const vn_value_t* const* values, uint32_t count) {
  if (count && (!columns || !values)) return fail(SR_INVALID_ARGUMENT, "column list");
  return with_table(table, true, [&]() -> int {
    Image& img = table->img;
    // All columns and values are checked before anything is encoded, so a bad entry late in the
    // list changes nothing. If a column is named twice, the later value wins.
    std::vector<int> idx(count);
    for (uint32_t i = 0; i < count; ++i) {
      idx[i] = img.col_index(columns[i]);
      if (idx[i] < 0) return fail(SR_COLUMN_NOT_FOUND, columns[i] ? columns[i] : "(null)");
      if (!values[i]) return fail(SR_INVALID_ARGUMENT, std::string("value of ") + columns[i]);
    }
    Row* r = nullptr;
    if (int rc = find_by_key(img, key, r)) return key_fail(table, rc);
    std::vector<vn_value_t> vals = r->v;  // borrowed, then the given ones
    for (uint32_t i = 0; i < count; ++i) vals[idx[i]] = *values[i];
    if (img.pk >= 0 && img.pk_checked) {
      // The key itself may be among the changed columns. Finding the same row again is fine, since
      // that is an update keeping its key; finding a different one means that the new key is
      // taken.
      Row* other = nullptr;
      if (find_by_key(img, vals[img.pk], other) == 0 && other != r) return fail(SR_DUPLICATE_KEY, table->name);
    }
    Writer w(img.order);
    // The record names the old row's offset as the one it replaces. encode_row must finish before
    // the commit, because vals still points into the old row's values and commit_records changes
    // the image; r must not be used after it.
    vn::sr::encode_row(img.cols, vals.data(), r->off, w);
    int rc = commit_records(table, w);
    return rc ? rc : ok();
  });
}

int sr_set_field_by_key_1(sr_table_t* table, vn_value_t key, const char* column, const vn_value_t* value) {
  const char* cols[1] = {column};
  const vn_value_t* vals[1] = {value};
  return sr_set_fields_by_key_1(table, key, cols, vals, 1);
}

int sr_add_row_1(sr_table_t* table, const char* const* columns, const vn_value_t* const* values, uint32_t count) {
  if (count && (!columns || !values)) return fail(SR_INVALID_ARGUMENT, "column list");
  return with_table(table, true, [&]() -> int {
    Image& img = table->img;
    std::vector<vn_value_t> vals(img.cols.size());
    std::vector<bool> given(img.cols.size(), false);
    // Defaults are borrowed from the column definitions without a copy; they are encoded into the
    // record and not released here.
    for (size_t c = 0; c < img.cols.size(); ++c) vals[c] = img.cols[c].def;
    for (uint32_t i = 0; i < count; ++i) {
      int c = img.col_index(columns[i]);
      if (c < 0) return fail(SR_COLUMN_NOT_FOUND, columns[i] ? columns[i] : "(null)");
      if (given[c]) return fail(SR_INVALID_COLUMN, std::string("column ") + columns[i] + " given twice");
      if (!values[i]) return fail(SR_INVALID_ARGUMENT, std::string("value of ") + columns[i]);
      given[c] = true;
      vals[c] = *values[i];
    }
    // The key must be given explicitly: the key column's default is not accepted in its place,
    // even if it would be unique.
    if (img.pk >= 0 && !given[img.pk]) return fail(SR_NO_PRIMARY_KEY, "no value for " + img.cols[img.pk].name);
    if (img.pk >= 0 && img.pk_checked) {
      Row* other = nullptr;
      if (find_by_key(img, vals[img.pk], other) == 0) return fail(SR_DUPLICATE_KEY, table->name);
    }
    Writer w(img.order);
    // The 0 stands where sr_set_fields_by_key_1 passes the offset of the row being replaced; a new
    // row replaces none.
    vn::sr::encode_row(img.cols, vals.data(), 0, w);
    int rc = commit_records(table, w);
    return rc ? rc : ok();
  });
}

int sr_delete_rows_1(sr_table_t* table, const char* selection) {
  return with_table(table, true, [&]() -> int {
    Image& img = table->img;
    Selection sel;
    if (int rc = compile_selection(img, selection, sel)) return rc;
    std::vector<const Row*> rows;
    if (int rc = match_rows(img, sel, rows)) return rc;
    if (rows.empty()) return fail(SR_NO_ROWS_FOUND, table->name);
    // Rows are named by file offset. The offsets are gathered before the commit, which changes the
    // image the row pointers lead into. All of them go into one delete record, so the rows vanish
    // together or not at all.
    std::vector<uint32_t> offs;
    offs.reserve(rows.size());
    for (const Row* r : rows) offs.push_back(r->off);
    Writer w(img.order);
    vn::sr::encode_delete(offs, w);
    int rc = commit_records(table, w);
    return rc ? rc : ok();
  });
}

}  // extern "C"
