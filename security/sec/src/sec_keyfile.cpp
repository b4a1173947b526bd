// Typed key files.
#include "vn/sec_keyfile.h"
#include "sec_wipe.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vn/bytes.h"
#include "vn/files.h"
#include "vn/sec_hbafiles.h"
#include "vn/sec_keys.h"

namespace {

// The destructor wipes the value before its vector frees it. Declaring it also means Key has no
// implicit move, so when File::keys grows each Key is copied and the old copy is wiped.
struct Key {
  uint32_t type = 0;
  int32_t version = 0;
  std::vector<uint8_t> value;
  ~Key() { vn::sec::wipe(value.data(), value.size()); }
};

struct File {
  uint32_t type = 0;
  int32_t active = 0;
  std::vector<Key> keys;
};

// Turns the errno from vn::read_file into this API's result. A file over the size limit gets 21,
// the same answer parse gives for malformed content.
int readResult(int e) {
  if (e == EACCES || e == EPERM) return 36;
  if (e == ENOMEM) return 6;
  if (e == ENOENT || e == ENOTDIR) return 37;
  if (e == EFBIG) return 21;
  return 23;
}

// Reads a header of five 32-bit words (magic, format, type, active version, count), then count
// records of type, version, length and value. On a nonzero result f may be partly filled, so its
// contents must not be used.
int parse(const uint8_t *data, size_t len, File &f) {
  vn::Reader r(data, len);
  uint32_t magic, format, count;
  if (!r.u32(magic) || !r.u32(format) || !r.u32(f.type) || !r.i32(f.active) || !r.u32(count)) return 21;
  // Each record has at least 12 bytes of fixed fields, so a larger count cannot fit. For a 48-byte
  // file, 48 / 12 = 4, and a count of 5 is refused before reserve() allocates for it.
  if (magic != SEC_KEYFILE_MAGIC || format != 1 || count == 0 || count > len / 12) return 21;
  bool active = false;
  f.keys.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t type, length;
    int32_t version;
    std::span<const uint8_t> v;
    if (!r.u32(type) || !r.i32(version) || !r.u32(length) || !r.view(length, v)) return 21;
    // The key as the services hold keys: the unmarshaller checks type and length.
    std::vector<uint8_t> one;
    vn::Writer w;
    w.u32(type).i32(version).u32(length).bytes(v);
    one = w.take();
    sec_buffer_desc b{int32_t(one.size()), one.data()};
    sec_key_desc k{};
    int rc = sec_unmarshal_typed_key(&b, &k);
    vn::sec::wipe(one.data(), one.size());
    if (rc) return 21;
    // The unmarshalled copy served only as a check. A failed unmarshal leaves k empty, so the
    // return above has nothing to release.
    sec_release_typed_key(&k);
    // One file holds one key type. Negative versions are refused because the calls below use -1 to
    // mean the active key or the next free version.
    if (type != f.type || version < 0) return 21;
    for (const Key &o : f.keys)
      if (o.version == version) return 21;
    if (version == f.active) active = true;
    Key &nk = f.keys.emplace_back();
    nk.type = type;
    nk.version = version;
    // The value is copied because load wipes the file buffer as soon as parse returns.
    nk.value.assign(v.begin(), v.end());
  }
  // Trailing bytes are an error, and the active version must name a key that is present;
  // sec_read_typed_key relies on this when it looks up the active key.
  if (!r.empty() || !active) return 21;
  return 0;
}

// Must write the fields in exactly the order parse reads them. The result holds the key values in
// plain, so the caller has to wipe it.
std::vector<uint8_t> encode(const File &f) {
  vn::Writer w;
  w.u32(SEC_KEYFILE_MAGIC).u32(1).u32(f.type).i32(f.active).u32(uint32_t(f.keys.size()));
  for (const Key &k : f.keys) w.u32(k.type).i32(k.version).u32(uint32_t(k.value.size())).bytes(k.value.data(), k.value.size());
  return w.take();
}

int load(const char *path, File &f) {
  std::vector<uint8_t> bytes;
  int e = vn::read_file(path, bytes, SEC_KEYFILE_MAX);
  if (e) return readResult(e);
  // An empty file reports 37, the same as a missing one; sec_write_typed_key tells the two apart
  // with access().
  int rc = bytes.empty() ? 37 : parse(bytes.data(), bytes.size(), f);
  vn::sec::wipe(bytes.data(), bytes.size());
  return rc;
}

int store(const char *path, const File &f) {
  std::vector<uint8_t> out = encode(f);
  int e = 0;
  int rc = sec__replace_file(path, out.data(), out.size(), 0600, &e);
  vn::sec::wipe(out.data(), out.size());
  if (rc == 12) return 36;
  if (rc == 21 || rc == 37) return 37;
  return rc;
}

int copyOut(const Key &k, sec_key_t key) {
  // Allocated with malloc because sec_release_typed_key calls free. The minimum of one byte keeps
  // a null from malloc(0) from looking like lack of memory.
  auto *v = static_cast<unsigned char *>(malloc(k.value.empty() ? 1 : k.value.size()));
  if (!v) return 6;
  if (!k.value.empty()) memcpy(v, k.value.data(), k.value.size());
  *key = {k.type, k.version, int32_t(k.value.size()), v, nullptr};
  return 0;
}

int lockFile(const char *path, int *fd) {
  int rc = sec__lock_beside(path, fd, nullptr);
  if (rc == 12) return 36;
  if (rc == 21) return 37;
  return rc;
}

}  // namespace

extern "C" {

int sec__parse_typed_keyfile(const void *data, size_t len, uint32_t *type, int32_t *active, int32_t *count) {
  if (!data && len) return 4;
  File f;
  // No data at all gives 37, as load does for an empty file. The outputs are optional and are set
  // only after the whole image parses.
  int rc = len ? parse(static_cast<const uint8_t *>(data), len, f) : 37;
  if (rc) return rc;
  if (type) *type = f.type;
  if (active) *active = f.active;
  if (count) *count = int32_t(f.keys.size());
  return 0;
}

int sec_read_typed_key(const char *path, int32_t version, sec_key_t key) {
  // Version -1 asks for the active key. The descriptor is then cleared before loading, so a
  // failure leaves it empty; a value it held before is overwritten, not freed.
  if (!path || !*path || !key || version < -1) return 4;
  *key = {};
  File f;
  int rc = load(path, f);
  if (rc) return rc;
  int32_t want = version == -1 ? f.active : version;
  for (const Key &k : f.keys)
    if (k.version == want) return copyOut(k, key);
  return 9;
}

int sec_read_typed_keyfile(const char *path, sec_buffer_t buf, int32_t *count, sec_key_t *keys) {
  if (!path || !*path || !buf || !count || (buf->value && !keys)) return 4;
  File f;
  int rc = load(path, f);
  if (rc) return rc;
  size_t need = f.keys.size() * sizeof(sec_key_desc);
  // With a null buf->value this is a size query that returns 0; a buffer that is too short gives
  // 7. Both report the needed length and the key count.
  if (!buf->value || size_t(buf->length) < need) {
    bool asked = buf->value != nullptr;
    buf->length = int32_t(need);
    *count = int32_t(f.keys.size());
    return asked ? 7 : 0;
  }
  auto *arr = static_cast<sec_key_t>(buf->value);
  // The active key first, then the others in file order.
  std::vector<size_t> order;
  // With versions 1, 2, 3 and 2 active, order becomes 1, 0, 2. Versions are unique, so one index
  // at most goes to the front.
  for (size_t i = 0; i < f.keys.size(); ++i)
    if (f.keys[i].version == f.active) order.insert(order.begin(), i);
    else order.push_back(i);
  for (size_t i = 0; i < order.size(); ++i) {
    rc = copyOut(f.keys[order[i]], &arr[i]);
    if (rc) {
      // Entry i was not filled, so only the ones before it own memory. On success the caller must
      // release each entry, as the values are allocated apart from the array.
      for (size_t j = 0; j < i; ++j) sec_release_typed_key(&arr[j]);
      return rc;
    }
  }
  *count = int32_t(f.keys.size());
  *keys = arr;
  return 0;
}

int sec_write_typed_key(const char *path, const sec_key_desc *key) {
  if (!path || !*path || !key || !key->value || key->length <= 0 || key->version < -1) return 4;
  sec_buffer_desc m{0, nullptr};
  // Marshalling is done only to check type and length; the bytes are wiped and dropped.
  int rc = sec_marshal_typed_key(key, &m);
  if (m.value) {
    vn::sec::wipe(m.value, size_t(m.length));
    free(m.value);
  }
  if (rc) return rc;
  int lk = -1;
  // The lock is held from before the load until after the store, so two writers that both honour
  // it cannot pick the same next version or lose each other's key.
  rc = lockFile(path, &lk);
  if (rc) return rc;
  File f;
  rc = load(path, f);
  // Only a path that does not exist starts a new file. An existing empty file also loads as 37 but
  // keeps that error.
  if (rc == 37 && access(path, F_OK) != 0) {
    f.type = key->type;
    rc = 0;
  }
  if (rc == 0 && f.type != key->type) rc = 27;
  int32_t version = key->version;
  if (rc == 0 && version == -1) {
    // Counted in 64 bits so that adding one cannot overflow. Versions 1 and 4 give 5, a new file
    // gives 1, and a highest version of INT32_MAX gives 9.
    int64_t high = 0;
    for (const Key &k : f.keys) high = k.version > high ? k.version : high;
    if (high >= INT32_MAX) rc = 9;
    else version = int32_t(high + 1);
  }
  for (const Key &k : f.keys)
    if (rc == 0 && k.version == version) rc = 9;
  if (rc == 0) {
    Key &nk = f.keys.emplace_back();
    nk.type = key->type;
    nk.version = version;
    nk.value.assign(key->value, key->value + key->length);
    // The key just written becomes the active one, even when its explicit version is lower than
    // others in the file.
    f.active = version;
    rc = store(path, f);
  }
  sec__unlock_beside(lk);
  return rc;
}

int sec_delete_typed_key(const char *path, int flags, uint32_t type, int32_t version) {
  if (!path || !*path || flags != 1 || version < 0) return 4;
  int lk = -1;
  int rc = lockFile(path, &lk);
  if (rc) return rc;
  File f;
  rc = load(path, f);
  if (rc == 0 && f.type != type) rc = 27;
  // The active key is checked under the lock: it may have changed since the caller looked.
  if (rc == 0 && version == f.active) rc = 35;
  if (rc == 0) {
    size_t i = 0;
    while (i < f.keys.size() && f.keys[i].version != version) ++i;
    // Since the active key is refused above, a delete never leaves zero keys, which parse would
    // reject.
    if (i == f.keys.size()) rc = 9;
    else {
      f.keys.erase(f.keys.begin() + long(i));
      rc = store(path, f);
    }
  }
  sec__unlock_beside(lk);
  return rc;
}

}  // extern "C"
