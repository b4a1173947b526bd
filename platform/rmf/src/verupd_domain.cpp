// The domain version-update object: change streams, versions, staging, commit and journal.
//
// Staging keeps a stream's records in memory (the registry commits each call it is given):
// rows applied and not committed are not in the tables, so readers never see them. A file
// replace is staged as "<path>.vu-new". The commit writes the stream to the journal first,
// then each touched table, the files, the versions last, and empties the journal; a commit cut
// short is finished from the journal at the next construction (records are idempotent there:
// an add of a present row sets it, a change or delete of a missing one is skipped).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "verupd_unit.h"
#include "vn/cu_rsrc.h"
#include "vn/files.h"
#include "vn/rmf_core.h"
#include "vn/rmf_errors.h"
#include "vn/rmf_tables.h"
#include "vn/rmf_verupd.h"
#include "vn/root.h"
#include "vn/tr.h"

namespace vorn_rmf::core {

namespace {

// A scope guard over the reentrant lock: one unlock in the destructor ends either mode.
// commitUpdates holds it exclusively while it calls applyUpdates, which takes it again, so the
// lock has to stay reentrant.
struct Hold {
  RMReentrantRwLock& l;
  explicit Hold(RMReentrantRwLock& x, bool shared = false) : l(x) {
    if (shared)
      l.lockShared();
    else
      l.lockExclusive();
  }
  ~Hold() { l.unlock(); }
};

// The text in why reaches the error object only for RM_EINTERNAL; for other ids it goes to the
// trace alone. The exception is built from e before e is released.
[[noreturn]] void throw_common(uint32_t id, const char* fn, const std::string& why) {
  cu_error_t* e = nullptr;
  if (id == RM_EINTERNAL)
    RMPkgCommonError(id, fn, &e, why.c_str(), 0);
  else
    RMPkgCommonError(id, fn, &e);
  tr_record_printf_1("_RMF", "%s: %s", fn, why.c_str());
  vorn_base::CErrorException x(fn, __LINE__, __FILE__, e);
  cu_rel_error_1(e);
  throw x;
}
[[noreturn]] void bad_stream(const std::string& why) { throw_common(RM_EINTERNAL, "RMVerUpd", "bad change stream: " + why); }

// The "ZRQ." prefix is optional: "ZRQ.Disk" and "Disk" with "Class" both give "/ZRQ/Disk/Class".
std::string class_table(const char* className, const char* what) {
  std::string x = className ? className : "";
  if (x.rfind("ZRQ.", 0) == 0) x = x.substr(4);
  return "/ZRQ/" + x + "/" + what;
}

// The cluster id as four words: a domain identifier (22 base-62 digits) as it encodes them, 32
// hex digits or four dotted hex words as written; any other id (the local "IW") by a fixed
// digest of its text, the same on every node.
void cluster_words(const std::string& id, uint32_t w[4]) {
  if (cu_rsrc_id_from_string_1(id.c_str(), w) == 0) return;
  // At most eight hex digits, so the value fits 32 bits. The character check comes first because
  // strtoul alone would also take signs, blanks and a "0x".
  auto hex = [](const std::string& s, uint32_t& out) {
    if (s.empty() || s.size() > 8 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    out = uint32_t(std::strtoul(s.c_str(), nullptr, 16));
    return true;
  };
  if (id.size() == 32) {
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) ok = hex(id.substr(size_t(i) * 8, 8), w[i]);
    if (ok) return;
  }
  size_t a = 0;
  int i = 0;
  for (; i < 4; ++i) {
    size_t b = id.find('.', a);
    if (!hex(id.substr(a, b == std::string::npos ? std::string::npos : b - a), w[i])) break;
    if (b == std::string::npos) {
      ++i;
      break;
    }
    a = b + 1;
  }
  // The dot count turns away five words: "1.2.3.4.5" also gets here with i at 4 and no dot after
  // a, but it has four dots.
  if (i == 4 && id.find('.', a) == std::string::npos && std::count(id.begin(), id.end(), '.') == 3) return;
  // All four words are overwritten, whatever a failed parse above left in them. Streams carry
  // these words and check_stream compares them, so every node must use the same seeds.
  std::span<const uint8_t> t(reinterpret_cast<const uint8_t*>(id.data()), id.size());
  for (uint32_t k = 0; k < 4; ++k) w[k] = vu::crc32(t, 0x9E3779B9u * (k + 1));
}

// Replaces one placeholder per round until none is left: "/etc/%1$s/x" with "IW" becomes
// "/etc/IW/x".
std::string expand(const std::string& pattern, const std::string& id) {
  std::string out = pattern;
  for (size_t at; (at = out.find("%1$s")) != std::string::npos;) out.replace(at, 4, id);
  return out;
}

// One row per object, keyed by ObjectId. The row with ObjectId 0 holds the committed version of
// the whole domain, which is why no object may have id 0.
const vorn_rmf::RMPersAttrDefs kVersionCols[] = {
    {"ObjectId", VN_UINT32, nullptr, nullptr, 0, 0, {}},
    {"ObjectType", VN_UINT32, nullptr, nullptr, 0, 0, {}},
    {"Version", VN_UINT64, nullptr, nullptr, 0, 0, {}},
};
// A single row is used here, the one with Variety 1.
const vorn_rmf::RMPersAttrDefs kInfoCols[] = {
    {"Variety", VN_UINT32, nullptr, nullptr, 0, 0, {}},
    {"ActiveVersion", VN_UINT32, nullptr, nullptr, 0, 0, {}},
};

// The journal is one file written in place and emptied after the commit: its folder entry is
// made durable once, and an empty journal is none. An emptying lost in a crash leaves the last
// committed stream, whose records committed again change nothing. 0 or errno.
int write_journal(const std::string& path, const std::vector<uint8_t>& b) {
  // Looked up before the open, since O_CREAT would make the answer always yes.
  const bool made = access(path.c_str(), F_OK) != 0;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int e = vn::pwrite_all(fd, b.data(), b.size(), 0);
  // The new bytes overwrite the old ones from offset 0, so a longer earlier journal would leave
  // its tail behind without this cut. The sync follows both steps to cover the new size as well.
  if (e == 0 && ftruncate(fd, off_t(b.size())) != 0) e = errno;
  if (e == 0 && fdatasync(fd) != 0) e = errno;
  close(fd);
  if (e == 0 && made) {
    int dfd = open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      if (fsync(dfd) != 0) e = errno;
      close(dfd);
    }
  }
  return e;
}
// A failure is only traced: by then the tables hold the stream, and replaying it changes nothing.
// A missing file counts as emptied.
void end_journal(const std::string& path) {
  if (truncate(path.c_str(), 0) != 0 && errno != ENOENT)
    tr_record_printf_1("_RMF", "version update journal %s not emptied: errno %d", path.c_str(), errno);
}

// The copy comes from malloc because it is handed out through a plain pointer; whoever receives it
// releases it with free.
void* malloc_copy(const std::vector<uint8_t>& b) {
  void* p = std::malloc(b.size());
  if (!p) throw vorn_base::CNoMemory();
  std::memcpy(p, b.data(), b.size());
  return p;
}

}  // namespace

// One versioned object. def, cls and res are set for class objects only, the three path strings
// for file objects only. def is borrowed from the constructor's caller and must live as long as
// this object.
struct VuObj {
  uint32_t type = 0, id = 0;
  const RMClassDef* def = nullptr;
  // With id "IW", the pattern "/etc/%1$s.cf" gives fixed "/etc/IW.cf"; path is what vn::root_path
  // makes of fixed and is the one opened and renamed.
  std::string pattern, fixed, path;  // file objects: the pattern, its path (as written, under VN_ROOT)
  std::unique_ptr<RMBaseTable> cls, res;
  uint64_t version = 0;  // under the object's qM_
};

// A stream between apply and commit or abort. The bytes are kept as received because commitUpdates
// compares them with its argument and the journal is written from them.
struct Staged {
  std::vector<uint8_t> bytes;   // the stream without a length word
  vu::Stream s;
  // The order matters: applied counts from the front of this list, an abort walks back over that
  // part, and a commit writes each table's records in this order.
  std::vector<vu::Record> eff;  // the records to write, object resets made adds, changes, deletes
  std::map<uint32_t, uint64_t> versions;
  std::vector<std::string> files;  // "<path>.vu-new" written
  size_t applied = 0;              // *Applied callbacks run
};

// Two locks guard this state. updateLock_ covers staging and commit, qM_ the version numbers that
// readers ask for. Where both are needed updateLock_ is taken first; taking it while holding qM_
// would risk a deadlock.
struct VuState {
  RMVuva* vuva = nullptr;
  std::string clusterId, name, journal;
  RMTree* tree = nullptr;
  uint32_t words[4] = {0, 0, 0, 0};
  // Atomic because setVORNActiveVersion stores it and the stream builders read it without a lock.
  std::atomic<uint32_t> active{0};
  // Filled by the constructor and not resized until the end, so the pointers that find returns
  // stay valid.
  std::vector<VuObj> objs;
  std::unique_ptr<RMBaseTable> versions, info;
  std::unique_ptr<Staged> staged;  // under the update lock
  // Under the update lock: the stream of a commit cut short after its journal was written. Its
  // journal is the one record of it, so no other stream is taken until it is committed again
  // (the same bytes) or finished at the next construction.
  std::vector<uint8_t> unfinished;
  uint64_t applied = 0;            // under qM_: the staged stream's target, 0 none

  // Null for an unknown id. stage and commitStaged use the result unchecked, relying on
  // check_stream having refused streams with unknown ids.
  VuObj* find(uint32_t id) {
    for (VuObj& o : objs)
      if (o.id == id) return &o;
    return nullptr;
  }
  // The control point of a class object's class, when this object is its version update.
  VuDest dest(const VuObj& o, RMVerUpd* self) const {
    // A control point bound to another version update object is left out, so its callbacks are not
    // run from here; the tables are passed on all the same.
    RMRccp* c = vuva && o.def ? vuva->findRccpByName(o.def->pClassName) : nullptr;
    if (c && c->getVerUpd() != self) c = nullptr;
    return VuDest{c, o.cls.get(), o.res.get(), o.def};
  }
};

// When set, commitStaged calls it after each table it has written, with the table's name, so a
// test can act between two tables of one commit.
std::function<void(const char*)> RMVerUpd::testTableCommitted;

// Here, where VuState is complete.
RMVerUpd::RMVerUpd(RMRccp* cls, RMBaseTable* classTable, RMBaseTable* resTable)
    : cls_(cls), classTable_(classTable), resTable_(resTable) {}

namespace {

// The committed handles of a resource table.
VuKeys keys_of(RMBaseTable* t) {
  // A set, so that stage and the commit can ask for single handles without going back to the
  // table.
  std::vector<vn_resource_handle_t> hs;
  t->selectHandles("", hs);
  VuKeys k;
  k.reserve(hs.size());
  for (const vn_resource_handle_t& h : hs) k.insert(vu_key(h));
  return k;
}

// Everything a stream says, checked against this object before anything is staged.
std::string check_stream(VuState& d, const vu::Stream& s) {
  // An empty result means accepted. The words are compared first: a stream of another cluster is
  // refused whatever it holds.
  if (std::memcmp(s.cluster, d.words, sizeof d.words) != 0) return "cluster id";
  for (size_t i = 0; i < s.records.size(); ++i) {
    const vu::Record& r = s.records[i];
    std::string where = "record " + std::to_string(i) + ": ";
    VuObj* o = d.find(r.obj);
    if (!o) return where + "object id";
    // A range test, so it depends on the class record types lying next to each other from kClass
    // to kDel.
    bool classRecord = r.type >= vu::kClass && r.type <= vu::kDel;
    if (classRecord && o->type != RM_VU_CLASS) return where + "not a class object";
    if (r.type == vu::kFile && o->type != RM_VU_FILE) return where + "not a file object";
    // File, reset and version records carry no attributes to check; a known object id is enough
    // for them.
    if (!classRecord) continue;
    const bool cls = r.type == vu::kClass;
    uint32_t n = cls ? o->def->persClassAttrCount : o->def->persResAttrCount;
    const RMPersAttrDefs* a = cls ? o->def->pPersClassAttrs : o->def->pPersResAttrs;
    for (const rm_attribute_value& v : r.values) {
      // An attribute id is an index into the definition's array, so both bounds are checked before
      // the next line indexes with it. With three attributes, ids 0 to 2 pass.
      if (v.rm_attribute_id < 0 || uint32_t(v.rm_attribute_id) >= n) return where + "attribute id";
      if (v.rm_data_type != a[v.rm_attribute_id].dataType) return where + "data type";
    }
  }
  return "";
}

}  // namespace

// Builds a domain object: opens the cluster tree, creates the tables of each object, loads the
// committed versions and finishes a journalled commit. If a step throws, the tables are dropped
// and the tree is closed before the exception goes on.
RMVerUpd::RMVerUpd(const RMVuObject* objs, uint32_t n, RMVuva* vuva, const char* clusterId, const char* name)
    : cls_(nullptr), classTable_(nullptr), resTable_(nullptr), dom_(new VuState) {
  VuState& d = *dom_;
  if (!vuva || (n && !objs)) throw RMOperError("RMVerUpd", __LINE__, __FILE__, "arguments", EINVAL);
  d.vuva = vuva;
  d.clusterId = clusterId && *clusterId ? clusterId : "IW";
  d.name = name && *name ? name : "Domain";
  if (d.name.find('/') != std::string::npos) throw RMOperError("RMVerUpd", __LINE__, __FILE__, "name", EINVAL);
  d.tree = vuva->openClusterTree(d.clusterId.c_str());  // checks the id as a path word
  try {
    cluster_words(d.clusterId, d.words);
    d.tree->mountTree();
    // Declared inside the try block, so the unmount has run before the handler below closes the
    // tree.
    struct Unmount {
      RMTree* t;
      ~Unmount() { t->unmountTree(); }
    } unmount{d.tree};
    for (uint32_t i = 0; i < n; ++i) {
      VuObj o;
      o.type = objs[i].type;
      o.id = objs[i].id;
      // Id 0 is taken by the domain's own version row, and a second object with the same id could
      // not be reached, since find stops at the first.
      if (o.id == 0 || d.find(o.id)) throw RMOperError("RMVerUpd", __LINE__, __FILE__, "object id", int(o.id));
      if (o.type == RM_VU_CLASS) {
        o.def = static_cast<const RMClassDef*>(objs[i].data);
        if (!o.def || !o.def->pClassName) throw RMOperError("RMVerUpd", __LINE__, __FILE__, "class object", int(o.id));
        o.cls.reset(new RMCreateClassTable(d.tree, class_table(o.def->pClassName, "Class").c_str(), o.def->pPersClassAttrs,
                                           o.def->persClassAttrCount));
        o.res.reset(new RMCreateResourceTable(d.tree, class_table(o.def->pClassName, "Resources").c_str(),
                                              o.def->pPersResAttrs, o.def->persResAttrCount));
      } else if (o.type == RM_VU_FILE) {
        const char* p = static_cast<const char*>(objs[i].data);
        if (!p || *p != '/') throw RMOperError("RMVerUpd", __LINE__, __FILE__, "file object", int(o.id));
        o.pattern = p;
        o.fixed = expand(o.pattern, d.clusterId);
        o.path = vn::root_path(o.fixed);
      } else {
        throw RMOperError("RMVerUpd", __LINE__, __FILE__, "object type", int(o.type));
      }
      d.objs.push_back(std::move(o));
    }
    std::string vu = "/VU/" + d.name + "/";
    d.versions.reset(new RMCreateResourceTable(d.tree, (vu + "Versions").c_str(), kVersionCols, 3, "ObjectId"));
    d.info.reset(new RMCreateClassTable(d.tree, (vu + "Info").c_str(), kInfoCols, 2, "Variety"));
    // The committed state.
    RMRowSet* rs = nullptr;
    // Columns are found by name, not by position. An object without a row stays at version 0, and
    // a row for an id this object does not have is passed over.
    d.versions->fetchRows(&rs);
    for (uint32_t r = 0; r < rs->numRows; ++r) {
      uint32_t id = 0;
      uint64_t v = 0;
      for (uint32_t c = 0; c < rs->numColumns; ++c) {
        const vn_value_t& x = rs->values[size_t(r) * rs->numColumns + c];
        if (std::strcmp(rs->columnNames[c], "ObjectId") == 0) id = x.val_uint32;
        if (std::strcmp(rs->columnNames[c], "Version") == 0) v = x.val_uint64;
      }
      if (id == 0)
        committed_ = v;
      else if (VuObj* o = d.find(id))
        o->version = v;
    }
    d.versions->releaseRows(rs);
    uint32_t variety = 1;
    const char* col = "ActiveVersion";
    vn_data_type_t t;
    d.info->withValuesByKey(&variety, VN_UINT32, &col, 1, &t, [&](const vn_value_t* v) { d.active = v[0].val_uint32; });
    // A commit cut short: finished now, before any control point can see this object.
    d.journal = "/var/vn/" + d.clusterId + "/registry";
    vn_root_mkdirs(d.journal.c_str(), 0755);
    d.journal = vn::root_path(d.journal + "/vu.pending");
    std::vector<uint8_t> j;
    // The limit is 2 GiB (1 shifted left by 31). An empty file means no commit is pending.
    if (vn::read_file(d.journal, j, size_t(1) << 31) == 0 && !j.empty()) {
      vu::Stream s;
      std::string why = vu::read_stream(j, s);
      // The journal gets the same checks as a stream from a caller, because the object list given
      // now may differ from the one it was written under.
      if (why.empty()) why = check_stream(d, s);
      if (!why.empty()) {
        tr_record_printf_1("_RMF", "version update journal %s not used: %s", d.journal.c_str(), why.c_str());
      } else {
        tr_record_printf_1("_RMF", "version update: finishing the commit of version %llu from the journal",
                           (unsigned long long)s.target);
        // No callbacks run here, and commitStaged(false) leaves the journal alone. If either call
        // throws, end_journal is not reached and the journal stays for the next construction.
        stage(j, std::move(s), false);
        commitStaged(false);
      }
      end_journal(d.journal);
    }
  } catch (...) {
    // The tables were created on the tree, so they are destroyed before it is closed. The
    // destructor keeps the same order.
    d.staged.reset();
    d.objs.clear();
    d.versions.reset();
    d.info.reset();
    vuva->closeClusterTree(d.tree);
    throw;
  }
}

RMVerUpd::~RMVerUpd() {
  // A class-local object has no domain state, hence no tree to close.
  if (!dom_) return;
  // abortUpdates rethrows what an abort callback threw; let out of a destructor, that would end
  // the process.
  try {
    abortUpdates();
  } catch (...) {
    tr_record_printf_1("_RMF", "version update: an abort callback failed at the object's end");
  }
  dom_->objs.clear();
  dom_->versions.reset();
  dom_->info.reset();
  dom_->vuva->closeClusterTree(dom_->tree);
}

RMTree* RMVerUpd::getTree() { return dom_ ? dom_->tree : nullptr; }

// A class-local object answers with four zero words instead of a null pointer.
const uint32_t* RMVerUpd::getClusterRsrcId() {
  static const uint32_t kNone[4] = {0, 0, 0, 0};
  return dom_ ? dom_->words : kNone;
}

// Changes memory only. The value goes into the next stream built here and reaches the Info table
// when that stream is committed.
void RMVerUpd::setVORNActiveVersion(uint32_t packed) {
  if (dom_) dom_->active = packed;
}

// File objects are matched by the pattern as registered, placeholder included, not by the expanded
// path. A null name matches nothing and ends in the exception. Needs a domain object.
uint32_t RMVerUpd::domainObjectId(uint32_t type, const char* name) {
  for (const VuObj& o : dom_->objs) {
    if (o.type != type || !name) continue;
    if (type == RM_VU_CLASS && std::strcmp(o.def->pClassName, name) == 0) return o.id;
    if (type == RM_VU_FILE && o.pattern == name) return o.id;
  }
  throw RMOperError("RMVerUpd::getObjectId", __LINE__, __FILE__, name ? name : "object", EINVAL);
}

// Run before a change is queued. A class-local object knows only object 1 and no files.
void RMVerUpd::checkQueued(uint16_t type, uint32_t obj) {
  if (!dom_) {
    if (obj != 1 || type == vu::kFile) throw RMOperError("RMVerUpd", __LINE__, __FILE__, "object id", int(obj));
    return;
  }
  const VuObj* o = dom_->find(obj);
  // Both sides must agree: a file record needs a file object, and any other type needs an object
  // that is not a file.
  if (!o || (type == vu::kFile) != (o->type == RM_VU_FILE))
    throw RMOperError("RMVerUpd", __LINE__, __FILE__, "object id", int(obj));
}

// Queues the content itself, not the path: later changes to the source file do not reach the
// stream.
void RMVerUpd::replaceFile(uint32_t obj, const char* newContentPath, const vn_structured_data_t* opts) {
  if (!dom_) throw RMOperError("RMVerUpd::replaceFile", __LINE__, __FILE__, "object id", int(obj));
  checkQueued(vu::kFile, obj);
  vu::Record c;
  c.type = vu::kFile;
  c.obj = obj;
  c.bytes = std::make_shared<std::vector<uint8_t>>();
  if (!newContentPath) throw RMOperError("RMVerUpd::replaceFile", __LINE__, __FILE__, "path", EINVAL);
  if (int e = vn::read_file(newContentPath, *c.bytes, UINT32_MAX))
    throw RMOperError("RMVerUpd::replaceFile", __LINE__, __FILE__, "read", e);
  struct stat st {};
  // If stat fails, the mode falls back to 0644 and the change is still queued.
  c.mode = stat(newContentPath, &st) == 0 ? uint32_t(st.st_mode & 07777) : 0644;
  if (opts) vu::copy_values(c, nullptr, 0, opts);
  // Taken only now, so that the file is not read while others wait for qM_.
  std::lock_guard<std::mutex> g(qM_);
  queue_.push_back(std::move(c));
}

namespace {

// The stream of queued records: base the committed version, target one above, one object
// version record per object they touch.
std::vector<uint8_t> stream_of(std::vector<vu::Record> recs, uint64_t base, const VuState* d) {
  // With base 7 and records for objects 2, 2 and 3, the target is 8 and two version records follow
  // the changes: object 2 at 8 and object 3 at 8.
  vu::Stream s;
  s.records = std::move(recs);
  s.base = base;
  s.target = base + 1;
  // d is null for a class-local object; cluster and active then keep the stream's defaults.
  if (d) {
    std::memcpy(s.cluster, d->words, sizeof s.cluster);
    s.active = d->active;
  }
  // The ids are collected first because the second loop appends to s.records, which would
  // invalidate the iteration over it.
  std::vector<uint32_t> touched;
  for (const vu::Record& r : s.records)
    if (std::find(touched.begin(), touched.end(), r.obj) == touched.end()) touched.push_back(r.obj);
  for (uint32_t o : touched) {
    vu::Record v;
    v.type = vu::kVersion;
    v.obj = o;
    v.version = s.target;
    s.records.push_back(std::move(v));
  }
  return vu::write_stream(s);
}

}  // namespace

// Returns the queued changes as a stream without taking them off the queue. With nothing queued,
// the result is a null buffer and length 0.
void RMVerUpd::getUpdates(void** buf, uint32_t* len) {
  *buf = nullptr;
  *len = 0;
  std::vector<vu::Record> q;
  uint64_t base;
  {
    std::lock_guard<std::mutex> g(qM_);
    if (queue_.empty()) return;
    q = queue_;
    base = committed_;
  }
  std::vector<uint8_t> b = stream_of(std::move(q), base, dom_.get());
  *buf = malloc_copy(b);
  *len = uint32_t(b.size());
}

void RMVerUpd::getVersions(void** buf, uint32_t* len) {
  *buf = nullptr;
  *len = 0;
  vu::Versions v;
  {
    // commitStaged sets these numbers under the same lock, so the snapshot cannot mix versions
    // from before and after a commit.
    std::lock_guard<std::mutex> g(qM_);
    v.committed = committed_;
    if (dom_)
      for (const VuObj& o : dom_->objs) v.objs.push_back({o.type, o.id, o.version});
  }
  if (dom_) {
    std::memcpy(v.cluster, dom_->words, sizeof v.cluster);
    v.active = dom_->active;
  }
  std::vector<uint8_t> b = vu::write_versions(v);
  *buf = malloc_copy(b);
  *len = uint32_t(b.size());
}

uint64_t RMVerUpd::getAppliedVersion() {
  std::lock_guard<std::mutex> g(qM_);
  // With version 7 committed and a stream for 8 staged this gives 8; after an abort it gives 7
  // again.
  return dom_ && dom_->applied ? dom_->applied : committed_;
}

uint64_t RMVerUpd::getObjectVersion(uint32_t obj) {
  std::lock_guard<std::mutex> g(qM_);
  // An unknown object gives 0, the same as one that has never been committed.
  if (!dom_) return obj == 1 ? committed_ : 0;
  const VuObj* o = dom_->find(obj);
  return o ? o->version : 0;
}

// ---- building streams from the tables ----

namespace {

// The whole content of an object as records (after its reset, before its version).
void content_of(const VuObj& o, std::vector<vu::Record>& out) {
  if (o.type == RM_VU_FILE) {
    vu::Record r;
    r.type = vu::kFile;
    r.obj = o.id;
    r.mode = 0644;
    r.bytes = std::make_shared<std::vector<uint8_t>>();
    // A file that cannot be read adds no record.
    if (vn::read_file(o.path, *r.bytes, UINT32_MAX) == 0) out.push_back(std::move(r));
    return;
  }
  auto rows = [&](RMBaseTable* t, bool cls) {
    RMRowSet* rs = nullptr;
    t->fetchRows(&rs);
    // Gives the row set back even when building a record throws.
    struct Release {
      RMBaseTable* t;
      RMRowSet* rs;
      ~Release() { t->releaseRows(rs); }
    } release{t, rs};
    const RMPersAttrDefs* a = cls ? o.def->pPersClassAttrs : o.def->pPersResAttrs;
    uint32_t na = cls ? o.def->persClassAttrCount : o.def->persResAttrCount;
    // The definition's attribute of each column (-1: a column of no attribute).
    std::vector<int32_t> idOf(rs->numColumns, -1);
    int32_t handleCol = -1;
    for (uint32_t c = 0; c < rs->numColumns; ++c) {
      // A column counts as an attribute only if name and type both match. Its index in the
      // definition becomes the attribute id, which is what check_stream expects at the receiver.
      for (uint32_t i = 0; i < na; ++i)
        if (std::strcmp(a[i].pName, rs->columnNames[c]) == 0 && a[i].dataType == rs->types[c]) idOf[c] = int32_t(i);
      if (std::strcmp(rs->columnNames[c], "ResourceHandle") == 0 && rs->types[c] == VN_RSRC_HANDLE_PTR)
        handleCol = int32_t(c);
    }
    for (uint32_t r = 0; r < rs->numRows; ++r) {
      const vn_value_t* row = &rs->values[size_t(r) * rs->numColumns];
      std::vector<rm_attribute_value> v;
      for (uint32_t c = 0; c < rs->numColumns; ++c)
        if (idOf[c] >= 0) v.push_back({idOf[c], rs->types[c], row[c]});
      vu::Record rec;
      rec.obj = o.id;
      if (cls) {
        rec.type = vu::kClass;
      } else {
        // A row without a handle is left out, since a resource record is identified by its handle.
        if (handleCol < 0 || !row[handleCol].ptr_rsrc_handle) continue;
        rec.type = vu::kAdd;
        rec.handle = *row[handleCol].ptr_rsrc_handle;
      }
      vu::copy_values(rec, v.data(), uint32_t(v.size()), nullptr);
      out.push_back(std::move(rec));
      if (cls) break;  // the class's one row
    }
  };
  rows(o.cls.get(), true);
  rows(o.res.get(), false);
}

}  // namespace

// Builds the stream that brings a requester up to this node's committed state. Without a versions
// buffer it holds every object; otherwise only those whose version differs. Each object goes out
// whole, as a reset, its content and its version. If nothing was ever committed here the buffer
// stays null.
void RMVerUpd::bldChanges(const void* versions, uint32_t vlen, void** buf, uint32_t* len) {
  *buf = nullptr;
  *len = 0;
  if (!dom_) throw_common(RM_ENOCHANGES, "RMVerUpd::bldChanges", "no domain object");
  VuState& d = *dom_;
  const bool full = !versions || vlen == 0;
  vu::Versions theirs;
  if (!full) {
    std::string why = vu::read_versions({static_cast<const uint8_t*>(versions), vlen}, theirs);
    if (!why.empty()) throw_common(RM_EINTERNAL, "RMVerUpd::bldChanges", "bad versions: " + why);
  }
  // Shared mode lets several builds run side by side while keeping versions and rows from changing
  // between the reads.
  Hold hold(updateLock_, true);  // no commit meanwhile
  vu::Stream s;
  {
    std::lock_guard<std::mutex> g(qM_);
    s.target = committed_;
  }
  if (!full) {
    if (std::memcmp(theirs.cluster, d.words, sizeof d.words) != 0)
      throw_common(RM_ENOCHANGES, "RMVerUpd::bldChanges", "versions of another cluster");
    // A requester at 9 asking a node at 8 is refused, as this node has nothing newer to give it.
    if (theirs.committed > s.target)
      throw_common(RM_ENOCHANGES, "RMVerUpd::bldChanges", "the requester is ahead of this node");
  }
  if (s.target == 0) return;  // nothing was ever committed here
  s.flags = uint16_t(vu::kBuilt | (full ? vu::kFull : 0));
  s.base = full ? 0 : theirs.committed;
  std::memcpy(s.cluster, d.words, sizeof s.cluster);
  s.active = d.active;
  {
    d.tree->mountTree();
    struct Unmount {
      RMTree* t;
      ~Unmount() { t->unmountTree(); }
    } unmount{d.tree};
    for (const VuObj& o : d.objs) {
      uint64_t ours;
      {
        std::lock_guard<std::mutex> g(qM_);
        ours = o.version;
      }
      if (!full) {
        // Stays 0 if the requester does not list the object with the same id and type, so it is
        // sent unless our version is 0 too.
        uint64_t had = 0;
        for (const vu::ObjVersion& x : theirs.objs)
          if (x.id == o.id && x.type == o.type) had = x.version;
        // Any difference counts, not only a lower number. If they have object 2 at 5 and object 3
        // at 7, and we have 5 and 8, only object 3 is sent.
        if (had == ours) continue;
      }
      // The order reset, content, version is binding: stage treats everything between a reset and
      // the next version record as the object's full content.
      vu::Record reset;
      reset.type = vu::kReset;
      reset.obj = o.id;
      s.records.push_back(std::move(reset));
      content_of(o, s.records);
      vu::Record v;
      v.type = vu::kVersion;
      v.obj = o.id;
      v.version = ours;
      s.records.push_back(std::move(v));
    }
  }
  std::vector<uint8_t> b = vu::write_stream(s);
  *buf = malloc_copy(b);
  *len = uint32_t(b.size());
}

// ---- apply, commit, abort ----

void RMVerUpd::stage(std::span<const uint8_t> bytes, vu::Stream&& s, bool callbacks) {
  // Turns a checked stream into the list of records to write, then writes the file copies and runs
  // the apply callbacks. The caller holds updateLock_, except in the constructor, where nobody
  // else can reach the object yet.
  VuState& d = *dom_;
  // Only one stream can be staged; a newer one replaces it after its callbacks and files have been
  // undone.
  if (d.staged) {
    tr_record_printf_1("_RMF", "version update: stream of version %llu still staged, aborted",
                       (unsigned long long)d.staged->s.target);
    abortStaged();
  }
  auto st = std::make_unique<Staged>();
  st->bytes.assign(bytes.begin(), bytes.end());
  st->s = std::move(s);
  uint64_t committed;
  {
    std::lock_guard<std::mutex> g(qM_);
    committed = committed_;
  }
  // A stream with another base is traced, not refused.
  if (st->s.base != committed)
    tr_record_printf_1("_RMF", "version update: stream from version %llu applied at version %llu",
                       (unsigned long long)st->s.base, (unsigned long long)committed);
  // Object resets become adds, changes and deletes against the committed rows.
  std::map<uint32_t, VuKeys> committedKeys;
  // The handles in committedKeys are read once per object, so a second reset of the same object
  // compares with the same committed rows.
  const std::vector<vu::Record>& recs = st->s.records;
  for (size_t i = 0; i < recs.size(); ++i) {
    const vu::Record& r = recs[i];
    if (r.type == vu::kVersion) {
      st->versions[r.obj] = r.version;
      continue;
    }
    if (r.type != vu::kReset) {
      st->eff.push_back(r);
      continue;
    }
    VuObj* o = d.find(r.obj);
    size_t end = i + 1;
    while (recs[end].type != vu::kVersion) ++end;  // the reader made sure it is there
    if (o->type == RM_VU_CLASS) {
      auto it = committedKeys.find(o->id);
      if (it == committedKeys.end()) it = committedKeys.emplace(o->id, keys_of(o->res.get())).first;
      // Starts as all committed handles and loses each one the stream names; what remains must be
      // deleted. With A and B committed and adds of A and C in the stream, A becomes a change, C
      // stays an add and B gets a delete.
      VuKeys gone = it->second;
      for (size_t k = i + 1; k < end; ++k) {
        vu::Record c = recs[k];
        if (c.type == vu::kAdd || c.type == vu::kChg) {
          c.type = gone.erase(vu_key(c.handle)) ? vu::kChg : vu::kAdd;
          // A change of a row that is not committed is dropped, not turned into an add.
          if (c.type == vu::kAdd && recs[k].type == vu::kChg) continue;  // nothing to change
        } else if (c.type == vu::kDel) {
          if (!gone.erase(vu_key(c.handle))) continue;
        }
        st->eff.push_back(std::move(c));
      }
      for (const std::string& k : gone) {
        vu::Record del;
        del.type = vu::kDel;
        del.obj = o->id;
        // Works only as long as vu_key puts the raw bytes of the handle at the start of the key.
        std::memcpy(&del.handle, k.data(), sizeof del.handle);
        st->eff.push_back(std::move(del));
      }
    } else {
      for (size_t k = i + 1; k < end; ++k) st->eff.push_back(recs[k]);
    }
    // The loop's own increment then lands on the version record, which is handled at the top. With
    // a reset at 4 and the version at 9, i becomes 8 and the next round sees 9.
    i = end - 1;
  }
  try {
    for (const vu::Record& r : st->eff) {
      VuObj* o = d.find(r.obj);
      if (r.type == vu::kFile) {
        // The copy lies in the target's own folder, so the commit can put it in place with a
        // rename.
        std::string tmp = o->path + ".vu-new";
        vn_root_mkdirs(o->fixed.substr(0, o->fixed.rfind('/')).c_str(), 0755);
        // Noted before the open, so an abort also removes a copy that was only partly written.
        st->files.push_back(tmp);
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int e = fd < 0 ? errno : vn::write_all(fd, r.bytes->data(), r.bytes->size());
        // Its write-back starts now: the commit's sync then waits for less.
        if (e == 0) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        if (fd >= 0) close(fd);
        if (e) throw RMOperError("RMVerUpd::applyUpdates", __LINE__, __FILE__, "write", e);
      } else if (callbacks) {
        vu_applied(d.dest(*o, this), r);
      }
      // Counted after the step succeeded: a record whose callback threw is not among those that
      // abortStaged calls back.
      ++st->applied;
    }
  } catch (...) {
    // abortStaged works on d.staged, so the half-done stream is put there first.
    d.staged = std::move(st);
    abortStaged();
    throw;
  }
  {
    // Set only when every record went through, so getAppliedVersion does not report a stream that
    // failed halfway.
    std::lock_guard<std::mutex> g(qM_);
    d.applied = st->s.target;
  }
  d.staged = std::move(st);
}

void RMVerUpd::abortStaged() {
  VuState& d = *dom_;
  // Taken out first: even if a callback throws below, nothing is left staged. Calling this with
  // nothing staged only sets applied to 0.
  std::unique_ptr<Staged> st = std::move(d.staged);
  {
    std::lock_guard<std::mutex> g(qM_);
    d.applied = 0;
  }
  if (!st) return;
  for (const std::string& f : st->files) unlink(f.c_str());
  std::exception_ptr first;
  // Backwards, so later records are undone before the earlier ones they may build on. With applied
  // at 3 the order is 2, 1, 0.
  for (size_t i = st->applied; i-- > 0;) {
    const vu::Record& r = st->eff[i];
    if (r.type == vu::kFile) continue;
    // A failing callback does not stop the others; the first exception is thrown again once all
    // have run.
    keep_first(first, [&] { vu_aborted(d.dest(*d.find(r.obj), this), r); });
  }
  if (first) std::rethrow_exception(first);
}

// Needs a staged stream, and updateLock_ held outside the constructor. With callbacks false it
// replays the journal: it neither writes nor empties the journal and tells no control point.
void RMVerUpd::commitStaged(bool callbacks) {
  VuState& d = *dom_;
  Staged& st = *d.staged;
  // The journal first: from here a commit cut short is finished at the next start.
  if (callbacks) {
    // A failure here leaves the tables untouched and the stream still staged.
    if (int e = write_journal(d.journal, st.bytes))
      throw RMOperError("RMVerUpd::commitUpdates", __LINE__, __FILE__, "journal", e);
    // Stays set if anything below throws before the journal is emptied; applyUpdates then accepts
    // only these same bytes.
    d.unfinished = st.bytes;
  }
  d.tree->mountTree();
  struct Unmount {
    RMTree* t;
    ~Unmount() { t->unmountTree(); }
  } unmount{d.tree};
  // Each touched table in the order of its first record, its records in stream order.
  std::vector<std::pair<uint32_t, bool>> tables;  // object, class table
  // Records add 2, class 2, add 3, change 2 give three entries: the resources of 2, the class row
  // of 2, the resources of 3.
  for (const vu::Record& r : st.eff) {
    if (r.type == vu::kFile) continue;
    std::pair<uint32_t, bool> t{r.obj, r.type == vu::kClass};
    if (std::find(tables.begin(), tables.end(), t) == tables.end()) tables.push_back(t);
  }
  for (const auto& [obj, cls] : tables) {
    VuObj& o = *d.find(obj);
    // No control point is passed: this pass only writes tables, and the committed callbacks wait
    // until the versions are stored.
    VuDest dest{nullptr, o.cls.get(), o.res.get(), o.def};
    VuKeys keys;
    if (!cls) keys = keys_of(o.res.get());
    for (const vu::Record& r : st.eff)
      if (r.obj == obj && (r.type == vu::kClass) == cls) vu_write(dest, r, cls ? nullptr : &keys);
    if (testTableCommitted) testTableCommitted((cls ? o.cls : o.res)->getName());
  }
  for (const vu::Record& r : st.eff) {
    if (r.type != vu::kFile) continue;
    const VuObj& o = *d.find(r.obj);
    std::string tmp = o.path + ".vu-new";
    // The copy is also gone when an earlier try of this commit had renamed it already; the
    // record's bytes are then written again, with the same result.
    if (access(tmp.c_str(), F_OK) != 0) {
      // Finished from the journal: the staged copy went with the process.
      if (int e = vn::write_file_atomic(o.path, *r.bytes, 0644))
        throw RMOperError("RMVerUpd::commitUpdates", __LINE__, __FILE__, "write", e);
      continue;
    }
    int fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    // Synced before the rename, so that after a crash the real name does not refer to content that
    // never reached the disk.
    int e = fd < 0 ? errno : (fsync(fd) == 0 ? 0 : errno);
    if (fd >= 0) close(fd);
    if (e == 0 && rename(tmp.c_str(), o.path.c_str()) != 0) e = errno;
    if (e) throw RMOperError("RMVerUpd::commitUpdates", __LINE__, __FILE__, "rename", e);
    // The rename is a change to the folder, so the folder is synced as well.
    int dfd = open(o.path.substr(0, o.path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      fsync(dfd);
      close(dfd);
    }
  }
  // The versions last: the object versions the stream sets, then the committed one.
  auto put_version = [&](uint32_t id, uint32_t type, uint64_t v) {
    // Sets the existing row, or adds one if the key is missing; other errors go up. The + 1
    // offsets skip the key column, which the update takes separately and only the insert needs.
    const char* cols[] = {"ObjectId", "ObjectType", "Version"};
    vn_data_type_t types[] = {VN_UINT32, VN_UINT32, VN_UINT64};
    vn_value_t vals[3];
    vals[0].val_uint32 = id;
    vals[1].val_uint32 = type;
    vals[2].val_uint64 = v;
    try {
      d.versions->setValuesByKey(&id, VN_UINT32, cols + 1, types + 1, vals + 1, 2);
    } catch (const RMOperError& e) {
      if (e.getErrorCode() != SR_KEY_NOT_FOUND) throw;
      d.versions->addRow(cols, vals, types, 3);
    }
  };
  for (const auto& [id, v] : st.versions) put_version(id, d.find(id)->type, v);
  // Row 0 is the domain's committed version. Written after the object versions, it does not show
  // the new number before they are stored.
  put_version(0, 0, st.s.target);
  uint32_t was = 0, variety = 1;
  {
    const char* col = "ActiveVersion";
    vn_data_type_t t;
    d.info->withValuesByKey(&variety, VN_UINT32, &col, 1, &t, [&](const vn_value_t* v) { was = v[0].val_uint32; });
    // The row is written only when the value differs.
    if (was != st.s.active) {
      vn_value_t v{};
      v.val_uint32 = st.s.active;
      vn_data_type_t ty = VN_UINT32;
      d.info->setValuesByKey(&variety, VN_UINT32, &col, &ty, &v, 1);
    }
  }
  if (callbacks) {
    // Not before this point: tables, files and versions are all written, so a replay is no longer
    // needed.
    end_journal(d.journal);
    d.unfinished.clear();
  }
  {
    std::lock_guard<std::mutex> g(qM_);
    // All version numbers change under one hold of the lock, so readers see either the old set or
    // the new one.
    committed_ = st.s.target;
    d.applied = 0;
    for (const auto& [id, v] : st.versions) d.find(id)->version = v;
  }
  d.active = st.s.active;
  // Taken out before the callbacks, so one that throws cannot leave a committed stream staged.
  // done now owns what st refers to.
  std::unique_ptr<Staged> done = std::move(d.staged);
  if (!callbacks) return;
  std::exception_ptr first;
  // An exception from here reports a failed callback, not a failed commit: the stream is already
  // stored.
  for (const vu::Record& r : done->eff) {
    if (r.type == vu::kFile) continue;
    keep_first(first, [&] { vu_committed(d.dest(*d.find(r.obj), this), r); });
  }
  if (first) std::rethrow_exception(first);
}

// Parses and checks the whole stream before taking the lock, so a bad one leaves a staged stream
// as it is.
void RMVerUpd::applyUpdates(const void* buf, uint32_t len, int) {
  if (!dom_) throw RMOperError("RMVerUpd::applyUpdates", __LINE__, __FILE__, "class-local object", EINVAL);
  std::span<const uint8_t> in(static_cast<const uint8_t*>(buf), buf ? len : 0);
  vu::Stream s;
  size_t at = 0;
  std::string why = vu::read_stream(in, s, &at);
  if (why.empty()) why = check_stream(*dom_, s);
  if (!why.empty()) bad_stream(why);
  Hold hold(updateLock_);
  // at is where the stream starts, after a length word if there is one, so the kept bytes are the
  // same with or without it.
  const std::span<const uint8_t> bytes = in.subspan(at);
  const std::vector<uint8_t>& u = dom_->unfinished;
  // After a commit cut short only the identical stream may go on, since staging another would lead
  // to its journal replacing the unfinished one.
  if (!u.empty() && (u.size() != bytes.size() || std::memcmp(u.data(), bytes.data(), u.size()) != 0)) {
    tr_record_printf_1("_RMF", "version update: a commit cut short is in %s; another stream refused",
                       dom_->journal.c_str());
    throw RMOperError("RMVerUpd::applyUpdates", __LINE__, __FILE__, "journal", EBUSY);
  }
  stage(bytes, std::move(s), true);
}

void RMVerUpd::commitUpdates(const void* buf, uint32_t len) {
  if (!dom_) throw RMOperError("RMVerUpd::commitUpdates", __LINE__, __FILE__, "class-local object", EINVAL);
  std::span<const uint8_t> in(static_cast<const uint8_t*>(buf), buf ? len : 0);
  // Held over the nested applyUpdates too, so no other caller can change what is staged before it
  // is committed.
  Hold hold(updateLock_);
  // The stream staged already when its bytes are the same (after a length word, if any).
  size_t at = in.size() >= 8 && std::memcmp(in.data(), "VUCS", 4) != 0 && std::memcmp(in.data() + 4, "VUCS", 4) == 0;
  // The comparison above gives 0 or 1, so at becomes 0 for a buffer that starts with "VUCS" and 4
  // when a four-byte length comes first.
  at *= 4;
  const Staged* st = dom_->staged.get();
  // With nothing staged, or something else, the stream is applied now. If that throws,
  // commitStaged is not reached, so it can count on d.staged being set.
  if (!st || st->bytes.size() != in.size() - at || std::memcmp(st->bytes.data(), in.data() + at, st->bytes.size()) != 0)
    applyUpdates(buf, len, 0);
  commitStaged(true);
}

// Does nothing for a class-local object. The bytes of a commit cut short stay in unfinished, so
// the limit on other streams outlives an abort.
void RMVerUpd::abortUpdates() {
  if (!dom_) return;
  Hold hold(updateLock_);
  abortStaged();
}

// Applies and commits the queued changes as one stream. The queue is copied and qM_ released
// first, because the calls below lock that mutex themselves and it is not recursive.
void RMVerUpd::doDomainUpdates() {
  std::vector<vu::Record> q;
  uint64_t base;
  {
    std::lock_guard<std::mutex> g(qM_);
    q = queue_;
    base = committed_;
  }
  if (q.empty()) return;
  // Read before the move below empties q.
  const size_t taken = q.size();
  std::vector<uint8_t> b = stream_of(std::move(q), base, dom_.get());
  auto drop = [&] {
    // Only what this run took: changes queued meanwhile stay for the next run.
    std::lock_guard<std::mutex> g(qM_);
    // New changes are added at the end, so the ones taken are at the front: with three taken and
    // two queued since, those two remain. The min covers a queue that has become shorter.
    queue_.erase(queue_.begin(), queue_.begin() + std::min(taken, queue_.size()));
  };
  try {
    applyUpdates(b.data(), uint32_t(b.size()), 0);
    // The same bytes are staged already, so this commits without applying them a second time.
    commitUpdates(b.data(), uint32_t(b.size()));
  } catch (...) {
    // A second failure is caught and traced, so the caller gets the exception that stopped the
    // update.
    try {
      abortUpdates();
    } catch (...) {
      tr_record_printf_1("_RMF", "version update: an abort callback failed after a failed update");
    }
    // Dropped on failure too: a change that cannot be applied would otherwise fail every later
    // run.
    drop();
    throw;
  }
  drop();
}

}  // namespace vorn_rmf::core
