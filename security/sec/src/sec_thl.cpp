/*
 * Keeps the trusted host list, a file of binary records that pair a host identity with its public
 * token, and an in-memory cache of it. Readers parse the whole file, and one bad record refuses
 * the entire list. Changes go through update, which holds one lock over read, edit and
 * replacement, so its callers supply just the edit step. The cache holds the same records as a
 * sorted Snapshot, which reload exchanges when the file has changed. Identities compare without
 * ASCII case, and the first record in force wins. Results are numbers: 4 bad argument, 6 no
 * memory, 16 not found, 21 unusable file or list, 27 bad token.
 */
#include "vn/sec_thl.h"
#include "sec_wipe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vn/bytes.h"
#include "vn/mss_files.h"
#include "vn/root.h"
#include "vn/sec_hbafiles.h"
#include "vn/sec_hostkey.h"
#include "vn/sec_keys.h"

namespace {

// One record in memory. An active value of 0 means in force and 1 means withdrawn, so the test for
// a usable record is active == 0. The token is kept whole, header included.
struct Entry {
  uint32_t active = 0;
  uint32_t type = 0;
  std::string name;
  std::vector<uint8_t> token;
};

// Cancellation stays off while a file lock, a descriptor or an inner mutex is held.
struct NoCancel {
  // The state found on entry is put back, not a fixed "enabled", so nesting works: readList inside
  // reload leaves cancellation off until reload itself ends.
  int old;
  NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old); }
  ~NoCancel() { pthread_setcancelstate(old, nullptr); }
};

std::string listPath() {
  // An empty variable counts as unset. The environment is read at each call, but a cache keeps the
  // path it got in sec_init_thl_cache.
  const char* env = getenv("VNSEC_TESTING_THL_FILE");
  if (env && *env) return env;
  return vn::root_path("/var/vn/cfg/vn_has.thl");
}

// Folds A to Z alone and ignores the locale, so "NodeA" and "nodea" are one identity while bytes
// above 127 stay as they are. Every comparison of names here has to go through it on both sides.
std::string lower(const std::string& s) {
  std::string l = s;
  for (char& c : l)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return l;
}

int errnoResult(int e) {
  if (e == EACCES || e == EPERM) return 12;
  if (e == ENOMEM) return 6;
  // Several causes share 21, the number parse also gives for a malformed list. A caller that must
  // know that the file is really absent needs a further check, as update makes.
  if (e == ENOENT || e == ENOTDIR || e == ENOSPC || e == EDQUOT || e == EROFS || e == ELOOP) return 21;
  return 23;
}

bool publicToken(const uint8_t* t, size_t n) {
  int kind = 0;
  // The size is tested before the header is parsed. The strict lower limit demands at least one
  // key byte after the header.
  return n > SEC_HOSTKEY_HEADER && n <= SEC_HOSTKEY_MAX &&
         sec_parse_host_token_header(t, n, &kind, nullptr, nullptr) == 0 && kind == SEC_HOSTKEY_PUBLIC;
}

uint32_t idType(const std::string& name) {
  unsigned char a[16];
  // inet_pton accepts numeric IPv4 or IPv6 text and looks nothing up, so a host name gives 1 even
  // when it would resolve. The 16 bytes hold the larger of the two address forms.
  return (inet_pton(AF_INET, name.c_str(), a) == 1 || inet_pton(AF_INET6, name.c_str(), a) == 1) ? 2 : 1;
}

// The whole file, or 21 for anything that is not a list.
int parse(const std::vector<uint8_t>& bytes, std::vector<Entry>& out) {
  vn::Reader r(bytes.data(), bytes.size());
  while (!r.empty()) {
    uint32_t recsize, length, magic, active, type, idlen, namelen;
    vn::Reader rec;
    // recsize counts its own four bytes, already read, hence the minus 4. The lower limit is
    // tested first so that the subtraction can't wrap, and the sub-reader keeps the later reads
    // inside this record.
    if (!r.u32(recsize) || recsize < SEC_THL_HEADER || !r.sub(recsize - 4, rec)) return 21;
    if (!rec.u32(length) || !rec.u32(magic) || !rec.u32(active) || !rec.u32(type) || !rec.u32(idlen) ||
        !rec.u32(namelen))
      return 21;
    // The sizes are stored redundantly and must agree. A 5-letter name and a 72-byte token give
    // namelen 6, idlen 72 and length 78, with recsize SEC_THL_HEADER more than that. The sum is
    // taken in 64 bits so that it can't wrap to a matching value.
    if (length != recsize - SEC_THL_HEADER || magic != SEC_THL_MAGIC || active > 1 || (type != 1 && type != 2) ||
        namelen < 2 || namelen > SEC_THL_NAME_MAX || idlen <= SEC_HOSTKEY_HEADER || idlen > SEC_HOSTKEY_MAX ||
        uint64_t(namelen) + idlen != length)
      return 21;
    Entry e;
    e.active = active;
    e.type = type;
    std::span<const uint8_t> name, token;
    if (!rec.view(namelen, name) || !rec.view(idlen, token) || !rec.empty()) return 21;
    // One 0 byte, the last.
    if (name[namelen - 1] != 0 || memchr(name.data(), 0, namelen - 1)) return 21;
    if (!publicToken(token.data(), token.size())) return 21;
    e.name.assign(reinterpret_cast<const char*>(name.data()), namelen - 1);
    e.token.assign(token.begin(), token.end());
    out.push_back(std::move(e));
  }
  return 0;
}

// Writes the layout that parse reads, in the same field order: the lengths and flags, then the
// name with its 0 byte, then the token. A change to one needs the same change in the other.
void encode(const Entry& e, vn::Writer& w) {
  uint32_t namelen = uint32_t(e.name.size() + 1), idlen = uint32_t(e.token.size());
  w.u32(SEC_THL_HEADER + namelen + idlen).u32(namelen + idlen).u32(SEC_THL_MAGIC).u32(e.active).u32(e.type);
  w.u32(idlen).u32(namelen).cstr(e.name).bytes(e.token.data(), e.token.size());
}

int readFd(int fd, std::vector<uint8_t>& out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errnoResult(errno);
  if (st.st_size > SEC_THL_FILE_MAX) return 21;
  out.resize(size_t(st.st_size));
  size_t done = 0;
  while (done < out.size()) {
    // pread takes its position from done, so a short read continues where it stopped, and the
    // descriptor's own offset is neither used nor moved.
    ssize_t n = pread(fd, out.data() + done, out.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoResult(errno);
    if (n == 0) break;  // shrank meanwhile: what is there is judged
    done += size_t(n);
  }
  out.resize(done);
  return 0;
}

// The list's records read under a shared lock, and the file's identity.
int readList(const std::string& path, std::vector<Entry>& out, struct stat* id = nullptr) {
  NoCancel nc;
  int fd = -1;
  int rc = sec__open_file(path.c_str(), SEC_FILE_READ, &fd);
  if (rc) return rc;
  rc = sec__readlock_file(fd, "sec_get_host_token");
  std::vector<uint8_t> bytes;
  if (rc == 0) {
    rc = readFd(fd, bytes);
    // The identity comes from the descriptor that was read, while the lock is still held. A stat
    // by path could describe another file put in place since the open, and the cache would then
    // take old records for current ones.
    if (rc == 0 && id && fstat(fd, id) != 0) rc = errnoResult(errno);
    sec__unlock_file(fd, "sec_get_host_token");
  }
  sec__close_file(fd);
  // Parsing needs just the bytes, so it runs after the lock and the descriptor are given back. On
  // failure out may hold the records before the bad one, so callers must look at the result first.
  if (rc == 0) rc = parse(bytes, out);
  vn::sec::wipe(bytes.data(), bytes.size());
  return rc;
}

const char* copyPath(const std::string& p, char* buf, size_t len) {
  // The 0 byte has to fit too: a path of 10 characters needs a buffer of 11. When it doesn't fit,
  // nothing is written and the result is null.
  if (!buf || p.size() + 1 > len) return nullptr;
  memcpy(buf, p.c_str(), p.size() + 1);
  return buf;
}

// The cache's search structure: identities without case, sorted, first record kept.
struct Snapshot {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> ids;
  dev_t dev = 0;
  ino_t ino = 0;
  // No real file has size -1, so a Snapshot that was not loaded from a file never passes sameFile,
  // and the next reload reads the list once it exists.
  off_t size = -1;
  struct timespec mtime = {0, 0};
  ~Snapshot() {
    for (auto& i : ids) vn::sec::wipe(i.second.data(), i.second.size());
  }
};

// Builds the lookup table from the records in force and moves their tokens out of entries. Returns
// null when the Snapshot can't be allocated, which reload reports as 6. The identity fields are
// left for reload to fill.
Snapshot* snapshotOf(std::vector<Entry>& entries) {
  auto* s = new (std::nothrow) Snapshot;
  if (!s) return nullptr;
  for (Entry& e : entries)
    if (e.active == 0) s->ids.emplace_back(lower(e.name), std::move(e.token));
  // The sort must be stable: std::unique keeps the first of equal names, and that has to be the
  // one that stands first in the file, as in sec_get_host_token. With records "B", "a", "b" the
  // table becomes "a", "b", the latter with the token of "B".
  std::stable_sort(s->ids.begin(), s->ids.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  s->ids.erase(std::unique(s->ids.begin(), s->ids.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               s->ids.end());
  return s;
}

// Device and inode reveal a replaced file, size and modification time one rewritten in place. A
// null Snapshot matches nothing.
bool sameFile(const Snapshot* s, const struct stat& st) {
  return s && s->dev == st.st_dev && s->ino == st.st_ino && s->size == st.st_size &&
         s->mtime.tv_sec == st.st_mtim.tv_sec && s->mtime.tv_nsec == st.st_mtim.tv_nsec;
}

void swapIn(sec_thlcache_t c, Snapshot* fresh, time_t tstamp) {
  // Just the pointer and the two times change under stc_swap, so lookups wait briefly. Freeing the
  // old table, which also wipes its tokens, comes after the unlock.
  pthread_mutex_lock(&c->stc_swap);
  auto* old = static_cast<Snapshot*>(c->stc_cache);
  c->stc_cache = fresh;
  c->stc_tstamp = tstamp;
  c->stc_rstamp = time(nullptr);
  pthread_mutex_unlock(&c->stc_swap);
  delete old;  // no lookup can hold it: lookups use it only under stc_swap
}

// Loads the cache from its file unless it is unchanged (and `force` is off).
int reload(sec_thlcache_t c, bool force) {
  NoCancel nc;
  // stc_load lets one thread load at a time and is taken before stc_swap. The file is read without
  // stc_swap, so lookups go on in the old table meanwhile.
  pthread_mutex_lock(&c->stc_load);
  int rc = 0;
  struct stat st;
  std::string path = c->stc_name;
  if (stat(path.c_str(), &st) != 0) {
    rc = errnoResult(errno);
    // A list that can't be found empties the cache, so tokens of a removed list are no longer
    // handed out, and 21 is still returned. Other errors leave the previous table in place.
    if (rc == 21) {
      if (auto* empty = new (std::nothrow) Snapshot) swapIn(c, empty, 0);
    }
  } else {
    pthread_mutex_lock(&c->stc_swap);
    bool same = sameFile(static_cast<Snapshot*>(c->stc_cache), st);
    pthread_mutex_unlock(&c->stc_swap);
    if (force || !same) {
      std::vector<Entry> entries;
      struct stat id;
      rc = readList(path, entries, &id);
      if (rc == 0) {
        Snapshot* s = snapshotOf(entries);
        if (!s) {
          rc = 6;
        } else {
          // These come from readList's fstat, not from the stat above, so they belong to the bytes
          // that were parsed even if the file was replaced between the two calls.
          s->dev = id.st_dev;
          s->ino = id.st_ino;
          s->size = id.st_size;
          s->mtime = id.st_mtim;
          swapIn(c, s, id.st_mtim.tv_sec);
        }
      }
      for (Entry& e : entries) vn::sec::wipe(e.token.data(), e.token.size());
    }
  }
  pthread_mutex_unlock(&c->stc_load);
  return rc;
}

int copyToken(const std::vector<uint8_t>& t, sec_buffer_t out) {
  // The caller gets its own copy and must release it, so it stays valid when the cache exchanges
  // its table. The size is never 0 here, because parse refuses tokens without key bytes.
  void* v = malloc(t.size());
  if (!v) return 6;
  memcpy(v, t.data(), t.size());
  *out = {int32_t(t.size()), v};
  return 0;
}

// One locked read-modify-write of the list: `edit` turns the records in force into the
// records to write (16 and other results stop without writing). A missing list reads as
// empty when `create`, else gives 21. Withdrawn records are dropped by every write.
template <class Edit>
int update(bool create, int* created, int* err, Edit edit) {
  NoCancel nc;
  const std::string path = listPath(), recovery = path + SEC_THL_RECOVERY_SUFFIX;
  int lk = -1;
  // The lock is taken before the read and released after the write. If it covered the write alone,
  // two updates could start from the same records and the later one would undo the earlier.
  int rc = sec__lock_beside(path.c_str(), &lk, nullptr);
  if (rc) return rc;
  std::vector<uint8_t> bytes;
  std::vector<Entry> old, fresh;
  bool existed = true;
  int fd = -1;
  rc = sec__open_file(path.c_str(), SEC_FILE_READ, &fd);
  // 21 covers more than a missing file, so access has to confirm ENOENT before the list is treated
  // as empty. Otherwise an unusable path would pass for a new list.
  if (rc == 21 && create && access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    existed = false;
    rc = 0;
  } else if (rc == 0) {
    rc = readFd(fd, bytes);
    sec__close_file(fd);
    if (rc == 0) rc = parse(bytes, old);
  }
  std::vector<Entry> live;
  for (Entry& e : old)
    if (e.active == 0) live.push_back(std::move(e));
  // edit runs only after a good read and sees just the records in force. A nonzero result skips
  // the marker and the write, but the wiping and the unlock below still happen.
  if (rc == 0) rc = edit(live, fresh);
  bool marked = false;
  if (rc == 0) {
    // The recovery file marks a write in progress. O_EXCL tells whether this call made it: a
    // marker that was already there doesn't stop the write, and it is left in place afterwards
    // because marked stays false.
    int m = ::open(recovery.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m >= 0) {
      marked = true;
      ::close(m);
    } else if (errno != EEXIST) {
      rc = errnoResult(errno);
    }
  }
  if (rc == 0) {
    vn::Writer w;
    std::unordered_set<std::string> written;
    // The first record of each identity is written and later duplicates are dropped, whatever edit
    // returned. An edit may therefore pass duplicates through, as the one in
    // sec__store_host_tokens does.
    for (const Entry& e : fresh)
      if (written.insert(lower(e.name)).second) encode(e, w);
    std::vector<uint8_t> out = w.take();
    // The limit is the one readFd applies, so a list that could not be read back is refused before
    // the existing file is touched.
    if (out.size() > SEC_THL_FILE_MAX) rc = 21;
    if (rc == 0) rc = sec__replace_file(path.c_str(), out.data(), out.size(), 0444, err);
    if (rc == 0 && created) *created = !existed;
    vn::sec::wipe(out.data(), out.size());
  }
  if (marked) unlink(recovery.c_str());
  vn::sec::wipe(bytes.data(), bytes.size());
  for (Entry& e : old) vn::sec::wipe(e.token.data(), e.token.size());
  for (Entry& e : live) vn::sec::wipe(e.token.data(), e.token.size());
  for (Entry& e : fresh) vn::sec::wipe(e.token.data(), e.token.size());
  sec__unlock_beside(lk);
  return rc;
}

}  // namespace

extern "C" {

const char* sec__thl_path(char* buf, size_t len) { return copyPath(listPath(), buf, len); }
const char* sec__thl_recovery_path(char* buf, size_t len) {
  return copyPath(listPath() + SEC_THL_RECOVERY_SUFFIX, buf, len);
}

int sec_get_host_token(const char* host, sec_buffer_t token) {
  if (!host || !*host || !token) return 4;
  *token = {0, nullptr};
  std::vector<Entry> entries;
  // Reads the file anew at each call, without the cache. Since parse judges the whole list, a
  // damaged record of another host also fails this lookup with 21.
  int rc = readList(listPath(), entries);
  if (rc) return rc;
  std::string want = lower(host);
  rc = 16;
  for (const Entry& e : entries)
    if (e.active == 0 && lower(e.name) == want) {
      rc = copyToken(e.token, token);
      break;
    }
  for (Entry& e : entries) vn::sec::wipe(e.token.data(), e.token.size());
  return rc;
}

// Appends a copy of host and token to the listing, which then owns both; the caller keeps its own
// buffers. *listing must be null for a new listing. All parts are allocated before the node is
// linked, so a failure leaves the listing unchanged.
int sec_add_host_token_to_list(const char* host, const sec_buffer_desc* token, sec_thlist_t* listing) {
  if (!host || !*host || strlen(host) + 1 > SEC_THL_NAME_MAX || !token || !token->value || token->length <= 0 ||
      !listing)
    return 4;
  if (!publicToken(static_cast<const uint8_t*>(token->value), size_t(token->length))) return 27;
  auto* n = static_cast<sec_thlist_t>(calloc(1, sizeof(sec_thlist_desc)));
  if (!n) return 6;
  n->stl_hostname = strdup(host);
  n->stl_id.value = malloc(size_t(token->length));
  if (!n->stl_hostname || !n->stl_id.value) {
    free(n->stl_hostname);
    free(n->stl_id.value);
    free(n);
    return 6;
  }
  memcpy(n->stl_id.value, token->value, size_t(token->length));
  n->stl_id.length = token->length;
  sec_thlist_t* tail = listing;
  // tail ends as the address of the last null link, so an empty listing needs no special case.
  // stl_prev follows one step behind and stays null, from calloc, for the first node.
  while (*tail) {
    n->stl_prev = *tail;
    tail = &(*tail)->stl_next;
  }
  *tail = n;
  return 0;
}

int sec_release_thl_list(sec_thlist_t listing) {
  while (listing) {
    // next is read before the node is freed, and the token is wiped while its memory is still
    // owned. A null listing gives 0.
    sec_thlist_t next = listing->stl_next;
    free(listing->stl_hostname);
    if (listing->stl_id.value) vn::sec::wipe(listing->stl_id.value, size_t(listing->stl_id.length));
    free(listing->stl_id.value);
    free(listing);
    listing = next;
  }
  return 0;
}

int sec_rec_thl_list(sec_thlist_t listing) { return sec__store_host_tokens(listing, nullptr, nullptr); }

int sec__store_host_tokens(sec_thlist_t listing, int* created, int* err) {
  if (created) *created = 0;
  if (err) *err = 0;
  if (!listing) return 4;
  std::vector<Entry> adds;
  // The whole listing is checked and copied before the list is locked, so one bad element means
  // that nothing is written.
  for (sec_thlist_t l = listing; l; l = l->stl_next) {
    if (!l->stl_hostname || !*l->stl_hostname || strlen(l->stl_hostname) + 1 > SEC_THL_NAME_MAX || !l->stl_id.value)
      return 4;
    // A negative length becomes a huge size_t and fails publicToken's upper limit, so the copy
    // below works with a checked length.
    if (!publicToken(static_cast<const uint8_t*>(l->stl_id.value), size_t(l->stl_id.length))) return 27;
    Entry e;
    e.name = l->stl_hostname;
    e.type = idType(e.name);
    const auto* t = static_cast<const uint8_t*>(l->stl_id.value);
    e.token.assign(t, t + l->stl_id.length);
    adds.push_back(std::move(e));
  }
  int rc = update(true, created, err, [&](std::vector<Entry>& old, std::vector<Entry>& out) {
    // Existing records keep their places; a written identity takes its new token there.
    std::unordered_map<std::string, size_t> first;  // identity -> its first add
    // emplace ignores a key already present, so the first add of an identity wins. With a list of
    // a, b and adds B, c, b the map holds b at 0 and c at 1, and the result is a, B, c: B takes
    // the place of b, c is appended and the third add is dropped.
    for (size_t i = 0; i < adds.size(); ++i) first.emplace(lower(adds[i].name), i);
    std::vector<bool> used(adds.size(), false);
    out.reserve(old.size() + adds.size());
    for (Entry& e : old) {
      auto it = first.find(lower(e.name));
      if (it != first.end() && !used[it->second]) {
        used[it->second] = true;
        out.push_back(std::move(adds[it->second]));
      } else {
        // A second old record of an identity already replaced also comes this way with its old
        // token. It stands behind the new one, so update drops it when writing.
        out.push_back(std::move(e));
      }
    }
    // used[i] is tested first because a used add was moved from and its name can no longer be
    // relied on.
    for (size_t i = 0; i < adds.size(); ++i)
      if (!used[i] && first[lower(adds[i].name)] == i) out.push_back(std::move(adds[i]));
    return 0;
  });
  for (Entry& e : adds) vn::sec::wipe(e.token.data(), e.token.size());
  return rc;
}

int sec_store_host_token(const char* host, const sec_buffer_desc* token) {
  sec_thlist_t one = nullptr;
  int rc = sec_add_host_token_to_list(host, token, &one);
  // Skipped when the add was refused; one is then still null, which the release accepts.
  if (rc == 0) rc = sec__store_host_tokens(one, nullptr, nullptr);
  sec_release_thl_list(one);
  return rc;
}

int sec_delete_host_token(const char* host) {
  if (!host || !*host) return 4;
  std::string want = lower(host);
  return update(false, nullptr, nullptr, [&](std::vector<Entry>& old, std::vector<Entry>& out) {
    bool found = false;
    // Every record in force with this identity is left out, so no older duplicate comes into
    // effect after a delete. When none matches, 16 makes update stop before writing. A missing
    // list gives 21, since create is false.
    for (Entry& e : old) {
      if (lower(e.name) == want) found = true;
      else out.push_back(e);
    }
    return found ? 0 : 16;
  });
}

// The edit changes nothing; the rewrite itself does the work, because update drops withdrawn
// records and later duplicates.
int sec_collapse_thl(void) {
  return update(false, nullptr, nullptr, [](std::vector<Entry>& old, std::vector<Entry>& out) {
    out = old;
    return 0;
  });
}

int sec_get_thl_list_opts(int opts, sec_thlist_t* listing) {
  if (!listing || (opts & ~(SEC_THL_LIST_ALL))) return 4;
  *listing = nullptr;
  std::vector<Entry> entries;
  int rc = readList(listPath(), entries);
  std::unordered_set<std::string> seen;
  sec_thlist_t tail = nullptr;
  for (size_t i = 0; rc == 0 && i < entries.size(); ++i) {
    const Entry& e = entries[i];
    // A withdrawn record is skipped before its name enters seen. Otherwise it would hide a later
    // record in force for the same identity.
    if (e.active != 0 || !seen.insert(lower(e.name)).second) continue;
    sec_buffer_desc t{int32_t(e.token.size()), const_cast<uint8_t*>(e.token.data())};
    // Appended at the tail kept here: a walk from the head each time would be quadratic.
    sec_thlist_t node = nullptr;
    rc = sec_add_host_token_to_list(e.name.c_str(), &t, &node);
    if (rc == 0) {
      node->stl_prev = tail;
      if (tail) tail->stl_next = node;
      else *listing = node;
      tail = node;
    }
  }
  for (Entry& e : entries) vn::sec::wipe(e.token.data(), e.token.size());
  if (rc) {
    // A failure part way returns no partial listing. After a failed read the listing is still null
    // and the release does nothing.
    sec_release_thl_list(*listing);
    *listing = nullptr;
  }
  return rc;
}

int sec_set_host_token(const char* hex, int method, sec_buffer_t token) {
  if (!hex || !token || (method != SEC_HOSTKEY_RSA512 && method != SEC_HOSTKEY_RSA1024)) return 4;
  *token = {0, nullptr};
  std::vector<uint8_t> bytes;
  // The limit leaves room for the header that may be put in front, so the finished token stays
  // within SEC_HOSTKEY_MAX.
  int rc = sec__hex_to_bytes(hex, SEC_HOSTKEY_MAX - SEC_HOSTKEY_HEADER, bytes);
  if (rc) return rc;
  if (bytes.empty()) return 4;  // a token holds a key value
  // A whole public token of this method (as the key command shows it) is taken as it is;
  // other bytes are the key value that a token of the method wraps.
  int kind = 0, m = 0;
  bool whole = publicToken(bytes.data(), bytes.size()) &&
               sec_parse_host_token_header(bytes.data(), bytes.size(), &kind, nullptr, &m) == 0 && m == method;
  size_t head = whole ? 0 : SEC_HOSTKEY_HEADER;
  auto* v = static_cast<uint8_t*>(malloc(head + bytes.size()));
  if (!v) return 6;
  if (!whole) {
    // The method goes in as four bytes, highest first: 0x2001 becomes 00 00 20 01. The fixed bytes
    // before it mark a public token of version 1.
    const uint8_t h[SEC_HOSTKEY_HEADER] = {0, SEC_HOSTKEY_PUBLIC, 0, 1, uint8_t(uint32_t(method) >> 24),
                                           uint8_t(uint32_t(method) >> 16), uint8_t(uint32_t(method) >> 8),
                                           uint8_t(method)};
    memcpy(v, h, head);
  }
  if (!bytes.empty()) memcpy(v + head, bytes.data(), bytes.size());
  *token = {int32_t(head + bytes.size()), v};
  return 0;
}

int sec_print_host_token(const sec_buffer_desc* token, char** value, char** method) {
  if (!token || !value || !method) return 4;
  int m = 0;
  if (!token->value || sec_parse_host_token_header(token->value, size_t(token->length), nullptr, nullptr, &m) != 0)
    return 27;
  return sec__format_host_token(token, value, method);
}

int sec__conv_utf8_to_str(const char* in, char** out) {
  if (!in || !out) return 4;
  *out = strdup(in);
  return *out ? 0 : 6;
}

int sec_init_thl_cache(sec_thlcache_t c) {
  if (!c) return 4;
  std::string path = listPath();
  // Equal size is refused as well, because the 0 byte must fit in stc_name.
  if (path.size() >= sizeof c->stc_name) return 4;
  sec__lock_init(&c->stc_mutex);
  pthread_mutex_init(&c->stc_swap, nullptr);
  pthread_mutex_init(&c->stc_load, nullptr);
  memcpy(c->stc_name, path.c_str(), path.size() + 1);
  c->stc_tstamp = c->stc_rstamp = 0;
  // An empty table is in place before the first load, so the cache can be searched even when
  // reload fails. A missing list makes this function return 21 with such an empty cache, and
  // sec__get_thl_cache can fill it later.
  c->stc_cache = new (std::nothrow) Snapshot;
  if (!c->stc_cache) return 6;
  return reload(c, true);
}

int sec__get_thl_cache(sec_thlcache_t c) {
  if (!c || !c->stc_cache) return 4;
  return reload(c, false);
}

int sec_get_host_token_from_cache(const char* host, sec_thlcache_t c, sec_buffer_t token) {
  if (!host || !*host || !c || !token) return 4;
  *token = {0, nullptr};
  std::string want = lower(host);
  sec__lock_read(&c->stc_mutex);
  // stc_swap is held until the token is copied, since reload may exchange and delete the table as
  // soon as it is released. The order is stc_mutex, then stc_swap.
  pthread_mutex_lock(&c->stc_swap);
  int rc = 16;
  if (auto* s = static_cast<Snapshot*>(c->stc_cache)) {
    // The binary search relies on snapshotOf's order and on lower-case keys, so want has to be
    // folded first. lower_bound gives the first name not below want, hence the test for equality.
    auto it = std::lower_bound(s->ids.begin(), s->ids.end(), want,
                               [](const auto& e, const std::string& k) { return e.first < k; });
    if (it != s->ids.end() && it->first == want) rc = copyToken(it->second, token);
  }
  pthread_mutex_unlock(&c->stc_swap);
  sec__unlock_read(&c->stc_mutex);
  return rc;
}

void sec_destroy_thl_cache(sec_thlcache_t c) {
  if (!c) return;
  // No lock is taken here, so no other thread may still use the cache. The Snapshot's destructor
  // wipes the tokens.
  delete static_cast<Snapshot*>(c->stc_cache);
  c->stc_cache = nullptr;
  pthread_mutex_destroy(&c->stc_swap);
  pthread_mutex_destroy(&c->stc_load);
  sec__lock_destroy(&c->stc_mutex);
}

}  // extern "C"
