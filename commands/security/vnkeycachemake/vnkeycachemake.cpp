// vnkeycachemake: creates an on-disk cache of symmetric keys, or shows a cache's header.
#include <errno.h>
#include <nl_types.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vn/cu_msg.h"
#include "vn/hba_cmd.h"
#include "vn/sec_hostkey.h"
#include "vn/sec_keyfile.h"
#include "vn/sec_keys.h"
#include "vn/sec_skc.h"
#include "vn/vnhas_cmd_msg.h"
#include "vn/vnseclib_msg.h"

namespace {

// Checks the command line, then prints the header of an existing cache or builds a new one. For a
// build, generate first deals with whatever is already at the path, gets an optional
// pre-encryption key from pre_key, and puts the settings into a cache context. It then starts the
// context, waits for the cache to fill and syncs it, stopping at the first step that fails and
// reporting that routine by name. main validates type names and option combinations beforehand,
// and the later steps rely on it: they use the result of a type lookup without testing it for
// null.
const char kCmd[] = "vnkeycachemake";
nl_catd cat;
hbacmd::Printer pr;


// -m takes the three cache key types (rows 1 to 3), -t any of the six.
const hbacmd::KeyType* type_of(const char* s, bool cache_only) {
  return cache_only ? hbacmd::key_type(s, 1, 3) : hbacmd::key_type(s);
}
const char* type_name(uint32_t code) {
  const hbacmd::KeyType* t = hbacmd::key_type(code);
  // An unknown code prints as empty text, so the header report still has a string to show.
  return t ? t->name : "";
}

// The catalogue's word (yes, no).
const char* word(int row) { return cu_catgets_1(cat, VNSEC_MSG_SET, row, vnsec_msg_text(row)); }

// Hands rc back so that a caller can report and return in one expression. In
// syntax(lib_error(...)) the argument runs first, so the library error is printed before the
// syntax text.
int syntax(int rc) {
  pr.err(VNSEC_M_KEYCACHE_SYNTAX);
  return rc;
}

int lib_error(const char* routine, int rc) {
  pr.err(VNSEC_M_CMD_936, kCmd, routine, rc, "vnkeycachemake");
  return rc;
}

// A null pointer means the option was not given. Without -s the cache gets 128 keys.
struct Args {
  const char *c = nullptr, *k = nullptr, *m = nullptr, *n = nullptr, *t = nullptr;
  bool f = false, i = false, q = false;
  int32_t size = 128;
};

// The pre-encryption key, as the services hold keys.
int pre_key(const Args& a, sec_key_desc& key, bool& have) {
  // main lets through at most one key source. With none the result is 0 and have stays false; have
  // turns true only once key is filled, and callers release the key only then.
  have = false;
  int rc = 0;
  if (a.k) {
    std::vector<uint8_t> bytes;
    rc = sec__hex_to_bytes(a.k, SEC_TYPED_KEY_MAX, bytes, false);
    if (rc) return syntax(lib_error("sec__hex_to_bytes", rc));
    // tmp only borrows the decoded bytes: "0a1B" gives length 2. Marshalling and unmarshalling it
    // gives key a value that does not depend on bytes, which is wiped below and ends with this
    // block. The lookup cannot be null here, since main checked -t and requires it with -k.
    sec_key_desc tmp{type_of(a.t, false)->code, -1, int32_t(bytes.size()), bytes.data(), nullptr};
    sec_buffer_desc m{0, nullptr};
    rc = sec_marshal_typed_key(&tmp, &m);
    if (rc == 0) rc = sec_unmarshal_typed_key(&m, &key);
    if (m.value) {
      // The marshalled form holds the key in clear. explicit_bzero is used because a plain memset
      // just before free may be optimised away.
      explicit_bzero(m.value, size_t(m.length));
      free(m.value);
    }
    explicit_bzero(bytes.data(), bytes.size());
    if (rc) return syntax(lib_error("sec_unmarshal_typed_key", rc));
  } else if (a.n) {
    rc = sec_read_typed_key(a.n, -1, &key);
    if (rc) return syntax(lib_error("sec_read_typed_key", rc));
  } else if (a.q) {
    sec_buffer_desc tok{0, nullptr};
    rc = sec__get_localhost_token(SEC_HOSTKEY_PRIVATE, 1, 1, &tok);
    int method = 0;
    if (rc == 0 && sec_parse_host_token_header(tok.value, size_t(tok.length), nullptr, nullptr, &method) != 0) rc = 27;
    if (rc == 0) {
      // Only the part after the header becomes the key. It is copied to a block of its own because
      // the token is released below, and key then owns that block.
      size_t n = size_t(tok.length) - SEC_HOSTKEY_HEADER;
      auto* v = static_cast<unsigned char*>(malloc(n));
      if (!v) rc = 6;
      else {
        memcpy(v, static_cast<unsigned char*>(tok.value) + SEC_HOSTKEY_HEADER, n);
        key = {method == SEC_HOSTKEY_RSA512 ? 0x00040305u : 0x00050306u, 0, int32_t(n), v, nullptr};
      }
    }
    sec_release_host_token(&tok);
    if (rc) return syntax(lib_error("sec_read_host_keys", rc));
  } else {
    return 0;
  }
  have = true;
  return 0;
}

int interrogate(const Args& a) {
  int32_t version = 0, reads = 0, count = 0;
  uint32_t type = 0, flags = 0;
  int rc = sec__skc_read_keycache_header(a.c, &version, &reads, &type, &count, &flags);
  if (rc) return lib_error("sec__skc_read_keycache_header", rc);
  // Copies, so the second catalogue lookup cannot disturb the first word.
  std::string yes = word(VNSEC_M_YES), no = word(VNSEC_M_NO);
  vnhas_cmd_print_msg(cat, kCmd, VNHAS_MSG_REPORT, VNSEC_M_KEYCACHE_INFO, a.c, version, reads, type_name(type), count,
                      ((flags & SEC_SKC_PREENCRYPTED) ? yes : no).c_str());
  return 0;
}

int generate(const Args& a) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link at this path is refused as not a regular file
  // instead of leading to its target.
  if (lstat(a.c, &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      pr.err(VNSEC_M_KEYCACHE_276, "vnkeycachemake:105", int(st.st_mode & S_IFMT));
      return 105;
    }
    if (!a.f) {
      vnhas_cmd_print_msg(cat, kCmd, VNHAS_MSG_REPORT, VNSEC_M_KEYCACHE_EXISTS);
      // The question has no guaranteed newline or flush of its own, so it is pushed out before the
      // program waits for input.
      fflush(stdout);
      char line[130] = {};
      if (!fgets(line, sizeof line, stdin)) return 0;
      // fgets keeps the newline, which would spoil the comparison. Where the catalogue's word is
      // "yes", the input "YES\n" becomes "YES" and matches. Other answers and end of input return
      // 0 with the old cache untouched.
      line[strcspn(line, "\n")] = 0;
      if (strcasecmp(line, word(VNSEC_M_YES)) != 0) return 0;
    }
    // The old cache stays until the new one is complete and renamed over it.
  } else if (errno != ENOENT) {
    // ENOENT is the ordinary case of a new cache and skips this branch. A denied search path gives
    // 36, other failures 105.
    int e = errno;
    if (e == EACCES) {
      pr.err(VNSEC_M_KEYCACHE_273, "vnkeycachemake:100");
      return 36;
    }
    if (e == ENOTDIR) {
      pr.err(VNSEC_M_KEYCACHE_274, "vnkeycachemake:101");
      return 105;
    }
    pr.err(VNSEC_M_KEYCACHE_275, "vnkeycachemake:102", e);
    return 105;
  }
  sec_key_desc pre{};
  bool have = false;
  int rc = pre_key(a, pre, have);
  if (rc) return rc;
  sec_skc_ctx_t ctx = nullptr;
  rc = sec_skc_alloc_context(&ctx);
  if (rc) {
    // The shared release further down is not reached from here, so the key is dropped now.
    if (have) sec_release_typed_key(&pre);
    return lib_error("sec_skc_alloc_context", rc);
  }
  uint32_t type = a.m ? type_of(a.m, true)->code : 0x00010202u;
  // step names the routine about to run and changes only while rc is 0, so after a failure it
  // still names the call that failed. The attribute calls share one name.
  const char* step = "sec_skc_set_ctx_attribute";
  if (have) rc = sec_skc_set_ctx_attribute(ctx, SEC_SKC_ATTR_PREKEY, &pre);
  if (rc == 0) rc = sec_skc_set_ctx_attribute(ctx, SEC_SKC_ATTR_FILE, a.c);
  if (rc == 0) rc = sec_skc_set_ctx_attribute(ctx, SEC_SKC_ATTR_KEYTYPE, &type);
  if (rc == 0) rc = sec_skc_set_ctx_attribute(ctx, SEC_SKC_ATTR_NKEYS, &a.size);
  if (rc == 0) {
    step = "sec_skc_start_context";
    rc = sec_skc_start_context(ctx);
    // A result of 1 from the start counts as success, so the wait still takes place.
    if (rc == 1) rc = 0;
  }
  if (rc == 0) {
    step = "sec__skc_fullcache_wait";
    rc = sec__skc_fullcache_wait(ctx);
  }
  if (rc == 0) {
    step = "sec_skc_sync_context";
    rc = sec_skc_sync_context(ctx, 0);
  }
  // Runs after success and failure alike. The context goes before the key, whose address it was
  // given.
  sec_skc_end_context(&ctx);
  if (have) sec_release_typed_key(&pre);
  return rc ? lib_error(step, rc) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  vnhas_cmd_open_msgcat(&cat);
  pr = {cat, kCmd};
  Args a;
  int seen[128] = {};
  int c;
  // With the leading colon getopt prints nothing itself and returns ':' for a missing value.
  while ((c = getopt(argc, argv, ":c:fhk:im:n:qs:t:")) != -1) {
    if (c == '?' || c == ':') {
      pr.err(VNSEC_M_KEYCACHE_265);
      return syntax(4);
    }
    // Only -c, -m, -n, -t and -k have a message for a second use. Others may repeat, and the last
    // -s wins: -s 10 -s 20 asks for 20 keys.
    int twice = seen[c]++ ? (c == 'c'   ? VNSEC_M_KEYCACHE_260
                             : c == 'm' ? VNSEC_M_KEYCACHE_261
                             : c == 'n' ? VNSEC_M_KEYCACHE_262
                             : c == 't' ? VNSEC_M_KEYCACHE_263
                             : c == 'k' ? VNSEC_M_KEYCACHE_279
                                        : 0)
                          : 0;
    if (twice) {
      pr.err(twice);
      return syntax(4);
    }
    switch (c) {
      case 'c': a.c = optarg; break;
      case 'f': a.f = true; break;
      case 'h': pr.err(VNSEC_M_KEYCACHE_USAGE); return 0;
      case 'k': a.k = optarg; break;
      case 'i': a.i = true; break;
      case 'm': a.m = optarg; break;
      case 'n': a.n = optarg; break;
      case 'q': a.q = true; break;
      case 's': {
        char* end = nullptr;
        errno = 0;
        long n = strtol(optarg, &end, 10);
        // strtol accepts leading blanks and a plus sign, so a space or '+' in front is refused
        // here. *end catches "12x", errno catches overflow, and the range is tested on the long
        // before it is narrowed.
        if (!*optarg || *end || errno || n < 1 || n > SEC_SKC_MAX_KEYS || optarg[0] == '+' || optarg[0] == ' ') {
          pr.err(VNSEC_M_KEYCACHE_SIZE);
          return syntax(4);
        }
        a.size = int32_t(n);
        break;
      }
      case 't': a.t = optarg; break;
    }
  }
  if (optind < argc) {
    pr.err(VNSEC_M_KEYCACHE_265);
    return syntax(4);
  }
  // The first condition that holds picks the message, so later ones may rely on earlier ones. The
  // sum counts key sources, with -k and -t together as one: -k -t gives 1 and passes, while adding
  // -q gives 2 and is refused.
  int check = !a.c                                               ? VNSEC_M_KEYCACHE_266
              : a.i && (a.n || a.k || a.t || a.q || a.f)         ? VNSEC_M_KEYCACHE_267
              : (a.n != nullptr) + (a.k || a.t) + a.q > 1         ? VNSEC_M_KEYCACHE_268
              : a.m && !type_of(a.m, true)                        ? VNSEC_M_KEYCACHE_269
              : (a.k != nullptr) != (a.t != nullptr)              ? VNSEC_M_KEYCACHE_270
              : a.k && (!*a.k || strlen(a.k) % 2 || strspn(a.k, "0123456789abcdefABCDEF") != strlen(a.k))
                  ? VNSEC_M_KEYCACHE_272
              : a.t && !type_of(a.t, false) ? VNSEC_M_KEYCACHE_271
                                            : 0;
  if (check) {
    if (check == VNSEC_M_KEYCACHE_271) pr.err(check, a.t);
    else pr.err(check);
    return syntax(4);
  }
  return a.i ? interrogate(a) : generate(a);
}
