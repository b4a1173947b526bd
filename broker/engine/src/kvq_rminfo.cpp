// kvq_rminfo: the reader of the managers' definition files. The whole file is read once
// (bounded), then cut into lines and scanned; nothing of the text is trusted.
#include "kvqd_rminfo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "vn/root.h"

namespace {

enum AttrType { kInt, kString, kKeywords };
struct AttrDef {
  const char *name;
  AttrType type;
  // One distinct bit per attribute. It marks the attribute in `Parsed::seen`, is tested against
  // `kRequired`, and selects the case in `parse_attribute`, so a new row needs a case there too;
  // otherwise its value would be parsed into `idle_time`.
  uint16_t bit;
};
// Table order decides the order in which a missing required attribute is named.
constexpr AttrDef rm_attrs[] = {
    {"ClassKey", kInt, 0x01},        {"StartCommand", kString, 0x02},
    {"StopCommand", kString, 0x04},  {"StartTime", kInt, 0x08},
    {"Properties", kKeywords, 0x10}, {"UserName", kString, 0x20},
    {"StartCondition", kString, 0x40}, {"ShutdownIdleTime", kInt, 0x80},
};
// Covers ClassKey, StartCommand, StopCommand and StartTime, the first four rows of the table.
constexpr uint16_t kRequired = 0x0F;

struct Keyword {
  const char *name;
  uint16_t value;
};
constexpr Keyword kw_props[] = {
    {"MkDirs", RM_PROP_MKDIRS},
    {"AutoStart", RM_PROP_AUTOSTART},
    {"ReqClCfgStat", RM_PROP_REQ_CLCFG},
    {"ReqIPStat", RM_PROP_REQ_IP},
    {"ReqPeerNodeStat", RM_PROP_REQ_PEER_NODE},
    {"ReqManagedNodeStat", RM_PROP_REQ_MANAGED_NODE},
    {"ReqMCPNodeStat", RM_PROP_REQ_MCP_NODE},
    {"ExplicitSuspend", RM_PROP_EXPLICIT_SUSPEND},
    {"ImplicitSuspend", RM_PROP_IMPLICIT_SUSPEND},
};

constexpr size_t kMaxPiece = 1022;  // characters of one line read at a time

// The error name outlives the call (the caller logs and traces it afterwards).
std::string g_err_name;

bool blank(char c) { return c == ' ' || c == '\t'; }

// What the attribute lines have given so far. An optional attribute that never appears keeps its
// zero or empty string, and `make_record` copies that as it stands.
struct Parsed {
  uint16_t seen = 0;
  uint16_t props = 0, classkey = 0, start_time = 0, idle_time = 0;
  std::string strings[4];  // start, stop, user, condition
};

// What a value parser reports; the caller adds the line number. `position` is 1-based within the
// line, 0 when the error concerns the whole line. `name` may view the file's bytes, so it holds
// only as long as they do.
struct Failure {
  int code;
  uint32_t position;
  std::string_view name;
};

// Copies `name` before handing out a pointer to it: it may be a view into the file buffer, which
// `kvq_get_rm_info` releases on return. Returns `code` so that callers can fail in one statement,
// and accepts a null `err`.
int fail(kvq_rminfo_err_t *err, int code, uint32_t line, uint32_t pos, std::string_view name,
         int sys_errno = 0) {
  g_err_name.assign(name);
  if (err) {
    err->rre_errno = sys_errno;
    err->rre_error_line = line;
    err->rre_error_position = pos;
    err->rre_error_name = g_err_name.data();
  }
  return code;
}

// A string value; `p0` is the 1-based position of its first character.
bool parse_string(std::string_view v, uint32_t p0, std::string &out, Failure &f) {
  // `v` must not be empty, as `v[0]` is read at once; `parse_attribute` refuses empty values
  // first. Trailing blanks are gone by then, so a blank met in an unquoted value is always inside
  // it.
  size_t k = 0;
  bool quoted = v[0] == '"';
  if (quoted) {
    if (v.size() == 1) {
      f = {RMI_QUOTE, p0, {}};
      return false;
    }
    k = 1;
  }
  for (;;) {
    if (k >= v.size()) {
      if (!quoted) return true;
      f = {RMI_QUOTE, p0, {}};
      return false;
    }
    char c = v[k];
    if (c == '"') {
      if (quoted) return true;  // text after the closing quote is ignored
      f = {RMI_QUOTE, static_cast<uint32_t>(p0 + k), {}};
      return false;
    }
    if (c == '\\') {
      // Only `\\` and `\"` are escapes. The position reported is that of the character after the
      // backslash: for `a\n` with p0 = 10, the backslash is at 11 and the error at 12.
      if (k + 1 >= v.size() || (v[k + 1] != '\\' && v[k + 1] != '"')) {
        f = {RMI_BAD_VALUE, static_cast<uint32_t>(p0 + k + 1), {}};
        return false;
      }
      out += v[k + 1];
      k += 2;
      continue;
    }
    if (!quoted && blank(c)) {
      f = {RMI_BAD_VALUE, static_cast<uint32_t>(p0 + k), {}};
      return false;
    }
    out += c;
    ++k;
  }
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Above any base, so the digit loop stops at such a character.
  return 99;
}

// Unsigned, with the base taken from the prefix; kept in 16 bits.
bool parse_int(std::string_view v, uint32_t p0, uint16_t &out, Failure &f) {
  size_t k = 0;
  int base = 10;
  // Hexadecimal needs a digit after the prefix: "0x1F" gives 31, while a bare "0x" falls through
  // to octal and fails at the "x". "010" gives 8, and "09" fails at the 9.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X') && digit_value(v[2]) < 16) {
    base = 16;
    k = 2;
  } else if (v[0] == '0') {
    base = 8;
  }
  uint32_t acc = 0;  // wraps: only the low 16 bits are kept
  for (; k < v.size() && digit_value(v[k]) < base; ++k)
    acc = acc * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit_value(v[k]));
  // The whole value must be digits, so a sign or a trailing word is refused at its own position.
  if (k < v.size()) {
    f = {RMI_BAD_VALUE, static_cast<uint32_t>(p0 + k), {}};
    return false;
  }
  out = static_cast<uint16_t>(acc);
  return true;
}

bool parse_keywords(std::string_view v, uint32_t p0, uint16_t &out, Failure &f) {
  uint16_t seen = 0;
  size_t start = 0;
  for (;;) {
    size_t comma = v.find(',', start);
    // Pieces are compared exactly, blanks and case included. In "MkDirs, AutoStart" the second
    // piece starts with a blank and is unknown, as is the empty piece after a trailing comma.
    std::string_view kw = v.substr(start, comma == std::string_view::npos ? v.npos : comma - start);
    const Keyword *hit = nullptr;
    for (const Keyword &k : kw_props)
      if (kw == k.name) hit = &k;
    uint32_t pos = static_cast<uint32_t>(p0 + start);
    if (!hit) {
      f = {RMI_UNKNOWN_KEYWORD, pos, kw};
      return false;
    }
    if (seen & hit->value) {
      f = {RMI_KEYWORD_TWICE, pos, kw};
      return false;
    }
    seen |= hit->value;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Written only once every keyword is accepted, e.g. "MkDirs,AutoStart" gives 0x003.
  out = seen;
  return true;
}

// One attribute line (it begins with a blank or tab).
bool parse_attribute(std::string_view text, Parsed &p, Failure &f) {
  // `text` keeps its leading blanks, so indexes turn into line positions by adding 1. For a tab
  // and then "ClassKey=5", i = 1, j = 9 and the value starts at position 11, which is j + 2.
  size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  size_t j = i;
  while (j < text.size() && !blank(text[j]) && text[j] != '=') ++j;
  std::string_view name = text.substr(i, j - i);
  // The "=" must touch the name: with "ClassKey =5" the scan stops at the blank and the line is
  // refused.
  if (j >= text.size() || text[j] != '=') {
    f = {RMI_NO_EQUALS, static_cast<uint32_t>(j + 1), {}};
    return false;
  }
  const AttrDef *a = nullptr;
  for (const AttrDef &d : rm_attrs)
    if (name == d.name) a = &d;
  if (!a) {
    f = {RMI_UNKNOWN_ATTR, static_cast<uint32_t>(i + 1), name};
    return false;
  }
  std::string_view v = text.substr(j + 1);
  uint32_t p0 = static_cast<uint32_t>(j + 2);
  if (v.empty() || blank(v[0])) {
    f = {RMI_EMPTY_VALUE, p0, {}};
    return false;
  }
  if (p.seen & a->bit) {
    f = {RMI_ATTR_TWICE, 0, a->name};
    return false;
  }
  p.seen |= a->bit;
  switch (a->bit) {
    case 0x01: return parse_int(v, p0, p.classkey, f);
    case 0x02: return parse_string(v, p0, p.strings[0], f);
    case 0x04: return parse_string(v, p0, p.strings[1], f);
    case 0x08: return parse_int(v, p0, p.start_time, f);
    case 0x10: return parse_keywords(v, p0, p.props, f);
    case 0x20: return parse_string(v, p0, p.strings[2], f);
    case 0x40: return parse_string(v, p0, p.strings[3], f);
    default: return parse_int(v, p0, p.idle_time, f);
  }
}

// The part of a raw line that counts: cut at "//" outside quotes, trailing blanks stripped;
// empty for comments and lines without a significant character.
std::string_view significant_part(std::string_view raw) {
  // Quotes and slashes alone do not make a line significant. A "#" starts a comment only before
  // the first significant character, so one inside a value is kept.
  bool in_quotes = false, significant = false;
  size_t end = raw.size();
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (blank(c)) continue;
    if (c == '"') {
      in_quotes = !in_quotes;
      continue;
    }
    if (c == '#' && !significant) return {};
    if (c == '/') {
      if (!in_quotes && i + 1 < raw.size() && raw[i + 1] == '/') {
        end = i;
        break;
      }
      continue;
    }
    significant = true;
  }
  if (!significant) return {};
  // Leading blanks stay because they tell an attribute line from a stanza line. An unquoted value
  // starting with "//" is cut away here and then counts as empty; in quotes it survives.
  std::string_view t = raw.substr(0, end);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  return t;
}

rsrc_manager_t *make_record(const char *name, const Parsed &p) {
  const std::string *s = p.strings;
  size_t nlen = std::strlen(name);
  // Record and strings share one block, which lets a single free release them all. The 5 is for
  // the terminating zeros: a name of 3 and two commands of 4 characters need 3 + 4 + 4 + 5 = 16
  // bytes behind the struct.
  size_t total = sizeof(rsrc_manager_t) + nlen + s[0].size() + s[1].size() + s[2].size() +
                 s[3].size() + 5;
  auto *r = static_cast<rsrc_manager_t *>(std::malloc(total));
  if (!r) return nullptr;
  std::memset(r, 0, sizeof *r);
  r->rm_props = p.props;
  r->rm_start_time = p.start_time;
  r->rm_classkey = p.classkey;
  r->rm_idle_time = p.idle_time;
  char *at = reinterpret_cast<char *>(r + 1);
  // Copies one string to the next free place and returns its start. An absent string becomes a
  // pointer to "", not null. The strings put here must be the ones summed in `total`.
  auto put = [&](const char *src, size_t len) {
    char *d = at;
    std::memcpy(d, src, len);
    d[len] = 0;
    at += len + 1;
    return d;
  };
  r->rm_name = put(name, nlen);
  r->rm_start_cmd = put(s[0].data(), s[0].size());
  r->rm_stop_cmd = put(s[1].data(), s[1].size());
  r->rm_user_name = put(s[2].data(), s[2].size());
  r->rm_condition_name = put(s[3].data(), s[3].size());
  return r;
}

}  // namespace

int kvq_parse_rm_info(const char *name, const uint8_t *data, size_t len, rsrc_manager_t **out,
                      kvq_rminfo_err_t *err) {
  *out = nullptr;
  std::string_view all(reinterpret_cast<const char *>(data), len);
  Parsed p;
  bool stanza = false;
  uint32_t line = 0;
  size_t at = 0;
  while (at < all.size()) {
    // One piece: up to a newline, at most kMaxPiece characters before it.
    size_t nl = all.find('\n', at);
    size_t stop = nl == std::string_view::npos ? all.size() : nl;
    // The rest of a longer line becomes a piece of its own, with its own line number: 2000
    // characters are read as 1022 and 978 and count as two lines. A line of exactly 1022 is not
    // cut, and its newline is consumed.
    bool cut = stop - at > kMaxPiece;
    if (cut) stop = at + kMaxPiece;
    std::string_view raw = all.substr(at, stop - at);
    at = cut || nl == std::string_view::npos ? stop : nl + 1;
    ++line;
    // The file is read as text: a NUL ends what the line holds.
    size_t nul = raw.find('\0');
    if (nul != std::string_view::npos) raw = raw.substr(0, nul);
    std::string_view text = significant_part(raw);
    if (text.empty()) continue;
    // A line starting in the first column can only be the stanza header; whatever follows the
    // first word and a blank is ignored.
    if (!blank(text[0])) {
      size_t w = 0;
      while (w < text.size() && !blank(text[w])) ++w;
      std::string_view word = text.substr(0, w);
      if (word != "ResourceManager") return fail(err, RMI_BAD_STANZA, line, 0, word);
      if (stanza) return fail(err, RMI_SECOND_STANZA, line, 0, "ResourceManager");
      stanza = true;
      continue;
    }
    if (!stanza) return fail(err, RMI_NO_STANZA, line, 0, "ResourceManager");
    Failure f{};
    if (!parse_attribute(text, p, f)) return fail(err, f.code, line, f.position, f.name);
  }
  // Checked after the whole file, so `line` is the last one read, or 0 for an empty file.
  for (const AttrDef &d : rm_attrs)
    if ((d.bit & kRequired) && !(p.seen & d.bit)) return fail(err, RMI_MISSING, line, 0, d.name);
  // MkDirs makes the otherwise optional UserName required; UserName="" counts as missing as well.
  if ((p.props & RM_PROP_MKDIRS) && p.strings[2].empty())
    return fail(err, RMI_MISSING, line, 0, "UserName");
  rsrc_manager_t *r = make_record(name, p);
  if (!r) return fail(err, RMI_NO_MEMORY, 0, 0, {}, ENOMEM);
  *out = r;
  return RMI_OK;
}

int kvq_get_rm_info(const char *name, rsrc_manager_t **out, kvq_rminfo_err_t *err) {
  *out = nullptr;
  // The name becomes part of a path, and these checks keep it a single component of the
  // definitions directory.
  if (!name || !*name || std::strchr(name, '/') || !std::strcmp(name, ".") || !std::strcmp(name, ".."))
    return fail(err, RMI_OPEN, 0, 0, {}, EINVAL);
  std::string path = vn::root_path(std::string(KVQ_RMDEF_DIR "/") + name + ".mdef");
  // O_NONBLOCK matters before the type check: opening a pipe without a writer would otherwise wait
  // for one.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A manager without a file is no error: `*out` stays null and `err` is left untouched.
    if (errno == ENOENT) return RMI_OK;
    return fail(err, RMI_OPEN, 0, 0, {}, errno);
  }
  // Only a regular file of a sane size is read: a pipe or device would hold the daemon.
  struct stat st;
  int e = 0;
  if (fstat(fd, &st) != 0) e = errno;
  else if (!S_ISREG(st.st_mode)) e = EINVAL;
  else if (static_cast<uint64_t>(st.st_size) > KVQ_RMDEF_MAX_SIZE) e = EFBIG;
  std::vector<uint8_t> data;
  if (!e) {
    data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
      ssize_t n = read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        e = errno;
        break;
      }
      // The file became shorter after fstat; what was read is parsed, and `resize` below drops the
      // unread tail.
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
  }
  close(fd);
  // The saved `e` is used because `close` may change errno.
  if (e) return fail(err, RMI_OPEN, 0, 0, {}, e);
  return kvq_parse_rm_info(name, data.data(), data.size(), out, err);
}

// Frees the strings too, as they lie in the same block; null is allowed.
void kvq_free_rm_info(rsrc_manager_t *rec) { std::free(rec); }
