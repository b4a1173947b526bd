// Start-up loading of the class identifiers and of the ".cdef" files of the three definition
// directories, and reload of one class. Files are mapped read-only only while they load;
// every check runs before a section handler sees a byte.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cdef_internal.h"
#include "vn/root.h"

using namespace vn::cdef;
using vn::host_order;
using vn::load_u32;

namespace vn::cdef {
namespace {

// Class-ID cache: sorted by name after loading, then only searched.
struct ClassIdEntry {
  kvq_resource_class_id_t id;
  // An offset, not a pointer, because g_names may move its storage as it grows.
  uint32_t name_off;
};
std::vector<ClassIdEntry> g_ids;
std::vector<char> g_names;

// The result points into g_names and is valid only until the next name is added or the cache is
// cleared.
const char* id_name(const ClassIdEntry& e) { return g_names.data() + e.name_off; }

void add_id(const char* name, size_t len, kvq_resource_class_id_t id) {
  if (g_ids.capacity() == 0) g_ids.reserve(128);
  if (g_ids.size() == g_ids.capacity()) g_ids.reserve(g_ids.size() + 32);
  if (g_names.capacity() == 0) g_names.reserve(3072);
  // The offset must be taken before the name is appended, while the size of g_names is still the
  // start of the new name.
  g_ids.push_back({id, static_cast<uint32_t>(g_names.size())});
  g_names.insert(g_names.end(), name, name + len);
  // The name is passed with a length and no terminator; strcmp in the sort and the lookup needs
  // this NUL.
  g_names.push_back('\0');
}

void sort_ids() {
  // A stable sort keeps entries of equal name in the order they were added, which is what lets
  // cache_lookup return the earliest one.
  std::stable_sort(g_ids.begin(), g_ids.end(), [](const ClassIdEntry& a, const ClassIdEntry& b) {
    return strcmp(id_name(a), id_name(b)) < 0;
  });
}

void dump_ids() {
  if (!trace_on(2)) return;
  trace(2, "Class ID cache:\n");
  for (const auto& e : g_ids) trace(2, "    %s %d\n", id_name(e), e.id);
}

// Maps a class-identifier file; false when it cannot be opened (errno kept), sized or mapped.
bool read_ids_file(const std::string& path, bool required) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing optional file counts as success and is not logged; other open failures are logged
    // in both cases.
    if (!required && errno == ENOENT) return true;
    log_syscall("open", errno, __FILE__, __LINE__);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    close(fd);
    log_syscall("fstat", e, __FILE__, __LINE__);
    return false;
  }
  trace(1, "cfgdata: Opened class IDs file %s\n", path.c_str());
  // mmap refuses a zero length, so an empty file is treated as one without entries.
  if (st.st_size == 0) {
    close(fd);
    return true;
  }
  void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    int e = errno;
    close(fd);
    log_syscall("mmap", e, __FILE__, __LINE__);
    return false;
  }
  // The parser copies each name into g_names, so the mapping can be dropped right after it.
  cache_class_ids_text(static_cast<const char*>(p), static_cast<size_t>(st.st_size));
  munmap(p, static_cast<size_t>(st.st_size));
  close(fd);
  return true;
}

[[noreturn]] void exit_broker(int code) {
  // The hook is optional and might return; _exit then keeps the promise of noreturn.
  if (svc().exit) svc().exit(code);
  _exit(code);
}

struct Dir {
  const char* path;
  int flag;
};
// load_cdefs visits the directories in this order and passes each flag on as the load flags of its
// files.
constexpr Dir kDirs[] = {
    {"/usr/sbin/vorn/cfg/rmdefs", CDEF_DIR_INSTALLED},
    {"/var/vn/IW/cfg/rmdefs", CDEF_DIR_LOCAL},
    {"/var/vn/IW/cfg/rmdefs.rem", CDEF_DIR_FETCHED},
};

// Called only with the types in the step table of load_cdef_image, so the default stands for
// CDB_DSECT_CMMAP.
const char* section_name(uint32_t t) {
  switch (t) {
    case CDB_DSECT_RSRC_MGR: return "DSECT_RSRC_MGR";
    case CDB_DSECT_VAR_CLASS: return "DSECT_VAR_CLASS";
    case CDB_DSECT_CLASS: return "DSECT_CLASS";
    default: return "DSECT_CMMAP";
  }
}

// Undoes a class block that a later handler of the same file refused.
void drop_new_class(kvq_resource_class_id_t id, int load_flags) {
  if (id >= num_rsrc_class_ctrl_ptrs || !rsrc_class_ctrl_ptrs[id]) return;
  rsrc_class_ctrl* cc = rsrc_class_ctrl_ptrs[id];
  // The slot is emptied before the block is freed, so the table does not keep a dangling pointer.
  // The properties are read for the global count while the block still exists.
  rsrc_class_ctrl_ptrs[id] = nullptr;
  if (cc->rc.rc_props & MtypGlobal) CDB_number_global_classes--;
  // A reload replaces a class that is already counted, so taking it back leaves the class count as
  // it was.
  if (!(load_flags & CDEF_RELOAD)) CDB_number_classes--;
  free_class_ctrl(cc);
}

}  // namespace

// Both vectors go together, since the entries hold offsets into the names.
void clear_class_id_cache() {
  g_ids.clear();
  g_names.clear();
}

}  // namespace vn::cdef

void cache_class_ids_text(const char* text, size_t len) {
  size_t pos = 0;
  while (pos < len) {
    // The text may be a file mapping with no terminating NUL, so the search is bounded by the
    // remaining length.
    const char* nl = static_cast<const char*>(memchr(text + pos, '\n', len - pos));
    if (!nl) break;  // text after the last newline is ignored
    size_t end = static_cast<size_t>(nl - text);
    const char* line = text + pos;
    size_t n = end - pos;
    pos = end + 1;
    // Skips empty, indented and '#' lines. The limit of 80 also guarantees that the id text and
    // its NUL fit into num below.
    if (n == 0 || n > 80 || line[0] == ' ' || line[0] == '\t' || line[0] == '#') continue;
    size_t k = 0;
    while (k < n && line[k] != ' ' && line[k] != '\t') k++;
    size_t name_len = k;
    while (k < n && (line[k] == ' ' || line[k] == '\t')) k++;
    if (k == n || !(line[k] >= '0' && line[k] <= '9')) continue;  // no id
    char num[81];
    memcpy(num, line + k, n - k);
    num[n - k] = '\0';
    // Base 0 accepts the C notations: "16" and "0x10" both give 16, while "010" gives 8. Parsing
    // stops at the first character that does not belong to the number, so text after the id is
    // ignored.
    unsigned long v = strtoul(num, nullptr, 0);
    add_id(line, name_len, static_cast<kvq_resource_class_id_t>(v & 0xFFFF));
  }
}

// A null name loads both identifier files; otherwise the one pair given is added. The cache is
// sorted again either way, because lookups are binary searches.
void cache_class_ids(const char* name, kvq_resource_class_id_t id) {
  if (name) {
    add_id(name, strlen(name), id);
  } else {
    // The installed file is read first so that its entries win over equal names in the second.
    // Failing to read it ends the process, whereas the result of the second is ignored.
    if (!read_ids_file(vn::root_path("/usr/sbin/vorn/cfg/vn_class_ids"), true)) exit_broker(1);
    read_ids_file(vn::root_path("/var/vn/cfg/vn_class_ids"), false);
  }
  sort_ids();
  dump_ids();
}

namespace vn::cdef {
// Class-ID cache lookup for cdbi_get_class_id; the first entry of a name wins, which is the
// installed file's when both files list it.
kvq_resource_class_id_t cache_lookup(const char* name) {
  auto it = std::lower_bound(g_ids.begin(), g_ids.end(), name,
                             [](const ClassIdEntry& e, const char* n) { return strcmp(id_name(e), n) < 0; });
  if (it == g_ids.end() || strcmp(id_name(*it), name) != 0) return KVQ_NO_CLASS_ID;
  return it->id;
}
}  // namespace vn::cdef

// With use_cache the names from the identifier files are searched, which works before any class is
// loaded. Without it only loaded classes are found, through the list sorted by name. A null or
// unknown name gives KVQ_NO_CLASS_ID.
kvq_resource_class_id_t cdbi_get_class_id(const char* name, int use_cache) {
  if (!name) return KVQ_NO_CLASS_ID;
  if (use_cache) return cache_lookup(name);
  if (!sorted_rsrc_class_ctrl_ptrs) return KVQ_NO_CLASS_ID;
  size_t lo = 0, hi = CDB_number_classes;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    rsrc_class_ctrl* cc = sorted_rsrc_class_ctrl_ptrs[mid];
    if (!cc) {  // the list is shorter than the count while a reload is in progress
      // Discarding the upper half is right only because the null slots lie at the tail of the
      // list.
      hi = mid;
      continue;
    }
    int c = strcmp(cc->rc.u_rc_name, name);
    if (c == 0) return cc->rc.rc_class_id;
    if (c < 0) lo = mid + 1; else hi = mid;
  }
  return KVQ_NO_CLASS_ID;
}

// On success ctx owns the descriptor and the mapping until unmap_cdef; on failure nothing stays
// open and ctx is unchanged. An empty file fails here, in mmap.
int map_cdef(const char* path, cdef_load_ctx* ctx) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log_syscall("open", errno, __FILE__, __LINE__);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    log_syscall("fstat", e, __FILE__, __LINE__);
    return -1;
  }
  void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    int e = errno;
    close(fd);
    log_syscall("mmap", e, __FILE__, __LINE__);
    return -1;
  }
  ctx->fd = fd;
  ctx->size = static_cast<size_t>(st.st_size);
  ctx->addr = static_cast<const uint8_t*>(p);
  return 0;
}

void unmap_cdef(cdef_load_ctx* ctx) {
  if (ctx->addr) munmap(const_cast<uint8_t*>(ctx->addr), ctx->size);
  if (ctx->fd >= 0) close(ctx->fd);
  // The fields return to their unmapped state, so a second call does nothing.
  ctx->addr = nullptr;
  ctx->fd = -1;
  ctx->size = 0;
}

// Works on an image in memory that the caller keeps alive for the whole call. The header and all
// anchors are checked first, then the handlers run in a fixed order. Returns 0, -1 for a failed
// check, or the result of the handler that stopped the load. Words are read in host order; nothing
// is converted here.
int load_cdef_image(const uint8_t* data, size_t size, const char* path,
                    kvq_resource_class_id_t class_id, int load_flags) {
  cdef_load_ctx ctx;
  ctx.load_flags = load_flags;
  ctx.class_id = class_id;
  ctx.size = size;
  ctx.addr = data;
  ctx.path = path;
  trace(1, "cfgdata: Mapped .cdef %s, iflag = 0x%08x\n", path, static_cast<unsigned>(load_flags));

  uint32_t len = size >= 4 ? load_u32(data, host_order()) : 0;
  // The length word leaves out its own 4 bytes, so an 80-byte file must say 76. The sum is done in
  // 64 bits, because 0xFFFFFFFF + 4 would wrap to 3 in 32.
  if (size < kHeaderSize || size > kMaxFileSize || static_cast<uint64_t>(len) + 4 != size) {
    log_internal(1, static_cast<long long>(size), path, __FILE__, __LINE__);
    return -1;
  }
  uint32_t fmt = load_u32(data + hdr::format, host_order());
  if (fmt != kFormatWord) {
    log_internal(2, static_cast<long long>(fmt), path, __FILE__, __LINE__);
    return -1;
  }
  uint32_t sum = checksum({data, size}, host_order());
  if (sum != load_u32(data + hdr::checksum, host_order())) {
    log_internal(3, static_cast<long long>(sum), path, __FILE__, __LINE__);
    return -1;
  }
  trace(1, "cfgdata: Checksum OK for .cdef %s\n", path);
  ctx.checksum = sum;

  // Every anchor must describe a section inside the file before any handler runs.
  uint32_t count = load_u32(data + hdr::dsect_count, host_order());
  // Dividing the room left avoids the overflow that multiplying an arbitrary count could cause. A
  // 112-byte file has room for (112 - 80) / 16 = 2 anchors.
  if (count > (size - kHeaderSize) / kAnchorSize) {
    log_internal(4, static_cast<long long>(count), path, __FILE__, __LINE__);
    return -1;
  }
  struct Sect {
    uint32_t type;
    uint32_t off;
    uint32_t len;
  };
  std::vector<Sect> sects(count);
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t* a = data + kHeaderSize + kAnchorSize * i;
    Sect s{load_u32(a + anc::type, host_order()), load_u32(a + anc::offset, host_order()),
           load_u32(a + anc::length, host_order())};
    // Only these types have a handler below, so the ranges of other sections are neither checked
    // nor used.
    bool visited = s.type >= CDB_DSECT_RSRC_MGR && s.type <= CDB_DSECT_CMMAP;
    // The offset is tested first so that the subtraction cannot wrap. An empty section placed
    // exactly at the end of the file passes.
    if (visited && (s.off > size || size - s.off < s.len)) {
      log_internal(4, static_cast<long long>(s.off), path, __FILE__, __LINE__);
      return -1;
    }
    sects[i] = s;
  }

  // The list describes one file at a time; entries left from the previous file would shift the
  // indexes.
  current_rm_ids.clear();
  using Handler = int (*)(const uint8_t*, size_t, cdef_load_ctx*, uint32_t);
  struct Step {
    uint32_t type;
    Handler fn;
  };
  // This table, not the order of sections in the file, decides the processing order. Map sections
  // are visited twice: once for counting before the classes load, and once for loading after the
  // class and variable-class steps.
  const Step steps[] = {
      {CDB_DSECT_RSRC_MGR, load_rsrc_manager}, {CDB_DSECT_CMMAP, count_class_mgr_map},
      {CDB_DSECT_CLASS, load_rsrc_class},      {CDB_DSECT_VAR_CLASS, load_rsrc_variable_class},
      {CDB_DSECT_CMMAP, load_class_mgr_map},
  };
  bool class_loaded = false;
  int result = 0;
  for (const Step& st : steps) {
    trace(1, "cfgdata: Processing data sections of type %s\n", section_name(st.type));
    for (const Sect& s : sects) {
      if (s.type != st.type) continue;
      result = st.fn(data + s.off, s.len, &ctx, s.type);
      if (result != 0) break;
      // Set only after a class handler succeeds, so a file refused earlier does not cause an undo.
      if (st.fn == load_rsrc_class) class_loaded = true;
    }
    if (result != 0) break;
  }
  // A class that loaded before a later handler failed is removed again, so a failed file does not
  // leave its block in the table.
  if (result != 0 && class_loaded) drop_new_class(class_id, load_flags);
  return result;
}

// The mapping ends with this call, so nothing kept from the file may point into it.
int read_reloc_cdef(const char* path, kvq_resource_class_id_t class_id, int load_flags) {
  cdef_load_ctx ctx;
  if (map_cdef(path, &ctx) != 0) return -1;
  int rc = load_cdef_image(ctx.addr, ctx.size, path, class_id, load_flags);
  unmap_cdef(&ctx);
  return rc;
}

void load_cdefs(int refresh) {
  // A nonzero refresh keeps the identifier cache as it stands.
  if (refresh == 0) cache_class_ids(nullptr, 0);
  int loaded = 0;
  for (const Dir& d : kDirs) {
    std::string dir = vn::root_path(d.path);
    DIR* dp = opendir(dir.c_str());
    if (!dp) {
      int e = errno;
      // Only the installed directory is mandatory. The other two may be missing without a message,
      // and other errors on them are logged before moving on.
      if (d.flag == CDEF_DIR_INSTALLED) {
        log_syscall("opendir", e, __FILE__, __LINE__);
        exit_broker(1);
      }
      if (e != ENOENT) log_dir("opendir", dir.c_str(), e, __FILE__, __LINE__);
      continue;
    }
    // Read the folder first and load in name order, so manager ids do not depend on the
    // file system's listing order.
    std::vector<std::string> names;
    while (struct dirent* de = readdir(dp)) {
      size_t n = strnlen(de->d_name, 1025);
      // Six characters is the shortest useful name: one for the class plus the five of ".cdef".
      if (n > 1024 || n < 6) continue;
      if (strcmp(de->d_name + n - 5, ".cdef") != 0) continue;
      names.emplace_back(de->d_name, n);
    }
    closedir(dp);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      // The file name without its suffix is the class name. A class whose name is not in the
      // identifier cache is skipped.
      std::string cls = name.substr(0, name.size() - 5);
      kvq_resource_class_id_t id = cdbi_get_class_id(cls.c_str(), 1);
      if (id == KVQ_NO_CLASS_ID) continue;
      std::string path = dir + "/" + name;
      // A file that fails does not stop the others; it is just not counted.
      if (read_reloc_cdef(path.c_str(), id, d.flag) == 0) loaded++;
    }
  }
  // A start without a single loaded definition is fatal.
  CDEF_ASSERT(loaded > 0, 0, 0, 0);
  mk_sorted_rsrc_class_list();
  if (svc().kvqd_flags) *svc().kvqd_flags |= KVQD_CDEFS_LOADED;
  mk_rm_cdbs(KVQ_NO_CLASS_ID);
  if (svc().assign_nodes) svc().assign_nodes(KVQ_NO_CLASS_ID);
  if (svc().acl_load) svc().acl_load(1);
}

// Loads or replaces one class. The old block is kept aside until the new one has loaded, so a
// failure puts it back, and a busy class is left alone.
void load_cdef(const char* path, kvq_resource_class_id_t class_id, int load_flags) {
  rsrc_class_ctrl* old = class_id < num_rsrc_class_ctrl_ptrs ? rsrc_class_ctrl_ptrs[class_id] : nullptr;
  if (old && check_class_busy(old)) {
    trace(1, "cfgdata: Cannot load .cdef %s, iflag=%d, class is busy\n", path, load_flags);
    return;
  }
  if (old) {
    // The slot is emptied for the new block while old keeps the only reference here. The reload
    // flag tells drop_new_class to leave the class count unchanged.
    rsrc_class_ctrl_ptrs[class_id] = nullptr;
    load_flags |= CDEF_RELOAD;
  }
  uint32_t globals = CDB_number_global_classes;
  int rc = read_reloc_cdef(path, class_id, load_flags);
  if (rc != 0) {
    // The old block's share of the global count was not yet taken off, so restoring the pointer is
    // enough.
    if (old) rsrc_class_ctrl_ptrs[class_id] = old;
    log_internal(class_id, rc, path, __FILE__, __LINE__);
    return;
  }
  if (old) {
    // The replaced block was counted when it loaded; it must not stay counted as global.
    if (old->rc.rc_props & MtypGlobal) CDB_number_global_classes--;
    copy_and_free_cct(rsrc_class_ctrl_ptrs[class_id], old);
  }
  // The sorted list still reflects the state before the load, so it is rebuilt before the steps
  // that follow.
  mk_sorted_rsrc_class_list();
  if (svc().kvqd_flags) *svc().kvqd_flags |= KVQD_CDEFS_LOADED;
  mk_rm_cdbs(class_id);
  if (svc().assign_nodes) svc().assign_nodes(class_id);
  if (svc().acl_load) {
    // A failure here is only logged; the new class stays loaded.
    int a = svc().acl_load(0);
    if (a != 0) log_internal(class_id, a, path, __FILE__, __LINE__);
  }
  // Runs only on a net gain of global classes. Replacing a global class by a global one goes up by
  // one and down by one, so nothing happens; a class that becomes global triggers it.
  if (CDB_number_global_classes > globals && svc().update_pnc) svc().update_pnc();
}

// Afterwards name lookups in the cache find nothing until cache_class_ids fills it again.
void cdef_reset_all() {
  free_all_tables();
  clear_class_id_cache();
}
