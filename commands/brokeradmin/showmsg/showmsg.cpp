// showmsg: prints one message of a catalogue for shell scripts, with positional arguments
// from the command line and a default text for when the catalogue lacks the message.
//
//   showmsg [-s SetNumber] CatalogName MessageNumber ['default' [Argument...]]
//
// Arguments are printed as given, whatever the conversion letter, so a message text can
// never make the command read memory it was not given.
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "vn/cu_msg.h"

const char *cu_mesgtbl_showmsg_set[] = {
    "Reserved: DO NOT USE!",
    "Usage: showmsg [-s SetNumber] CatalogName MessageNumber ['default' [Argument...]]",
    "\nshowmsg: 1312-040 Either all conversion specification in the message\n"
    "must be in the %n$ format or none of them should be in this format.",
    "\nshowmsg: 1312-041 The message is missing a $ in a conversion\n"
    "specification of type %n$",
    "\nshowmsg: 1312-042 Invalid argument index in message.  May need\n"
    "more arguments on the command line.",
    "\nshowmsg: 1312-043 Messages must use a supported conversion\n"
    "specifier, either %s or %d or %ld or %lld or %llu.",
    "\nshowmsg: 1312-044 Missing a default message.",
};

namespace {

enum Msg { USAGE = 1, MIXED = 2, NO_DOLLAR = 3, BAD_INDEX = 4, BAD_CONV = 5, NO_DEFAULT = 6 };

nl_catd own_catd = (nl_catd)-1;
nl_catd msg_catd = (nl_catd)-1;

void close_catalogues() {
  if (own_catd != (nl_catd)-1) catclose(own_catd);
  if (msg_catd != (nl_catd)-1) catclose(msg_catd);
  own_catd = msg_catd = (nl_catd)-1;
}

// Prints one of the command's own messages (to standard error, with a newline) and ends.
[[noreturn]] void fail(Msg m) {
  std::fflush(stdout);
  const size_t n = sizeof(cu_mesgtbl_showmsg_set) / sizeof(cu_mesgtbl_showmsg_set[0]);
  const char *t = cu_catgets_1(own_catd, 1, m, cu_mesgtbl_text_1(cu_mesgtbl_showmsg_set, n, m, ""));
  std::fprintf(stderr, "%s\n", t);
  close_catalogues();
  std::exit(1);
}

// A set or message number: decimal digits only, nothing after them.
bool parse_number(const char *s, int &out) {
  if (!s || !*s) return false;
  long v = 0;
  for (const char *p = s; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > INT_MAX) return false;
  }
  out = static_cast<int>(v);
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// A message identifier: four digits, a hyphen, three digits.
bool is_msg_id(const char *p) {
  for (int i = 0; i < 8; ++i) {
    if (i == 4 ? p[i] != '-' : !is_digit(p[i])) return false;
  }
  return true;
}

class Printer {
 public:
  Printer(const char *text, bool is_default, bool show_ids, char **args, int nargs)
      : t_(text), escapes_(is_default), stripped_(show_ids), args_(args), nargs_(nargs) {}

  void run() {
    std::mbstate_t st{};
    size_t len = std::strlen(t_);
    size_t i = 0;
    while (i < len) {
      const char *p = t_ + i;
      if (!stripped_ && is_msg_id(p)) {
        stripped_ = true;
        i += 8;
        while (t_[i] == ' ' || t_[i] == '\t') ++i;
        continue;
      }
      if (*p == '\\' && escapes_) {
        i = escape(i + 1);
        continue;
      }
      if (*p == '%') {
        i = conversion(i + 1);
        continue;
      }
      size_t n = std::mbrlen(p, len - i, &st);
      if (n == 0 || n > len - i) {  // invalid or cut short: one byte at a time
        n = 1;
        st = std::mbstate_t{};
      }
      put(p, n);
      i += n;
    }
  }

 private:
  void put(const char *s, size_t n) { std::fwrite(s, 1, n, stdout); }
  void put(char c) { std::fputc(c, stdout); }

  // i is just past the backslash; returns the position after the escape.
  size_t escape(size_t i) {
    char c = t_[i];
    if (c == 0) {
      put('\\');
      return i;
    }
    if (is_octal(c)) {
      size_t j = i;
      int v = 0;
      while (is_octal(t_[j])) {
        if (v < 256) v = v * 8 + (t_[j] - '0');
        ++j;
      }
      if (v < 256) {
        put(static_cast<char>(v));
        return j;
      }
      put(c);  // too large: the first digit as text, then go on after it
      return i + 1;
    }
    switch (c) {
      case 'b': put('\b'); return i + 1;
      case 'f': put('\f'); return i + 1;
      case 'n': put('\n'); return i + 1;
      case 'r': put('\r'); return i + 1;
      case 't': put('\t'); return i + 1;
      case 'v': put('\v'); return i + 1;
      case 'x': {
        size_t j = i + 1;
        while (is_hex(t_[j]) && j - i <= 5) ++j;
        size_t digits = j - i - 1;
        if (digits == 2 || digits == 4) {
          int v = 0;
          for (size_t k = i + 1; k < j; ++k) v = v * 16 + hex_value(t_[k]);
          put(static_cast<char>(v & 0xff));
          return j;
        }
        put('x');
        return i + 1;
      }
      default: {
        std::mbstate_t st{};
        size_t rest = std::strlen(t_ + i);
        size_t n = std::mbrlen(t_ + i, rest, &st);
        if (n == 0 || n > rest) n = 1;
        put(t_ + i, n);
        return i + n;
      }
    }
  }

  // i is just past the "%"; returns the position after the conversion.
  size_t conversion(size_t i) {
    if (t_[i] == '%') {
      put('%');
      return i + 1;
    }
    int index;
    if (is_digit(t_[i])) {
      long n = 0;
      while (is_digit(t_[i])) {
        if (n <= INT_MAX) n = n * 10 + (t_[i] - '0');
        ++i;
      }
      if (t_[i] != '$') fail(NO_DOLLAR);
      ++i;
      if (mode_ == Mode::Sequential) fail(MIXED);
      mode_ = Mode::Numbered;
      index = n > INT_MAX ? 0 : static_cast<int>(n);
    } else {
      if (mode_ == Mode::Numbered) fail(MIXED);
      mode_ = Mode::Sequential;
      index = ++next_;
    }
    static const char *const letters[] = {"s", "d", "ld", "lld", "llu"};
    size_t used = 0;
    for (const char *l : letters) {
      size_t n = std::strlen(l);
      if (std::strncmp(t_ + i, l, n) == 0) used = n;  // later entries are longer
    }
    if (used == 0) fail(BAD_CONV);
    if (index < 1 || index > nargs_) fail(BAD_INDEX);
    const char *a = args_[index - 1];
    put(a, std::strlen(a));
    return i + used;
  }

  enum class Mode { Unknown, Numbered, Sequential };
  const char *t_;
  bool escapes_;
  bool stripped_;
  char **args_;
  int nargs_;
  Mode mode_ = Mode::Unknown;
  int next_ = 0;
};

// "-s N" or "-sN" at argv[pos]; advances pos past it.
bool take_set(int argc, char **argv, int &pos, int &set) {
  if (pos >= argc || std::strncmp(argv[pos], "-s", 2) != 0) return false;
  const char *v = argv[pos][2] ? argv[pos] + 2 : (pos + 1 < argc ? argv[pos + 1] : nullptr);
  if (!parse_number(v, set)) fail(USAGE);
  pos += argv[pos][2] ? 1 : 2;
  return true;
}

// The name comes from the user who runs the command, so it is taken as catopen takes it: a
// name with a "/" is a path. Plain names are found under the run root's catalogue folder.
nl_catd open_user_catalogue(const char *name) {
  if (std::strchr(name, '/')) return catopen(name, NL_CAT_LOCALE);
  return cu_catopen_1(nullptr, name, NL_CAT_LOCALE);
}

}  // namespace

int main(int argc, char **argv) {
  std::setlocale(LC_ALL, "");
  own_catd = cu_catopen_1(nullptr, "showmsg.cat", NL_CAT_LOCALE);

  int pos = 1;
  int set = 1;
  take_set(argc, argv, pos, set);
  if (argc - pos < 2) fail(USAGE);
  const char *catname = argv[pos++];
  take_set(argc, argv, pos, set);
  if (pos >= argc) fail(USAGE);
  int num;
  if (!parse_number(argv[pos++], num)) fail(USAGE);
  const char *dflt = pos < argc ? argv[pos++] : nullptr;

  msg_catd = open_user_catalogue(catname);
  const char *text = cu_catgets_1(msg_catd, set, num, dflt);
  if (!text) fail(NO_DEFAULT);

  Printer(text, text == dflt, std::getenv("VN_MSGIDS") != nullptr, argv + pos, argc - pos).run();
  std::fflush(stdout);
  close_catalogues();
  return 0;
}
