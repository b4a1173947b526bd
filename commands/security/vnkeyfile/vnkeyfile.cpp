// vnkeyfile: lists, adds and deletes keys of a typed key file.
#include <nl_types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vn/hba_cmd.h"
#include "vn/sec_keyfile.h"
#include "vn/sec_keys.h"
#include "vn/vnhas_cmd_msg.h"
#include "vn/vnseclib_msg.h"

namespace {

// Parses the options, then adds or deletes a key in a typed key file, lists the file, or does one
// edit followed by a listing. Each action checks its own text arguments, calls the key file
// library and turns the library's code into a message and an exit status. A status of 4 means bad
// arguments and makes main print the usage text as well. A step runs only if the one before it
// returned 0.
const char kCmd[] = "vnkeyfile";
nl_catd cat;

hbacmd::Printer pr;


using Type = hbacmd::KeyType;

// Letters, digits and underscores only, then the table's names without regard to case.
const Type* type_by_name(const char* s) {
  // The cast matters because isalnum is undefined for negative values, which a plain char above
  // 127 may have.
  for (const char* p = s; *p; ++p)
    if (!(isalnum(static_cast<unsigned char>(*p)) || *p == '_')) return nullptr;
  return hbacmd::key_type(s);
}
const Type* type_by_code(uint32_t c) { return hbacmd::key_type(c); }

// Decimal digits only, within the range of a version.
bool version_of(const char* s, int32_t* v) {
  // Ten digits are enough for INT32_MAX and keep the sum far from overflowing a long long. Leading
  // zeros count towards the ten.
  if (!*s || strlen(s) > 10) return false;
  long long n = 0;
  for (const char* p = s; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + (*p - '0');
  }
  // 2147483647 passes and 2147483648 is refused. The output is not written on a refusal.
  if (n > INT32_MAX) return false;
  *v = int32_t(n);
  return true;
}

// The pointers refer to argv; null means the option was not given.
struct Args {
  const char *file = nullptr, *key = nullptr, *type = nullptr, *version = nullptr;
};

void internal(const char* routine, int rc, const char* caller) { pr.err(VNSEC_M_KEYFILE_556, routine, rc, caller); }

// Failures of reading the file, alike for every action.
int read_failure(int rc, const char* path, const char* routine, const char* caller) {
  // Codes with a case keep their number as the exit status. Others are printed with the routine
  // and caller names and become 23.
  switch (rc) {
    case 6: pr.err(VNSEC_M_KEYFILE_566); return 6;
    case 9: pr.err(VNSEC_M_KEYFILE_567, path, 0); return 9;
    case 21: pr.err(VNSEC_M_KEYFILE_559, path); return 21;
    case 30: pr.err(VNSEC_M_KEYFILE_558); return 30;
    case 36: pr.err(VNSEC_M_KEYFILE_560, path); return 36;
    case 37: pr.err(VNSEC_M_KEYFILE_561, path); return 37;
    default: internal(routine, rc, caller); return 23;
  }
}

// Type, version and key text are checked first, each fault returning 4. The key is then marshalled
// as a trial and only after that written to the file.
int add(const Args& a) {
  const Type* t = type_by_name(a.type);
  if (!t) {
    pr.err(VNSEC_M_KEYFILE_552, a.type);
    return 4;
  }
  // Without -v this -1 goes through to the writer in place of a number.
  int32_t version = -1;
  if (a.version && !version_of(a.version, &version)) {
    pr.err(VNSEC_M_KEYFILE_553, a.version);
    return 4;
  }
  // The length is checked before any conversion.
  if (strlen(a.key) > 2 * 1024) {
    pr.err(VNSEC_M_KEYFILE_555);
    return 4;
  }
  std::vector<uint8_t> bytes;
  // The limit agrees with the length test above, as 2048 hex digits make 1024 bytes. Empty key
  // text decodes to no bytes and is refused too.
  int rc = sec__hex_to_bytes(a.key, 1024, bytes, false);
  if (rc || bytes.empty()) {
    pr.err(VNSEC_M_KEYFILE_554, a.key);
    return 4;
  }
  // key only points into bytes, so bytes must stay intact until the write has returned.
  sec_key_desc key{t->code, version, int32_t(bytes.size()), bytes.data(), nullptr};
  sec_buffer_desc m{0, nullptr};
  rc = sec_marshal_typed_key(&key, &m);
  // The marshalled copy is not used further; only its result code matters, so that a key that
  // cannot be marshalled is turned down before the file is opened for writing.
  if (m.value) {
    explicit_bzero(m.value, size_t(m.length));
    free(m.value);
  }
  if (rc) {
    explicit_bzero(bytes.data(), bytes.size());
    if (rc == 6) pr.err(VNSEC_M_KEYFILE_555);
    else if (rc == 27) pr.err(VNSEC_M_KEYFILE_554, a.key);
    else internal("sec_marshal_typed_key", rc, "vnkeyfile_add_key");
    return rc == 6 || rc == 27 ? rc : 23;
  }
  rc = sec_write_typed_key(a.file, &key);
  // Wiped before the result is examined, so no return below leaves the decoded key behind.
  explicit_bzero(bytes.data(), bytes.size());
  switch (rc) {
    case 0: return 0;
    case 6: pr.err(VNSEC_M_KEYFILE_566); return 6;
    case 9: pr.err(VNSEC_M_KEYFILE_563, a.file, version); return 9;
    case 21: pr.err(VNSEC_M_KEYFILE_559, a.file); return 21;
    case 27: pr.err(VNSEC_M_KEYFILE_564, a.file, t->name); return 27;
    case 30: pr.err(VNSEC_M_KEYFILE_558); return 30;
    case 36: pr.err(VNSEC_M_KEYFILE_560, a.file); return 36;
    case 37: pr.err(VNSEC_M_KEYFILE_557, hbacmd::dir_of(a.file).c_str()); return 37;
    default: internal("sec_write_typed_key", rc, "vnkeyfile_add_key"); return 23;
  }
}

int del(const Args& a) {
  int32_t version = 0;
  if (!version_of(a.version, &version)) {
    pr.err(VNSEC_M_KEYFILE_553, a.version);
    return 4;
  }
  // The type is optional here and serves only as a check against the type found in the file.
  const Type* t = nullptr;
  if (a.type && !(t = type_by_name(a.type))) {
    pr.err(VNSEC_M_KEYFILE_552, a.type);
    return 4;
  }
  sec_key_desc active{};
  // The active key is read first because the delete call needs the file's type and the active
  // version must not be deleted.
  int rc = sec_read_typed_key(a.file, -1, &active);
  // A 9 would be reported as a missing version, but the user named none for this read, so it
  // becomes an internal failure.
  if (rc) return read_failure(rc == 9 ? 23 : rc, a.file, "sec_read_typed_key", "vnkeyfile_delete_key");
  // Both values are taken before the release, after which active may not be used.
  uint32_t type = active.type;
  int32_t current = active.version;
  sec_release_typed_key(&active);
  if (t && t->code != type) {
    pr.err(VNSEC_M_KEYFILE_564, a.file, t->name);
    return 4;
  }
  // Caught before the library is asked. The library's 35 below covers a version that became active
  // after this read, with the same message and status.
  if (version == current) {
    pr.err(VNSEC_M_KEYFILE_565, a.file, version);
    return 9;
  }
  rc = sec_delete_typed_key(a.file, 1, type, version);
  switch (rc) {
    case 0: return 0;
    case 6: pr.err(VNSEC_M_KEYFILE_562); return 6;
    case 9: pr.err(VNSEC_M_KEYFILE_567, a.file, version); return 9;
    case 35: pr.err(VNSEC_M_KEYFILE_565, a.file, version); return 9;  // became active meanwhile
    case 27: {
      const Type* ft = type_by_code(type);
      pr.err(VNSEC_M_KEYFILE_564, a.file, ft ? ft->name : "");
      return 27;
    }
    case 21:
    case 30:
    case 36:
    case 37: return read_failure(rc, a.file, "sec_delete_typed_key", "vnkeyfile_delete_key");
    default: internal("sec_delete_typed_key", rc, "vnkeyfile_delete_key"); return 23;
  }
}

void type_lines(uint32_t code) {
  const Type* t = type_by_code(code);
  if (!t) {
    pr.out(VNSEC_M_KEYFILE_TYPE_UNKNOWN);
    return;
  }
  pr.out(VNSEC_M_KEYFILE_TYPE, t->name);
  pr.out(VNSEC_M_KEYFILE_TYPEDESC, t->digest, t->cipher);
}

// Prints the key and then releases it, so the caller must not use k afterwards.
void print_key(sec_key_desc& k) {
  type_lines(k.type);
  pr.out(VNSEC_M_KEYFILE_VERSION, k.version);
  pr.out(VNSEC_M_KEYFILE_LENGTH, k.length);
  pr.out(VNSEC_M_KEYFILE_VALUE);
  // Two digits for each byte keep leading zeros: 0x0a 0xff prints as 0aff.
  for (int32_t i = 0; i < k.length; ++i) printf("%02x", k.value[i]);
  printf("\n");
  sec_release_typed_key(&k);
}

int list(const Args& a, bool one) {
  if (one) {
    int32_t version = 0;
    if (!version_of(a.version, &version)) {
      pr.err(VNSEC_M_KEYFILE_553, a.version);
      return 4;
    }
    sec_key_desc k{};
    int rc = sec_read_typed_key(a.file, version, &k);
    if (rc == 9) {
      pr.err(VNSEC_M_KEYFILE_567, a.file, version);
      return 9;
    }
    if (rc) return read_failure(rc, a.file, "sec_read_typed_key", "vnkeyfile_list_key");
    print_key(k);
    return 0;
  }
  // Two calls, the first for the size; a file grown in between is asked again.
  int rc = 0;
  int32_t count = 0;
  sec_key_t keys = nullptr;
  std::vector<unsigned char> space;
  // The first pass offers no space and learns the size from buf.length. If 300 bytes are needed,
  // the second pass offers 300 and leaves through the break. A file that keeps growing gets nine
  // calls at most, after which a 7 is reported as 23.
  for (int attempt = 0;; ++attempt) {
    sec_buffer_desc buf{int32_t(space.size()), space.empty() ? nullptr : space.data()};
    rc = sec_read_typed_keyfile(a.file, &buf, &count, &keys);
    if (rc == 0 && !space.empty()) break;
    if ((rc == 0 || rc == 7) && attempt < 8) {
      try {
        // A reported size of 0 still allocates one byte, since the break requires a buffer that is
        // not empty.
        space.assign(size_t(buf.length) ? size_t(buf.length) : 1, 0);
      } catch (const std::bad_alloc&) {
        pr.err(VNSEC_M_KEYFILE_566);
        return 6;
      }
      continue;
    }
    return read_failure(rc == 7 ? 23 : rc, a.file, "sec_read_typed_keyfile", "vnkeyfile_list_keys");
  }
  // keys[0] is read below, so a file without keys must leave here.
  if (count < 1) {
    pr.err(VNSEC_M_KEYFILE_561, a.file);
    return 37;
  }
  pr.out(VNSEC_M_KEYFILE_EQUALS);
  pr.out(VNSEC_M_KEYFILE_PATH, a.file);
  type_lines(keys[0].type);
  pr.out(VNSEC_M_KEYFILE_COUNT, count);
  // The first entry supplies the active version, so this line relies on the order in which the
  // library returns the keys.
  pr.out(VNSEC_M_KEYFILE_ACTIVE, keys[0].version);
  for (int32_t i = 0; i < count; ++i) {
    pr.out(VNSEC_M_KEYFILE_DASHES);
    print_key(keys[i]);
  }
  pr.out(VNSEC_M_KEYFILE_EQUALS);
  // Wiped only after the last key is printed, because the keys were read into this buffer.
  explicit_bzero(space.data(), space.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vnhas_cmd_open_msgcat(&cat);
  pr = {cat, kCmd};
  int seen[128] = {};
  Args a;
  bool bad = false;
  int c;
  auto end4 = [] {
    pr.err(VNSEC_M_KEYFILE_USAGE);
    return 4;
  };
  while ((c = getopt(argc, argv, "adf:hk:lt:v:")) != -1) {
    if (c == '?' || c == ':') {
      pr.err(VNSEC_M_KEYFILE_OPT);
      bad = true;
      // Parsing goes on so that further bad options are reported in the same run, whereas a
      // repeated option ends it at once.
      continue;
    }
    if (seen[c]++) {
      char name[3] = {'-', char(c), 0};
      pr.err(VNSEC_M_KEYFILE_TWICE, name);
      return end4();
    }
    if (c == 'f') a.file = optarg;
    if (c == 'k') a.key = optarg;
    if (c == 't') a.type = optarg;
    if (c == 'v') a.version = optarg;
    // Help does not stop the parsing. Alone it leaves no action set, so the command ends with 0
    // below.
    if (c == 'h') pr.err(VNSEC_M_KEYFILE_USAGE);
  }
  if (optind < argc) {
    pr.err(VNSEC_M_KEYFILE_OPT);
    bad = true;
  }
  // A bad option ends the command: nothing runs on a command line that was not understood.
  if (bad) return end4();
  if (a.file && strlen(a.file) > 4096) {
    pr.err(VNSEC_M_KEYFILE_OPT);
    return end4();
  }
  if (seen['a'] && seen['d']) {
    pr.err(VNSEC_M_KEYFILE_551, "-a", "-d");
    return end4();
  }
  bool any = seen['a'] || seen['d'] || seen['l'];
  // Adding needs a file, a type and a key, with the version optional; deleting needs a file and a
  // version.
  if (argc < 2 || (seen['a'] && (!a.file || !a.type || !a.key)) || (seen['d'] && (!a.file || !a.version)) ||
      (seen['l'] && !a.file)) {
    pr.err(VNSEC_M_KEYFILE_REQ);
    return end4();
  }
  if (!any) return 0;
  int rc = 0;
  if (seen['a']) rc = add(a);
  if (rc == 0 && seen['d']) rc = del(a);
  // -v picks a single key only when listing alone. After -a or -d it belonged to that edit, so the
  // whole file is shown.
  if (rc == 0 && seen['l']) rc = list(a, a.version && !seen['a'] && !seen['d']);
  if (rc == 4) return end4();
  return rc;
}
