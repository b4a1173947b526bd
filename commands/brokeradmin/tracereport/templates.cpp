// Template files: one per component ("<comp>.tpl"), giving trace points printf-like formats.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "report.h"
#include "vn/root.h"

namespace tracereport {

namespace {

// Limits the joined text of one entry, not each quoted piece: "a" "b" counts as two characters.
constexpr size_t kMaxText = 1u << 20;
constexpr size_t kMaxIdChars = 63;
// Also bounds how far add_parm can grow a format's parameter list, since the index comes straight
// from the template.
constexpr int kMaxParms = 128;
// Only gathers candidate characters; strtoull decides later whether they form a number, so "0x6x0"
// is collected whole and then refused.
constexpr const char* kIdChars = "0123456789xabcdefABCDEF";

// Reads a number "n" (1..128) at text[i]; false when none.
bool parse_parm_number(const std::string& t, size_t& i, int& n) {
  // Works on a copy of the position, so i is untouched when there is no digit. The range is not
  // checked here: parm_ref refuses numbers below 1 and marks those above kMaxParms. The cap in the
  // loop keeps the value small enough for an int.
  size_t j = i;
  long v = 0;
  while (j < t.size() && t[j] >= '0' && t[j] <= '9' && v <= 100000) v = v * 10 + (t[j++] - '0');
  if (j == i) return false;
  i = j;
  n = static_cast<int>(v);
  return true;
}

// False when an earlier conversion read the parameter as another type: the value would be
// printed as what it is not (a number taken for a text pointer).
bool add_parm(Format& f, int idx, Parm p) {
  // Growing the list may leave gaps of type kNone, which parse_format_string looks for at its end.
  // Signedness is not compared: the first use of a parameter sets it, so %1$d and %1$x may share
  // one.
  if (static_cast<int>(f.parms.size()) <= idx) f.parms.resize(idx + 1);
  Parm& have = f.parms[idx];
  if (have.type == kNone) have = p;
  return have.type == p.type && have.is_pointer == p.is_pointer;
}

}  // namespace

// One pass over the text, collecting a Conversion per directive and a type per parameter. On
// failure out stays partly filled, so the caller must drop it. The id and block are left to the
// caller.
bool parse_format_string(const std::string& t, int line, Format& out) {
  out.parms.clear();
  out.convs.clear();
  out.text = t;
  int next = 0;  // sequential mode: the next parameter
  bool decided = false;
  auto err19 = [&] {
    output_message(19, {program_name, line});
    return false;
  };
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '%') continue;
    size_t start = i++;
    // "%%" yields no conversion, takes no parameter and does not settle the numbering mode.
    if (i < t.size() && t[i] == '%') continue;
    Conversion c;
    c.pos = start;
    // "%n$" decides numbered mode on the first conversion.
    if (!decided) {
      // Looks ahead on a copy of i, because the digits may be a width: in "%5d" the 5 is not
      // followed by '$', so it must still be there to be read as width_text.
      size_t j = i;
      int n;
      out.numbered = parse_parm_number(t, j, n) && j < t.size() && t[j] == '$';
      decided = true;
    }
    // Returning false leads to message 19. A parameter beyond kMaxParms instead succeeds with
    // target -2, so it can be told from -1 (absent) and answered with message 20 further down.
    auto parm_ref = [&](int& target) -> bool {  // after '%' or '*'
      if (out.numbered) {
        int n;
        if (!parse_parm_number(t, i, n) || i >= t.size() || t[i] != '$') return false;
        ++i;
        if (n < 1) return false;
        if (n > kMaxParms) {
          target = -2;
          return true;
        }
        target = n - 1;
      } else {
        target = next++;
        if (target >= kMaxParms) target = -2;
      }
      return true;
    };
    int value_parm = -1;
    // In numbered mode the value's number stands directly after '%', before flags and width, so it
    // has to be read here.
    if (out.numbered) {
      if (!parm_ref(value_parm)) return err19();
    }
    while (i < t.size() && std::strchr("'-+ #0BNJ", t[i]) && t[i]) c.flags += t[i++];
    if (i < t.size() && t[i] == '*') {
      ++i;
      if (!parm_ref(c.width)) return err19();
    } else {
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') c.width_text += t[i++];
    }
    if (i < t.size() && t[i] == '.') {
      ++i;
      c.has_precision = true;
      if (i < t.size() && t[i] == '*') {
        ++i;
        if (!parm_ref(c.precision)) return err19();
      } else {
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') c.precision_text += t[i++];
      }
    }
    if (i < t.size() && (t[i] == 'h' || t[i] == 'L')) {
      c.length = t[i++];
    } else if (i < t.size() && t[i] == 'l') {
      c.length = t[i++];
      if (i < t.size() && t[i] == 'l') c.length += t[i++];
    }
    // In sequential mode the value takes its parameter after any '*', as in printf: "%*d" with 6
    // and 42 uses parameter 0 as the width and 1 as the value.
    if (!out.numbered && !parm_ref(value_parm)) return err19();
    if (c.width == -2 || c.precision == -2 || value_parm == -2) {
      output_message(20, {program_name, line});
      return false;
    }
    // The text ended before a conversion letter, so '?' takes the letter's place in the message.
    if (i >= t.size()) {
      output_message(21, {program_name, line, static_cast<int>('?')});
      return false;
    }
    char L = t[i];
    Parm p;
    const std::string& m = c.length;
    switch (L) {
      case 'c': case 'C': p.type = kChar; break;
      case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        // A length that does not apply is ignored: "L" before d still gives kInt, and "l" before f
        // still gives kDouble.
        p.type = m == "h" ? kShort : m == "l" ? kLong : m == "ll" ? kLongLong : kInt;
        p.is_unsigned = L != 'd' && L != 'i';
        break;
      case 'p': p.type = kLong; p.is_pointer = true; break;
      case 'e': case 'f': case 'g': case 'E': case 'G':
        p.type = m == "L" ? kLongDouble : m == "h" ? kFloat : kDouble;
        break;
      case 's': case 'S': p.type = kText; break;
      case 'r': p.type = kHandle; break;
      case 'z': p.type = kRest; break;
      default:
        output_message(21, {program_name, line, static_cast<int>(static_cast<unsigned char>(L))});
        return false;
    }
    c.letter = L;
    c.parm = value_parm;
    c.len = i + 1 - start;
    // A '*' parameter is always a plain int, so it clashes with any other use of that parameter:
    // "%1$s %2$*1$d" fails at the second conversion, and the message names its letter, d.
    Parm star;
    star.type = kInt;
    if (!add_parm(out, value_parm, p) || (c.width >= 0 && !add_parm(out, c.width, star)) ||
        (c.precision >= 0 && !add_parm(out, c.precision, star))) {
      output_message(21, {program_name, line, static_cast<int>(static_cast<unsigned char>(L))});
      return false;
    }
    out.convs.push_back(c);
  }
  // Only numbered formats can leave gaps. "%3$d %1$d" makes three parameters with the second
  // untyped, and the message counts from 1, so it names argument 2.
  for (size_t k = 0; k < out.parms.size(); ++k)
    if (out.parms[k].type == kNone) {
      output_message(23, {program_name, line, static_cast<int>(k + 1)});
      return false;
    }
  return true;
}

std::vector<std::string> template_dirs(const char* t_option) {
  // The default path follows whatever the user gives, and load_template_file takes the first
  // match, so the user's directories win while the default ones still serve other components. With
  // -t the environment variable is not consulted.
  std::string def = vn::root_path("/usr/sbin/vorn/trctmplts") + ":.";
  std::string path;
  if (t_option) {
    path = std::string(t_option) + ":" + def;
  } else if (const char* e = std::getenv("VN_TR_TEMPLATE_PATH")) {
    path = std::string(e) + ":" + def;
  } else {
    path = def;
  }
  std::vector<std::string> dirs;
  std::string cwd;
  char buf[4096];
  if (getcwd(buf, sizeof buf)) cwd = buf;
  size_t s = 0;
  while (s <= path.size()) {
    size_t e = path.find(':', s);
    if (e == std::string::npos) e = path.size();
    std::string d = path.substr(s, e - s);
    // An empty piece, as between two colons, means the current directory.
    if (d.empty()) d = std::string(".");
    if (d[0] != '/') {
      // Relative: appended to the current directory, leading "./" and "../" resolved.
      std::string base = cwd;
      bool above_root = false;
      while (true) {
        if (d == "." || d == "./") { d.clear(); break; }
        if (d.rfind("./", 0) == 0) { d.erase(0, 2); continue; }
        if (d == ".." || d.rfind("../", 0) == 0) {
          // With a current directory of /a/b, "../x" becomes "x" under /a, giving /a/x. The length
          // test covers a bare "..", which has no slash to remove. Dots further inside the path
          // are left as they are.
          d.erase(0, d.size() > 2 ? 3 : 2);
          size_t slash = base.rfind('/');
          if (base.empty() || base == "/") above_root = true;
          base = slash == 0 || slash == std::string::npos ? "/" : base.substr(0, slash);
          continue;
        }
        break;
      }
      // A directory that climbs above the root is not searched.
      if (above_root) {
        // The continue bypasses the step at the end of the loop, so the position must be advanced
        // here.
        s = e + 1;
        continue;
      }
      d = base == "/" ? "/" + d : (d.empty() ? base : base + "/" + d);
    }
    dirs.push_back(d);
    s = e + 1;
  }
  return dirs;
}

void Templates::load_template_file(const std::string& comp) {
  // Creates the set even when no file is found, so get_format_from_file finds it next time and
  // does not search the directories again for each record.
  auto& set = sets_[comp];
  (void)set;
  // The first directory whose file opens settles it: files of the same name in later directories
  // are not merged, even if this one has errors.
  for (const auto& d : dirs_) {
    std::string name = d + (d.size() && d.back() == '/' ? "" : "/") + comp + ".tpl";
    std::ifstream in(name, std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    parse_template_file(comp, ss.str(), name);
    return;
  }
}

void Templates::parse_template_file(const std::string& comp, const std::string& src,
                                    const std::string& name) {
  auto& set = sets_[comp];
  int line = 0;
  size_t i = 0;
  const size_t n = src.size();
  bool have_entry = false;  // an identifier was read and its texts are being joined
  bool have_text = false;
  uint32_t id = 0;
  int64_t block = -1;
  int entry_line = 0;
  std::string text;
  // Stores the entry gathered so far, if it has both an identifier and text, and resets the state.
  // emplace keeps an existing key, so the first definition of an id and block wins.
  auto finish = [&] {
    if (have_entry && have_text) {
      Format f;
      if (parse_format_string(text, entry_line, f)) {
        f.id = id;
        f.block = block;
        set.emplace(std::make_pair(id, block), std::move(f));
      }
    }
    have_entry = have_text = false;
    text.clear();
  };
  // Stops on the newline without consuming it, so the main loop counts the line.
  auto skip_line = [&] {
    while (i < n && src[i] != '\n') ++i;
  };
  // Reads an identifier; false on error (reported). `eof_msg` when the file ends inside it.
  auto read_id = [&](uint64_t& v, int eof_msg, bool& at_colon) -> bool {
    std::string s;
    while (i < n && std::strchr(kIdChars, src[i]) && src[i]) s += src[i++];
    if (i >= n) {
      output_message(eof_msg, {program_name, name});
      return false;
    }
    if (s.size() > kMaxIdChars) {
      output_message(28, {program_name, line, name});
      skip_line();
      return false;
    }
    at_colon = src[i] == ':';
    // An opening quote is left in place because the main loop must see it to start the text, as in
    // 0x10"x". A newline is consumed here and so must be counted here.
    if (src[i] != '"') {
      if (src[i] == '\n') ++line;
      ++i;  // the character that ends it
    }
    // strtoull sets errno on overflow but does not clear it on success. Base 0 accepts hexadecimal
    // and, after a leading 0, octal: 010 is 8. The test for an empty string catches a colon with
    // no number after it, which would otherwise read as 0.
    errno = 0;
    char* end = nullptr;
    unsigned long long x = std::strtoull(s.c_str(), &end, 0);
    if (s.empty() || *end || errno || x > 0xffffffffull) {
      output_message(27, {program_name, s, line, name});
      skip_line();
      return false;
    }
    v = x;
    return true;
  };
  while (i < n) {
    char c = src[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '#') {
      skip_line();
    } else if (c >= '0' && c <= '9') {
      // Both identifiers are dropped with the rest of the line. Clearing have_entry keeps the next
      // good identifier from being reported too.
      if (have_entry && !have_text) {
        output_message(24, {program_name, line, name});
        have_entry = false;
        skip_line();
        continue;
      }
      // Must run before id, block and entry_line are overwritten, since it stores the previous
      // entry with them. It also means that an error in the new identifier cannot lose that entry.
      finish();
      entry_line = line;
      uint64_t v = 0;
      bool colon = false;
      if (!read_id(v, 31, colon)) {
        if (i >= n) return;
        continue;
      }
      id = static_cast<uint32_t>(v);
      // -1 stands for an identifier without a block; read_id limits block numbers to 32 bits, so
      // none can collide with it.
      block = -1;
      if (colon) {
        uint64_t b = 0;
        bool c2 = false;
        if (!read_id(b, 32, c2)) {
          if (i >= n) return;
          continue;
        }
        block = static_cast<int64_t>(b);
      }
      have_entry = true;
    } else if (c == '"') {
      // The string is scanned to its closing quote even when no entry is open or the text is too
      // long; otherwise its contents would be taken for template syntax.
      ++i;
      bool closed = false;
      bool too_long = false;
      while (i < n) {
        char ch = src[i++];
        if (ch == '"') {
          closed = true;
          break;
        }
        if (ch == '\n') ++line;
        if (ch == '\\' && i < n) {
          char e = src[i++];
          switch (e) {
            case '"': ch = '"'; break;
            case '?': ch = '?'; break;
            case '\\': ch = '\\'; break;
            case 'a': ch = '\a'; break;
            case 'b': ch = '\b'; break;
            case 'f': ch = '\f'; break;
            case 'n': ch = '\n'; break;
            case 'r': ch = '\r'; break;
            case 't': ch = '\t'; break;
            case 'v': ch = '\v'; break;
            default:
              // An unknown escape keeps its backslash, so \d stays \d. An escaped newline has to
              // be counted here, as the check above saw only the backslash.
              if (e == '\n') ++line;
              if (have_entry && !too_long) text += '\\';
              ch = e;
          }
        }
        if (have_entry && !too_long) {
          if (text.size() >= kMaxText) {
            too_long = true;
          } else {
            text += ch;
          }
        }
      }
      if (!closed) {
        output_message(30, {program_name, name});
        // Returns without finish(), so the unfinished entry is dropped while those already stored
        // remain.
        return;
      }
      if (too_long) {
        output_message(26, {program_name, line, name});
        have_entry = false;
        text.clear();
        skip_line();
        continue;
      }
      // Even an empty string counts as text, so "" defines an entry that prints nothing of its
      // own.
      if (have_entry) have_text = true;
    } else {
      output_message(25, {program_name, static_cast<int>(static_cast<unsigned char>(c)), line, name});
      finish();  // what came before the bad character is kept
      skip_line();
    }
  }
  finish();
}

const Format* Templates::get_format_from_file(const char comp[4], uint32_t id, int64_t block) {
  std::string c(comp, 4);
  auto s = sets_.find(c);
  if (s == sets_.end()) {
    // The id comes from the trace file: only a plain name may pick a template file.
    bool plain = true;
    for (char ch : c) plain &= ch > ' ' && ch < 0x7f && ch != '/';
    // A name that is not plain gets an empty set, so the search below always has a set to look in
    // and the name is not examined again.
    if (plain) load_template_file(c); else sets_[c];
    s = sets_.find(c);
  }
  // The match is exact: a block without its own format does not fall back to the one for the bare
  // id. The pointer stays good until free_template_info, since map nodes do not move and stored
  // formats are not replaced.
  auto f = s->second.find({id, block});
  return f == s->second.end() ? nullptr : &f->second;
}

}  // namespace tracereport
