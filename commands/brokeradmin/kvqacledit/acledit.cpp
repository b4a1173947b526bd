#include "acledit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "vn/cu_msg.h"

const char *cu_mesgtbl_kvqacledit_set[] = {
    "Reserved: DO NOT USE!",
    "%1$s: 2611-000 Line %2$d in %3$s is longer than %4$d bytes.\n",
    "%1$s: 2611-001 Error reading %2$s: %3$s.\n",
    "%1$s: 2611-002 Cannot allocate memory.\n",
    "%1$s: 2611-003 Line %2$d in %3$s contains a duplicate %4$s stanza name.\n",
    "%1$s: 2611-004 Missing user identifier at line %2$d in %3$s.\n",
    "%1$s: 2611-005 Missing type at line %2$d in %3$s.\n",
    "%1$s: 2611-006 Invalid type at line %2$d in %3$s.\n",
    "%1$s: 2611-007 Invalid permissions at line %2$d in %3$s.\n",
    "%1$s: 2611-008 Invalid token at line %2$d in %3$s.\n",
    "%1$s: 2611-009 Invalid user type keyword at line %2$d in %3$s.\n",
    "%1$s: 2611-010 Stanza line found outside of stanza at line %2$d in %3$s.\n",
    "%1$s: 2611-011 More than %2$d stanzas found in %3$s.\n",
    "%1$s: 2611-012 Command option requires non-empty stanza at line %2$d in %3$s.\n",
    "%1$s: 2611-013 Cannot write to the file %2$s: %3$s.\n",
    "%1$s: 2611-014 Cannot open the file %2$s: %3$s.\n",
    "%1$s: 2611-015 Cannot lock the file %2$s: %3$s.\n",
    "%1$s: 2611-016 ACL file is busy.\n",
    "%1$s: 2611-017 Cannot link the file %2$s to %3$s: %4$s.\n",
    "%1$s: 2611-018 Cannot rename the file %2$s to %3$s: %4$s.\n",
    "%1$s: 2611-019 '%2$c' is not a valid option.\n",
    "%1$s: 2611-020 Only one option is permitted.\n",
    "%1$s: 2611-021 No stanzas read from standard input.\n",
    "%1$s: 2611-022 Cannot synchronize the file %2$s: %3$s.\n",
    "Usage: %1$s [ -h | -a | -d  | -r ]\n    -h  Display this usage statement.\n    -a  Add specified ACL entries.\n"
    "    -d  Delete specified ACL entries.\n    -r  Replace specified ACL entries.\nThe command reads new ACL "
    "information from standard input.\nBy default whole stanzas are added, replaced or deleted.\nUse of one of "
    "the command options indicates individual\nstanza entry addition, replacement or deletion.\n",
};

namespace acledit {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }
bool comment_at(std::string_view s, size_t i) {
  return s[i] == '#' || (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '/');
}

struct Letter {
  char c;
  uint32_t bits;
};
constexpr Letter kLetters[] = {{'q', 0x001}, {'l', 0x002}, {'e', 0x004}, {'v', 0x008}, {'r', 0x00F},
                               {'d', 0x010}, {'c', 0x020}, {'s', 0x040}, {'o', 0x080}, {'w', 0x0F0},
                               {'a', 0x100}, {'x', 0x200}};

Error line_error(int num, int line, const std::string &src) {
  return {num, {std::to_string(line), src}};
}

}  // namespace

Kind line_kind(std::string_view line) {
  if (line.empty()) return Kind::blank;
  if (comment_at(line, 0)) return Kind::blank;
  if (!blank(line[0])) return Kind::name;
  for (size_t i = 0; i < line.size(); ++i) {
    if (blank(line[i])) continue;
    return comment_at(line, i) ? Kind::blank : Kind::entry;
  }
  return Kind::blank;
}

bool perm_bits(std::string_view text, uint32_t &bits) {
  bits = 0;
  for (char c : text) {
    uint32_t b = 0;
    for (const Letter &l : kLetters)
      if (l.c == c) b = l.bits;
    if (!b || (bits & b)) return false;
    bits |= b;
  }
  return true;
}

std::string perm_string(uint32_t bits) {
  std::string s;
  if ((bits & 0x00F) == 0x00F) {
    s += 'r';
    bits &= ~0x00Fu;
  }
  if ((bits & 0x0F0) == 0x0F0) {
    s += 'w';
    bits &= ~0x0F0u;
  }
  for (char c : std::string_view("qlevdcsoax"))
    for (const Letter &l : kLetters)
      if (l.c == c && (bits & l.bits)) s += c;
  return s;
}

void parse_name(std::string_view line, std::string &name, std::string &comment) {
  size_t i = 0;
  while (i < line.size() && !blank(line[i])) ++i;
  name.assign(line.substr(0, i));
  while (i < line.size() && blank(line[i])) ++i;
  comment.clear();
  if (i < line.size() && comment_at(line, i)) comment.assign(line.substr(i));
}

bool parse_entry(std::string_view line, int lineno, const std::string &src, Entry &e, Error &err) {
  std::vector<std::string_view> tok;
  std::string_view comment;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    if (!tok.empty() && comment_at(line, i)) {
      comment = line.substr(i);
      break;
    }
    size_t b = i;
    while (i < line.size() && !blank(line[i])) ++i;
    tok.push_back(line.substr(b, i - b));
  }
  e = Entry{};
  e.line = lineno;
  if (tok.empty()) return err = line_error(4, lineno, src), false;
  if (tok.size() < 2) return err = line_error(5, lineno, src), false;
  if (tok[1].size() != 1 || (tok[1][0] != 'C' && tok[1][0] != 'R' && tok[1][0] != '*'))
    return err = line_error(6, lineno, src), false;
  e.otype = tok[1][0];
  if (tok.size() >= 3) {
    if (!perm_bits(tok[2], e.bits)) return err = line_error(7, lineno, src), false;
    e.perms.assign(tok[2]);
  }
  if (tok.size() >= 4) return err = line_error(8, lineno, src), false;
  e.comment.assign(comment);
  std::string_view id = tok[0];
  e.ident.assign(id);
  const size_t colon = id.find(':');
  if (colon != std::string_view::npos) {
    e.type_text.assign(id.substr(0, colon));
    if (e.type_text != "unix" && e.type_text != "host" && e.type_text != "none")
      return err = line_error(9, lineno, src), false;
    id.remove_prefix(colon + 1);
  }
  if (e.type_text == "none") {
    e.form = F_LOCAL;
    e.user.assign(id);
    return true;
  }
  const size_t at = id.find('@');
  if (at != std::string_view::npos) {
    e.form = F_USER_HOST;
    e.user.assign(id.substr(0, at));
    e.host.assign(id.substr(at + 1));
  } else if (id == "*") {
    e.form = F_ANY;
  } else if (id == "UNAUTHENT") {
    e.form = F_UNAUTH;
  } else {
    e.form = F_HOST;
    e.host.assign(id);
  }
  return true;
}

bool same_entry(const Entry &a, const Entry &b) {
  return a.form == b.form && a.host == b.host && a.user == b.user && a.otype == b.otype;
}

namespace {
int otype_rank(char c) { return c == 'C' ? 0 : c == 'R' ? 1 : 2; }
int form_rank(Form f) {
  switch (f) {
    case F_USER_HOST:
    case F_HOST: return 0;
    case F_ANY: return 1;
    case F_UNAUTH: return 2;
    default: return 3;
  }
}
}  // namespace

void sort_entries(std::vector<Entry> &v) {
  std::stable_sort(v.begin(), v.end(), [](const Entry &a, const Entry &b) {
    const int fa = form_rank(a.form), fb = form_rank(b.form);
    if (fa != fb) return fa < fb;
    if (a.form == F_LOCAL) return std::make_tuple(a.user, otype_rank(a.otype)) < std::make_tuple(b.user, otype_rank(b.otype));
    if (a.host != b.host) return a.host < b.host;
    const bool ua = a.form == F_USER_HOST, ub = b.form == F_USER_HOST;
    if (ua != ub) return ua;
    if (a.user != b.user) return a.user < b.user;
    return otype_rank(a.otype) < otype_rank(b.otype);
  });
}

std::string write_stanza(const Stanza &s, bool keep_empty) {
  if (s.entries.empty() && !keep_empty) return {};
  std::string out = s.name;
  if (!s.comment.empty()) out += "\t\t\t\t" + s.comment;
  out += '\n';
  size_t width = s.width;
  for (const Entry &e : s.entries) width = std::max(width, e.ident.size());
  for (const Entry &e : s.entries) {
    char buf[64];
    out += "    ";
    out += std::string(width - e.ident.size(), ' ') + e.ident;
    out += '\t';
    out += e.otype;
    out += '\t';
    std::snprintf(buf, sizeof buf, "%-12s", e.perms.c_str());
    out += e.perms.size() >= 12 ? e.perms : std::string(buf);
    if (!e.comment.empty()) out += "\t" + e.comment;
    out += '\n';
  }
  return out;
}

bool merge(Stanza &file, const Stanza &in, Mode mode) {
  if (mode == Mode::whole) {
    file.entries = in.entries;
    file.comment = in.comment;
    file.width = in.width;
    return true;
  }
  bool changed = false, added = false;
  for (const Entry &ie : in.entries) {
    auto it = std::find_if(file.entries.begin(), file.entries.end(), [&](const Entry &fe) { return same_entry(fe, ie); });
    if (it != file.entries.end()) {
      if (mode == Mode::add) {
        const uint32_t u = it->bits | ie.bits;
        if (u != it->bits) {
          it->bits = u;
          it->perms = perm_string(u);
          changed = true;
        }
      } else if (mode == Mode::replace) {
        *it = ie;
        changed = true;
      } else {
        file.entries.erase(it);
        changed = true;
      }
    } else if (mode != Mode::remove) {
      file.entries.push_back(ie);
      file.width = std::max(file.width, ie.ident.size());
      changed = added = true;
    }
  }
  if (added) sort_entries(file.entries);
  return changed;
}

bool read_input(std::string_view text, Mode mode, std::vector<Stanza> &out, Error &err) {
  const std::string src = "STDIN";
  out.clear();
  Stanza cur;
  bool in_stanza = false;
  auto end_stanza = [&]() -> bool {
    if (!in_stanza) return true;
    in_stanza = false;
    if (mode != Mode::whole && cur.entries.empty()) return err = line_error(12, cur.line, src), false;
    if (out.size() >= kMaxStanzas) return err = Error{11, {std::to_string(kMaxStanzas), src}}, false;
    sort_entries(cur.entries);
    out.push_back(std::move(cur));
    cur = Stanza{};
    return true;
  };
  int lineno = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++lineno;
    if (line.size() > kLineMax) return err = Error{0, {std::to_string(lineno), src, std::to_string(kLineMax)}}, false;
    switch (line_kind(line)) {
      case Kind::blank:
        if (!end_stanza()) return false;
        break;
      case Kind::name: {
        if (!end_stanza()) return false;
        parse_name(line, cur.name, cur.comment);
        for (const Stanza &s : out)
          if (s.name == cur.name) return err = Error{3, {std::to_string(lineno), src, cur.name}}, false;
        cur.line = lineno;
        in_stanza = true;
        break;
      }
      case Kind::entry: {
        if (!in_stanza) return err = line_error(10, lineno, src), false;
        Entry e;
        if (!parse_entry(line, lineno, src, e, err)) return false;
        cur.width = std::max(cur.width, e.ident.size());
        cur.entries.push_back(std::move(e));
        break;
      }
    }
  }
  if (!end_stanza()) return false;
  if (out.empty()) return err = Error{21, {}}, false;
  return true;
}

std::string message(const Error &e) {
  const size_t n = sizeof cu_mesgtbl_kvqacledit_set / sizeof cu_mesgtbl_kvqacledit_set[0];
  const int row = e.num + 1;  // row 0 is reserved; 2611-000 is row 1, the usage row 24
  static nl_catd cat = cu_catopen_1(nullptr, "vn_kvq_utils.cat", NL_CAT_LOCALE);
  const char *fmt = cu_catgets_1(cat, 1, row, cu_mesgtbl_text_1(cu_mesgtbl_kvqacledit_set, n, row, ""));
  std::vector<cu_error_arg_t> a;
  std::vector<std::string> texts;
  texts.push_back("kvqacledit");
  for (const std::string &s : e.args) texts.push_back(s);
  const bool ints[] = {e.num == 0 || (e.num >= 3 && e.num <= 10) || e.num == 12, e.num == 11, e.num == 0};
  for (size_t i = 0; i < texts.size(); ++i) {
    cu_error_arg_t x{};
    // Line numbers and limits are integers; option letters characters; the rest texts.
    bool is_int = (i == 1 && ints[0]) || (i == 1 && ints[1]) || (i == 3 && ints[2]);
    if (e.num == 19 && i == 1) {
      x.cu_arg_type = CU_ERROR_ARG_INT;
      x.cu_arg_value.cu_arg_int = texts[i].empty() ? '?' : static_cast<unsigned char>(texts[i][0]);
    } else if (is_int) {
      x.cu_arg_type = CU_ERROR_ARG_INT;
      x.cu_arg_value.cu_arg_int = std::atoi(texts[i].c_str());
    } else {
      x.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
      x.cu_arg_value.cu_arg_char_str = texts[i].c_str();
    }
    a.push_back(x);
  }
  char *out = nullptr;
  if (cu_fmt_args_1(fmt, a.data(), static_cast<uint32_t>(a.size()), &out) != CU_FMT_OK || !out) {
    // A catalogue text that does not suit the arguments: the built-in one.
    fmt = cu_mesgtbl_text_1(cu_mesgtbl_kvqacledit_set, n, row, "");
    if (cu_fmt_args_1(fmt, a.data(), static_cast<uint32_t>(a.size()), &out) != CU_FMT_OK || !out) return fmt;
  }
  std::string s = out;
  std::free(out);
  return s;
}

}  // namespace acledit
