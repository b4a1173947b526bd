// Formatting of trace records: the line prefix, the body by record type, templates and their
// packing rules, indentation of entry and exit records, and hexadecimal dumps.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "report.h"
#include "vn/bytes.h"
#include "vn/cu_error.h"
#include "vn/tr_format.h"

namespace tracereport {

using namespace vn::tr;

namespace {

// Integers inside a record are read in the byte order of the machine running the report.
constexpr vn::Order kOrder = vn::host_order();
// Longest text that one output_printf or output_msg call adds; the rest is cut off. The printf
// buffer has one byte more for the terminator.
constexpr size_t kOutMax = 4095;
// Limit for widths and precisions in either direction, since they can come from template text or
// from values in the trace.
constexpr long kMaxWidth = 4096;

// Bounded access to one record copy.
struct Rec {
  // Borrowed, not copied: the record's bytes must outlive the Rec.
  const uint8_t* p;
  size_t n;
  // A field that does not fit completely reads as 0. With n = 36, offset 32 is the last that
  // yields a value; 33 gives 0.
  uint32_t u32(size_t off) const { return off + 4 <= n ? vn::load_u32(p + off, kOrder) : 0; }
  uint64_t u64(size_t off) const { return off + 8 <= n ? vn::load_u64(p + off, kOrder) : 0; }
  uint16_t type() const { return n >= 6 ? vn::load_u16(p + kRecType, kOrder) : 0; }
  // A zero-terminated text at off, ending at the record's end at the latest.
  std::string text(size_t off, size_t end = SIZE_MAX) const {
    // end is cut to the record first, so a caller may pass an end computed from a length stored in
    // the record.
    if (end > n) end = n;
    if (off >= end) return std::string();
    const void* z = std::memchr(p + off, 0, end - off);
    size_t k = z ? static_cast<const uint8_t*>(z) - (p + off) : end - off;
    return std::string(reinterpret_cast<const char*>(p + off), k);
  }
};

// Byte 0 is the least significant. The bytes fe ff with size 2 give 0xfffe, which is 65534
// unsigned; signed, bit 15 is set, the upper 48 bits are filled with ones and the result is -2.
// With fewer bytes than size, the sign comes from the last byte present, and no bytes give 0.
int64_t as_int(const Value& v, size_t size, bool is_unsigned) {
  uint64_t x = 0;
  size_t k = v.bytes.size() < size ? v.bytes.size() : size;
  for (size_t i = 0; i < k; ++i) x |= uint64_t(v.bytes[i]) << (8 * i);
  // The k < 8 test also keeps the shift below 64, where it would be undefined.
  if (!is_unsigned && k > 0 && k < 8 && (x >> (8 * k - 1)) & 1) x |= ~uint64_t(0) << (8 * k);
  return static_cast<int64_t>(x);
}

std::string as_text(const Value& v) {
  const void* z = std::memchr(v.bytes.data(), 0, v.bytes.size());
  size_t k = z ? static_cast<const uint8_t*>(z) - v.bytes.data() : v.bytes.size();
  return std::string(reinterpret_cast<const char*>(v.bytes.data()), k);
}

// Setting has is what lets print_conversion use the value; entries left without it count as
// missing.
Value bytes_value(const uint8_t* p, size_t n) {
  Value v;
  v.has = true;
  v.bytes.assign(p, p + n);
  return v;
}

// Stored little-endian because as_int takes byte 0 as the lowest. A template may then read it at a
// smaller size: 7 read as four bytes is still 7.
Value int_value(int64_t x) {
  uint8_t b[8];
  vn::store_u64(b, static_cast<uint64_t>(x), vn::Order::little);
  return bytes_value(b, 8);
}

// Adds the zero byte so that the value looks like a text taken from a record, terminator included.
Value text_value(const std::string& s) {
  Value v = bytes_value(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  v.bytes.push_back(0);
  return v;
}

// Copies template text to the report, a "%%" as one percent sign.
void literal(Report& r, const std::string& t, size_t from, size_t to) {
  // For "100%%" the index steps onto the second percent sign and prints that one. A single percent
  // sign, or one at the end of the range, is printed as it is.
  for (size_t i = from; i < to; ++i) {
    if (t[i] == '%' && i + 1 < to && t[i + 1] == '%') ++i;
    r.output_char(t[i]);
  }
}

// Bytes a parameter takes in the trace, which follow the traced program's word size and not this
// one's: a long has 4 or 8. The 0 covers types without a fixed size; bld_parm_list_packed handles
// kText and kRest before asking.
size_t parm_size(ParmType t, bool is64) {
  switch (t) {
    case kChar: return 1;
    case kShort: return 2;
    case kInt: case kFloat: return 4;
    case kLong: return is64 ? 8 : 4;
    case kLongLong: case kDouble: case kLongDouble: return 8;
    case kHandle: return 20;
    default: return 0;
  }
}

// The 20-byte handle aligns to 4, as it is built of 16-bit and 32-bit words.
size_t parm_align(ParmType t, bool is64) {
  switch (t) {
    case kShort: return 2;
    case kInt: case kFloat: case kHandle: return 4;
    case kLong: return is64 ? 8 : 4;
    case kLongLong: case kDouble: case kLongDouble: return 8;
    default: return 1;
  }
}

// Rebuilds a printf specification from the parsed conversion and prints one value with it. The
// length modifier comes from the parameter's type, so the argument handed to printf has the size
// the specification announces.
void print_conversion(Report& r, const Format& f, const Conversion& c,
                      const std::vector<Value>& v, bool is64) {
  auto has = [&](int k) { return k >= 0 && size_t(k) < v.size() && v[k].has; };
  // A value the record did not supply, be it the parameter, its width or its precision, leaves the
  // conversion's own text in the report, so a missing %d shows as "%d".
  if (!has(c.parm) || (c.width >= 0 && !has(c.width)) ||
      (c.precision >= 0 && !has(c.precision))) {
    if (c.letter != 'z') r.output_string(f.text.substr(c.pos, c.len));
    return;
  }
  // A z conversion takes up its parameter but prints nothing, whether or not the value is present.
  if (c.letter == 'z') return;
  const Parm& p = f.parms[c.parm];
  const Value& val = v[c.parm];
  std::string spec = "%";
  // B, N and J are flags of the templates and are kept away from printf.
  for (char ch : c.flags)
    if (ch != 'B' && ch != 'N' && ch != 'J') spec += ch;
  // Every return here has type long, which the deduced return type requires. A text such as 99999
  // becomes 4096.
  auto bounded = [](int64_t x) {
    if (x > kMaxWidth) return kMaxWidth;
    if (x < -kMaxWidth) return -kMaxWidth;
    return static_cast<long>(x);
  };
  // A negative width from the trace works as it does with printf's star: -5 gives "%-5",
  // left-justified in five columns.
  if (c.width >= 0) {
    spec += std::to_string(bounded(as_int(v[c.width], 4, false)));
  } else if (!c.width_text.empty()) {
    spec += std::to_string(bounded(std::strtol(c.width_text.c_str(), nullptr, 10)));
  }
  // A point with neither an index nor digits stays a bare ".", which printf takes as precision
  // zero.
  if (c.has_precision) {
    spec += '.';
    if (c.precision >= 0) {
      spec += std::to_string(bounded(as_int(v[c.precision], 4, false)));
    } else if (!c.precision_text.empty()) {
      spec += std::to_string(bounded(std::strtol(c.precision_text.c_str(), nullptr, 10)));
    }
  }
  // printf treats C and S as its wide-character forms, but the values here are bytes.
  char letter = c.letter == 'C' ? 'c' : c.letter == 'S' ? 's' : c.letter;
  switch (p.type) {
    // The byte is passed unsigned, so 0xe9 arrives as 233 and not as -23.
    case kChar:
      r.output_printf((spec + letter).c_str(), static_cast<int>(as_int(val, 1, true)));
      break;
    case kShort:
      r.output_printf((spec + "h" + letter).c_str(), static_cast<int>(as_int(val, 2, p.is_unsigned)));
      break;
    case kInt:
      r.output_printf((spec + letter).c_str(), static_cast<int>(as_int(val, 4, p.is_unsigned)));
      break;
    case kLong:
      // Read as unsigned, so a 32-bit address with its top bit set is not sign-extended into a
      // 64-bit pointer.
      if (p.is_pointer) {
        r.output_printf((spec + "p").c_str(),
                        reinterpret_cast<void*>(static_cast<uintptr_t>(
                            as_int(val, is64 ? 8 : 4, true))));
      } else {
        r.output_printf((spec + "l" + letter).c_str(),
                        static_cast<long>(as_int(val, is64 ? 8 : 4, p.is_unsigned)));
      }
      break;
    case kLongLong:
      r.output_printf((spec + "ll" + letter).c_str(),
                      static_cast<long long>(as_int(val, 8, p.is_unsigned)));
      break;
    // Both types are stored as 8 bytes, and the bit pattern is copied into a double without
    // converting its value.
    case kDouble:
    case kLongDouble: {
      double d = 0;
      uint64_t bits = static_cast<uint64_t>(as_int(val, 8, true));
      std::memcpy(&d, &bits, 8);
      r.output_printf((spec + letter).c_str(), d);
      break;
    }
    // The 4-byte pattern is copied into a float first, then widened, because a variadic call takes
    // a double.
    case kFloat: {
      float fl = 0;
      uint32_t bits = static_cast<uint32_t>(as_int(val, 4, true));
      std::memcpy(&fl, &bits, 4);
      r.output_printf((spec + letter).c_str(), static_cast<double>(fl));
      break;
    }
    case kText: {
      std::string s = as_text(val);
      // A plain %s skips the printf buffer, so a long text is not cut at kOutMax; one with flags,
      // width or precision is.
      if (spec == "%") {
        r.output_string(s);
      } else {
        r.output_printf((spec + "s").c_str(), s.c_str());
      }
      break;
    }
    // Two 16-bit and four 32-bit words make up the 20 bytes. The layout is fixed, so flags, width
    // and letter have no effect, and words past the end of a short value print as 0.
    case kHandle: {
      Rec h{val.bytes.data(), val.bytes.size()};
      auto w16 = [&](size_t o) { return o + 2 <= h.n ? vn::load_u16(h.p + o, kOrder) : 0; };
      r.output_printf("0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x", w16(0), w16(2), h.u32(4),
                      h.u32(8), h.u32(12), h.u32(16));
      break;
    }
    default:
      break;
  }
}

}  // namespace

// Walks the conversions in template order and prints the text between them. A newline that ends
// the template is dropped and one is added at the end, so the output closes with a single line end
// whether or not the template had its own.
void format_parms(Report& r, const Format& f, const std::vector<Value>& v, bool is64) {
  size_t end = f.text.size();
  if (end && f.text[end - 1] == '\n') --end;
  size_t pos = 0;
  for (const Conversion& c : f.convs) {
    if (c.pos >= end) break;
    literal(r, f.text, pos, c.pos);
    print_conversion(r, f, c, v, is64);
    pos = c.pos + c.len;
  }
  if (pos < end) literal(r, f.text, pos, end);
  r.output_char('\n');
}

// Cuts packed bytes into one value per parameter, aligning each relative to p. For a short, an int
// and a text, the short is at 0, the int at 4 and the text at 8. It stops at the first parameter
// that does not fit, leaves that and later ones missing, and returns the bytes used so that the
// caller can dump the remainder.
size_t bld_parm_list_packed(const Format& f, const uint8_t* p, size_t n, bool is64,
                            std::vector<Value>& out) {
  out.assign(f.parms.size(), Value());
  size_t off = 0;
  for (size_t k = 0; k < f.parms.size(); ++k) {
    ParmType t = f.parms[k].type;
    size_t al = parm_align(t, is64);
    // Rounds up to the alignment: offset 2 with alignment 4 gives (2 + 3) / 4 * 4 = 4.
    size_t at = (off + al - 1) / al * al;
    if (t == kText) {
      if (at >= n) break;
      const void* z = std::memchr(p + at, 0, n - at);
      // The terminator counts as used. A text without one takes all remaining bytes.
      size_t e = z ? static_cast<const uint8_t*>(z) - p + 1 : n;
      out[k] = bytes_value(p + at, e - at);
      off = e;
    } else if (t == kRest) {
      // Unlike a text, the remainder may be empty, so an offset equal to n is accepted.
      if (at > n) break;
      out[k] = bytes_value(p + at, n - at);
      off = n;
    } else {
      size_t sz = parm_size(t, is64);
      // at > n has to be tested first, or the unsigned subtraction would wrap.
      if (at > n || n - at < sz) break;
      out[k] = bytes_value(p + at, sz);
      off = at + sz;
    }
  }
  return off;
}

// ---- the report output ----------------------------------------------------------------------

void Report::put_raw(char c) {
  // The other output methods end up here, which keeps column_ and line_open_ in step with the
  // text. Appending to out_ directly would upset the indentation and the line ends between
  // records.
  out_ += c;
  if (c == '\n') {
    column_ = 0;
    line_open_ = false;
  } else {
    ++column_;
    line_open_ = true;
  }
  // Text going to stdout leaves in blocks of about 64 KiB; otherwise it collects in out_.
  if (to_stdout && out_.size() >= 65536) flush();
}

void Report::flush() {
  if (to_stdout && !out_.empty()) {
    size_t off = 0;
    while (off < out_.size()) {
      ssize_t k = ::write(1, out_.data() + off, out_.size() - off);
      if (k <= 0) break;
      // write may accept only part of the buffer, so the next round continues after that part.
      off += static_cast<size_t>(k);
    }
  }
  out_.clear();
}

void Report::indent_if_needed() {
  // Acts once per line, just before its first visible character.
  if (!at_line_start_) return;
  at_line_start_ = false;
  // Continuation lines start under the body and not under the prefix. With a 20-column prefix and
  // depth 2 the text starts at column 24: the first line needs 4 blanks, the next ones 24.
  size_t want = body_col_ + 2 * static_cast<size_t>(ind_ && ind_->depth > 0 ? ind_->depth : 0);
  while (column_ < want) put_raw(' ');
}

// Passes body text on while watching its first two characters for ">>" or "<<". marker_state_ is 0
// before the first character, 1 or 2 while a single ">" or "<" is held back, and 3 once the
// question is settled.
void Report::output_char(char c) {
  // The record prefix is neither searched for markers nor indented.
  if (!in_body_) {
    put_raw(c);
    return;
  }
  if (marker_state_ == 0) {
    if (c == '>' || c == '<') {
      marker_state_ = c == '>' ? 1 : 2;
      return;
    }
    marker_state_ = 3;
  } else if (marker_state_ == 1 || marker_state_ == 2) {
    char held = marker_state_ == 1 ? '>' : '<';
    marker_state_ = 3;
    // The doubled marker is swallowed. An entry record deepens the indentation only after it is
    // finished, while an exit record goes back at once, so both print at the same depth.
    if (c == held) {  // a doubled marker: entry or exit record
      if (ind_) {
        if (held == '>') {
          ind_->deeper_after = true;
        } else {
          // An exit without a matching entry leaves the depth at 0.
          if (ind_->depth > 0) --ind_->depth;
          if (ind_->depth == 0) ind_->empty_line_after = true;
        }
      }
      return;
    }
    // It was an ordinary character after all, so it is printed now, ahead of the one that settled
    // it.
    indent_if_needed();
    put_raw(held);
  }
  // A newline gets no indentation, which keeps empty lines free of trailing blanks.
  if (c != '\n') indent_if_needed();
  put_raw(c);
  if (c == '\n') at_line_start_ = true;
}

void Report::output_string(const std::string& s) {
  for (char c : s) output_char(c);
}

void Report::output_printf(const char* fmt, ...) {
  char buf[kOutMax + 1];
  va_list ap;
  va_start(ap, fmt);
  int k = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf reports a failure as a negative number. A result larger than the buffer just means
  // the text was cut, and buf is still terminated.
  if (k < 0) {
    output_string("tracereport error in output_vprintf()");
    return;
  }
  output_string(buf);
}

void Report::output_msg(int num, const std::vector<Arg>& args) {
  std::string s = message(num, args);
  if (s.size() > kOutMax) s.resize(kOutMax);
  output_string(s);
}

// Writes the prefix of a record and prepares the state that output_char needs for its body. Must
// be paired with output_end_rec, which applies the depth change and lets go of the Indent.
void Report::output_start_rec(TraceFile& f, const QEntry& e, Indent*& ind) {
  if (line_open_) put_raw('\n');
  Rec r{e.rec.data(), e.rec.size()};
  uint32_t tid = r.u32(kRecThread);
  ind = nullptr;
  // Nesting is tracked per thread within a file, so interleaved calls of different threads do not
  // shift each other.
  for (auto& i : f.indents)
    if (i.thread == tid) ind = &i;
  if (!ind) {
    f.indents.push_back(Indent{tid, 0, false, false});
    // Points into f.indents, which must not be cleared until the record is done; format_record
    // does its clearing before this call.
    ind = &f.indents.back();
  }
  // Moves forward only, so a record with an earlier time does not set back the file's latest time.
  if (e.sec > f.latest_sec || (e.sec == f.latest_sec && e.nsec > f.latest_nsec)) {
    f.latest_sec = e.sec;
    f.latest_nsec = e.nsec;
  }
  f.formatted = true;
  in_body_ = false;
  if (nfiles_ > 1) output_msg(38, {f.index});
  uint32_t sec = e.sec;
  // Rounds to the nearest microsecond. 999999600 ns becomes 1000000 us, which does not fit the six
  // digits of a second and is carried into sec below.
  uint32_t usec = (e.nsec + 500) / 1000;
  if (usec >= 1000000) {
    usec -= 1000000;
    ++sec;
  }
  time_t t = static_cast<time_t>(sec);
  struct tm lt{};
  localtime_r(&t, &lt);
  char buf[128];
  // The letters are handled in the order given, so the option also sets the order of the columns.
  // Unknown letters are skipped.
  for (char letter : opt_.fields) {
    switch (letter) {
      case 'd':
        std::strftime(buf, sizeof buf, " %x", &lt);
        output_string(buf);
        break;
      case 't':
        std::strftime(buf, sizeof buf, " %X", &lt);
        output_string(buf);
        output_msg(39, {static_cast<int>(usec)});
        break;
      case 'i': output_msg(41, {tid}); break;
      // The component is four bytes without a terminator, hence the explicit length.
      case 'c': output_msg(40, {std::string(reinterpret_cast<const char*>(e.rec.data() + kRecComp), 4)}); break;
      case 'f': output_printf(" %2d", r.type()); break;
      case 's': output_printf(" 0x%08x", r.u32(kRecSeq)); break;
      case 'o': output_printf(" 0x%08x", e.offset); break;
      default: break;
    }
  }
  // Must be taken after the last prefix field and before the first body character, as indentation
  // is measured from it.
  body_col_ = column_;
  in_body_ = true;
  at_line_start_ = true;
  marker_state_ = 0;
  ind_ = ind;
}

void Report::output_end_rec() {
  // A body consisting of a single ">" or "<" is still held back by output_char at this point.
  if (marker_state_ == 1 || marker_state_ == 2) {  // a lone marker that ended the body
    char held = marker_state_ == 1 ? '>' : '<';
    marker_state_ = 3;
    indent_if_needed();
    put_raw(held);
  }
  if (line_open_) put_raw('\n');
  if (ind_) {
    // The empty line after the outermost exit comes once the record's own line is closed. Both
    // flags are cleared so that they do not affect the thread's next record.
    if (ind_->empty_line_after) put_raw('\n');
    ind_->empty_line_after = false;
    if (ind_->deeper_after) ++ind_->depth;
    ind_->deeper_after = false;
  }
  in_body_ = false;
  ind_ = nullptr;
}

// Null means that the caller prints its built-in form. Raw mode gets there by finding no template
// at all. Block -1 asks for the record's own template; data blocks count from 1.
const Format* Report::lookup(const uint8_t comp[4], uint32_t id, int64_t block) {
  if (opt_.raw || !tpl_) return nullptr;
  return tpl_->get_format_from_file(reinterpret_cast<const char*>(comp), id, block);
}

void Report::format_hex(const uint8_t* p, size_t n) {
  // Rounded up to whole lines so that the text column lines up: 20 bytes give 32 positions, the
  // last 12 of them blank. Zero bytes give just the final newline.
  size_t total = (n + 15) / 16 * 16;
  for (size_t i = 0; i < total; ++i) {
    // Each line begins with its own newline, which also ends whatever heading came before the
    // dump. The offset counts from p, not from the start of the record.
    if (i % 16 == 0) output_printf("\n0x%08x:", static_cast<unsigned>(i));
    if (i % 4 == 0) output_char(' ');
    if (i < n) {
      output_printf("%02x", p[i]);
    } else {
      output_string("  ");
    }
    if (i % 16 == 15) {
      output_string(" |");
      for (size_t j = i - 15; j <= i; ++j) {
        if (j >= n) {
          output_char(' ');
        } else {
          output_char(p[j] >= 32 && p[j] <= 127 ? static_cast<char>(p[j]) : '.');
        }
      }
      output_char('|');
    }
  }
  output_char('\n');
}

void Report::format_data_block(const Format& fmt, const uint8_t* p, size_t n, bool is64) {
  std::vector<Value> v;
  size_t used = bld_parm_list_packed(fmt, p, n, is64, v);
  format_parms(*this, fmt, v, is64);
  // Bytes the template does not cover are still shown, with offsets starting again from 0.
  if (used < n) format_hex(p + used, n - used);
}

// The record holds an item count at 32 and, from 36, items made of a length word and data. The
// first items feed the template's parameters, one each; the others are data blocks, numbered from
// 1.
void Report::format_data_record(TraceFile& f, const QEntry& e, uint32_t id) {
  Rec r{e.rec.data(), e.rec.size()};
  const uint8_t* comp = e.rec.data() + kRecComp;
  struct It {
    const uint8_t* p;
    size_t n;
  };
  std::vector<It> items;
  uint32_t count = r.u32(32);
  size_t off = 36;
  while (items.size() < count && off + 4 <= r.n) {
    uint32_t len = r.u32(off);
    off += 4;
    // A length that runs past the record ends the list, and the items found so far are still
    // printed. The loop condition has made sure that off is within the record.
    if (len > r.n - off) break;
    items.push_back({r.p + off, len});
    // Data is padded to a multiple of 4, so a 5-byte item moves off by 8.
    off += (len + 3) / 4 * 4;
  }
  const Format* fmt = lookup(comp, id, -1);
  size_t taken = 0;
  if (fmt && !fmt->parms.empty()) {
    taken = fmt->parms.size() < items.size() ? fmt->parms.size() : items.size();
    // Sized by the template, so parameters without an item stay missing and show their conversion
    // text.
    std::vector<Value> v(fmt->parms.size());
    for (size_t k = 0; k < taken; ++k) v[k] = bytes_value(items[k].p, items[k].n);
    format_parms(*this, *fmt, v, f.is64);
  } else if (fmt) {
    format_parms(*this, *fmt, {}, f.is64);
  } else {
    output_msg(42, {id});
    output_char('\n');
  }
  if (opt_.no_blocks) return;
  for (size_t k = taken; k < items.size(); ++k) {
    // With five items and two parameters, the third item is block 1.
    int num = static_cast<int>(k - taken + 1);
    const Format* bf = lookup(comp, id, num);
    if (bf) {
      format_data_block(*bf, items[k].p, items[k].n, f.is64);
    } else {
      output_msg(47, {num});
      format_hex(items[k].p, items[k].n);
    }
  }
}

// Rebuilds a cu_error_t from the record, has the library produce its message, and prints the
// result through a template or in the built-in form.
void Report::format_error(TraceFile& f, const QEntry& e, uint32_t id) {
  Rec r{e.rec.data(), e.rec.size()};
  auto text_at = [&](uint32_t field, bool optional, bool& present) {
    uint32_t off = r.u32(field);
    // Only an optional field with offset 0 counts as absent. An offset outside the record gives an
    // empty text that still counts as present.
    present = !(optional && off == 0);
    if (off == 0 || off >= r.n) return std::string();
    return r.text(off);
  };
  bool p_fn, p_file, p_ffdc, p_cat, p_def;
  std::string fn = text_at(kErrFunction, false, p_fn);
  std::string file = text_at(kErrFile, false, p_file);
  std::string ffdc = text_at(kErrFfdcId, true, p_ffdc);
  std::string cat = text_at(kErrCatalog, true, p_cat);
  std::string def = text_at(kErrDefault, true, p_def);
  int32_t errnum = static_cast<int32_t>(r.u32(kErrNumber));
  uint32_t line = r.u32(kErrLine);
  uint32_t nargs = r.u32(kErrArgCount);
  // The count comes from the record, so it is held to the library's maximum and then to the number
  // of arguments that fit in the bytes present.
  if (nargs > CU_ERROR_MAX_ARGS) nargs = CU_ERROR_MAX_ARGS;
  if (r.n < kErrArgs) nargs = 0;
  else if (nargs > (r.n - kErrArgs) / kErrArgSize) nargs = static_cast<uint32_t>((r.n - kErrArgs) / kErrArgSize);
  // Sized once before the loop: args keeps c_str() pointers into these strings, and growing the
  // vector could leave them dangling.
  std::vector<std::string> arg_texts(nargs);
  std::vector<cu_error_arg_t> args(nargs);
  for (uint32_t i = 0; i < nargs; ++i) {
    size_t o = kErrArgs + kErrArgSize * i;
    uint32_t type = r.u32(o);
    uint64_t v = r.u64(o + 4);
    cu_error_arg_t& a = args[i];
    switch (type) {
      case CU_ERROR_ARG_INT:
        a.cu_arg_type = CU_ERROR_ARG_INT;
        a.cu_arg_value.cu_arg_int = static_cast<int32_t>(v);
        break;
      case CU_ERROR_ARG_LONG:
        a.cu_arg_type = CU_ERROR_ARG_LONG;
        a.cu_arg_value.cu_arg_long = static_cast<long>(v);
        break;
      case CU_ERROR_ARG_LONG_LONG:
        a.cu_arg_type = CU_ERROR_ARG_LONG_LONG;
        a.cu_arg_value.cu_arg_long_long = static_cast<long long>(v);
        break;
      case CU_ERROR_ARG_DOUBLE:
        a.cu_arg_type = CU_ERROR_ARG_DOUBLE;
        std::memcpy(&a.cu_arg_value.cu_arg_double, &v, 8);
        break;
      case CU_ERROR_ARG_CHAR_STR:
        // For a string argument the value is an offset into the record. Zero or an offset past the
        // end gives an empty string, so the pointer is not null.
        arg_texts[i] = v > 0 && v < r.n ? r.text(static_cast<size_t>(v)) : std::string();
        a.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
        a.cu_arg_value.cu_arg_char_str = arg_texts[i].c_str();
        break;
      case CU_ERROR_ARG_VOID_PTR:
        a.cu_arg_type = CU_ERROR_ARG_VOID_PTR;
        a.cu_arg_value.cu_arg_void_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(v));
        break;
      default:
        a.cu_arg_type = CU_ERROR_ARG_RESERVED;
        a.cu_arg_value.cu_arg_long_long = 0;
    }
  }
  // The structure only borrows its texts and arguments from the locals above, which must stay
  // unchanged until the message has been fetched.
  cu_error_t err{};
  err.cu_error_id = errnum;
  err.cu_ffdc_id = p_ffdc ? ffdc.c_str() : nullptr;
  err.cu_msg_cat = p_cat ? cat.c_str() : nullptr;
  err.cu_msg_set = static_cast<int32_t>(r.u32(kErrMsgSet));
  err.cu_msg_num = static_cast<int32_t>(r.u32(kErrMsgNum));
  err.cu_msg_default = p_def ? def.c_str() : nullptr;
  err.cu_arg_cnt = nargs;
  err.cu_args = nargs ? args.data() : nullptr;
  std::string text;
  char* msg = nullptr;
  if ((p_def || p_cat) && cu_get_errmsg_1(&err, &msg) == 0 && msg) {
    text = msg;
    // text already holds a copy, so the library's buffer can be released.
    cu_rel_errmsg_1(msg);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const Format* fmt = lookup(e.rec.data() + kRecComp, id, -1);
  if (fmt) {
    // This order is what an error template's parameters refer to: number, function, line, file,
    // message, FFDC identifier.
    std::vector<Value> v = {int_value(errnum), text_value(fn), int_value(line),
                            text_value(file), text_value(text), text_value(ffdc)};
    if (!p_ffdc) v[5].has = false;
    // Parameters beyond these six are added as missing values, so the vector covers every
    // parameter of the template.
    v.resize(fmt->parms.size() > 6 ? fmt->parms.size() : 6);
    format_parms(*this, *fmt, v, f.is64);
    return;
  }
  output_msg(42, {id});
  output_msg(56, {errnum, fn, static_cast<long long>(line), file});
  output_char('\n');
  if (!text.empty()) {
    output_msg(57, {text});
    output_char('\n');
  }
  if (p_ffdc) {
    output_msg(58, {ffdc});
    output_char('\n');
  }
}

void Report::body(TraceFile& f, const QEntry& e) {
  Rec r{e.rec.data(), e.rec.size()};
  const uint8_t* comp = e.rec.data() + kRecComp;
  uint32_t id = r.u32(kRecId);
  uint16_t type = r.type();
  // Prints the range through the record's template and returns false if there is none, so that the
  // caller uses its built-in form. The range is cut to the record, and from is cut first so that
  // the subtraction cannot wrap.
  auto packed = [&](size_t from, size_t len) -> bool {
    const Format* fmt = lookup(comp, id, -1);
    if (!fmt) return false;
    if (from > r.n) from = r.n;
    if (len > r.n - from) len = r.n - from;
    format_data_block(*fmt, r.p + from, len, f.is64);
    return true;
  };
  switch (type) {
    case kTypeId: {
      const Format* fmt = lookup(comp, id, -1);
      if (fmt) {
        format_parms(*this, *fmt, {}, f.is64);
      } else {
        output_msg(42, {id});
        output_char('\n');
      }
      break;
    }
    case kTypeText: {
      std::string t = r.text(kRecHeader);
      // The newline added below would otherwise follow the text's own and leave an empty line.
      if (!t.empty() && t.back() == '\n') t.pop_back();
      output_char(' ');
      output_string(t);
      output_char('\n');
      break;
    }
    case kTypeData: format_data_record(f, e, id); break;
    case kTypeValue32:
    case kTypeValue32b:
      if (!packed(32, 4)) output_msg(43, {id, r.u32(32)});
      break;
    case kTypeValues32x2:
    case kTypeValues32x2b:
      if (!packed(32, 8)) output_msg(44, {id, r.u32(32), r.u32(36)});
      break;
    case kTypeValue64:
    case kTypeValue64b:
      if (!packed(32, 8)) output_msg(45, {id, static_cast<unsigned long long>(r.u64(32))});
      break;
    case kTypeValues64x2:
    case kTypeValues64x2b:
      if (!packed(32, 16))
        output_msg(46, {id, static_cast<unsigned long long>(r.u64(32)),
                        static_cast<unsigned long long>(r.u64(40))});
      break;
    case kTypeValues32: {
      uint32_t count = r.u32(32);
      // The stored count is limited to the values present: a record of 52 bytes holds (52 - 36) /
      // 4 = 4.
      size_t avail = r.n > 36 ? (r.n - 36) / 4 : 0;
      if (count > avail) count = static_cast<uint32_t>(avail);
      if (packed(36, size_t(count) * 4)) break;
      output_msg(42, {id});
      for (uint32_t k = 0; k < count; ++k) {
        // Up to four values stay on the heading's line; with more, every group of four starts a
        // new line.
        output_char(count > 4 && k % 4 == 0 ? '\n' : ' ');
        output_msg(54, {k, r.u32(36 + 4 * size_t(k))});
      }
      output_char('\n');
      break;
    }
    case kTypeValues64: {
      uint32_t count = r.u32(32);
      size_t avail = r.n > 36 ? (r.n - 36) / 8 : 0;
      if (count > avail) count = static_cast<uint32_t>(avail);
      if (packed(36, size_t(count) * 8)) break;
      output_msg(42, {id});
      for (uint32_t k = 0; k < count; ++k) {
        // The same layout with two values to a line.
        output_char(count > 2 && k % 2 == 0 ? '\n' : ' ');
        uint64_t v = r.u64(36 + 8 * size_t(k));
        output_msg(55, {k, static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)});
      }
      output_msg(35);
      break;
    }
    case kTypeError: format_error(f, e, id); break;
    case kTypeStrings: {
      uint32_t count = r.u32(32);
      uint32_t total = r.u32(36);
      if (packed(40, total)) break;
      if (id != 0xffffffffu) output_msg(42, {id});
      output_char(' ');
      // Added as size_t, so a large 32-bit total does not wrap before it is compared with the
      // record's length.
      size_t end = 40 + size_t(total) < r.n ? 40 + size_t(total) : r.n;
      size_t off = 40;
      for (uint32_t k = 0; k < count && off < end; ++k) {
        std::string t = r.text(off, end);
        // Steps over the terminator too. For "ab" and "c" with a total of 5, the texts start at 40
        // and 43, and off reaches end at 45.
        off += t.size() + 1;
        if (count > 1) {
          output_char('\n');
          output_msg(59, {k});
        }
        output_string(t);
      }
      output_msg(35);
      break;
    }
    case kTypeStarted: {
      // Looked up under the library's own component and trace point, not under the identifiers
      // stored in the record.
      const Format* fmt = lookup(reinterpret_cast<const uint8_t*>(kLibraryComponent), kStartedPoint, -1);
      if (fmt) {
        format_data_block(*fmt, r.p + (r.n >= 36 ? 32 : r.n), r.n >= 36 ? 4 : 0, f.is64);
      } else {
        output_msg(42, {0});
        output_msg(54, {0, 0});
        output_char('\n');
      }
      break;
    }
    default:
      output_message(48, {program_name});
      break;
  }
}

// Records that carry no event are dealt with first; the rest go through output_start_rec, body and
// output_end_rec in that order.
void Report::format_record(TraceFile& f, const QEntry& in) {
  // A record shorter than its header and trace point comes from a damaged file: its missing
  // fields read as zeros.
  QEntry padded;
  const QEntry* ep = &in;
  if (in.rec.size() < kRecHeader + 4) {
    padded = in;
    padded.rec.resize(kRecHeader + 4, 0);
    // padded is declared outside this block because e refers to it for the rest of the function.
    ep = &padded;
  }
  const QEntry& e = *ep;
  Rec r{e.rec.data(), e.rec.size()};
  uint16_t type = r.type();
  if (type == kTypeMarker) {
    if (line_open_) put_raw('\n');
    // Keeps the marker line free of indentation and of the search for entry and exit signs.
    in_body_ = false;
    output_msg(51, {program_name});
    if (line_open_) put_raw('\n');
    return;
  }
  if (type == kTypeTimeConv) return;
  if (type > kLastRecordType || type == kTypeEmpty) {
    output_message(48, {program_name});
    return;
  }
  // These records from the library itself reset the nesting of all threads in the file. This has
  // to come before output_start_rec, which takes a pointer into the list.
  if ((type == kTypeValues32 || type == kTypeStarted) && e.rec.size() >= kRecHeader &&
      std::memcmp(e.rec.data() + kRecComp, kLibraryComponent, 4) == 0)
    f.indents.clear();
  Indent* ind = nullptr;
  output_start_rec(f, e, ind);
  body(f, e);
  output_end_rec();
}

// ---- start times ----------------------------------------------------------------------------

bool parse_start(const char* text, StartMode& out) {
  const char* s = text ? text : "";
  while (*s == ' ' || *s == '\t') ++s;
  out = StartMode();
  if (!*s) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    out.mode = Start::time;
    out.sec = static_cast<uint32_t>(now.tv_sec);
    out.nsec = static_cast<uint32_t>(now.tv_nsec);
    return true;
  }
  if (*s == '+' || *s == '-') {
    bool plus = *s == '+';
    const char* p = s + 1;
    uint64_t n = 0;
    const char* digits = p;
    while (*p >= '0' && *p <= '9' && n < (uint64_t(1) << 40)) n = n * 10 + uint64_t(*p++ - '0');
    // Needs at least one digit and exactly one unit letter at the end. The digit loop stops once
    // the number reaches 2^40, so a further digit is refused here too.
    if (p == digits || (*p != 'r' && *p != 's') || p[1] != '\0') {
      output_message(52, {program_name});
      return false;
    }
    out.n = n;
    out.mode = *p == 'r' ? (plus ? Start::plus_records : Start::minus_records)
                         : (plus ? Start::plus_seconds : Start::minus_seconds);
    return true;
  }
  struct tm tm{};
  time_t now = time(nullptr);
  localtime_r(&now, &tm);
  // Saved beforehand, since a strptime call that fails may already have changed some of tm.
  int year = tm.tm_year, mon = tm.tm_mon, day = tm.tm_mday;
  const char* rest = strptime(s, "%x", &tm);
  struct tm t2 = tm;
  if (!rest) {  // no date: today, and the whole text is the time
    rest = s;
    t2.tm_year = year;
    t2.tm_mon = mon;
    t2.tm_mday = day;
  }
  // The blank in the format matches any amount of white space, including none, so it serves both
  // after a date and at the start of the text. A date without a time is refused.
  const char* after = strptime(rest, " %X", &t2);
  if (!after) {
    output_message(53, {program_name});
    return false;
  }
  // The fraction is scaled to nanoseconds: ".25" reads as 25 with two digits and is multiplied by
  // ten seven more times, giving 250000000. A tenth digit is left unread and refused as trailing
  // text.
  uint32_t nsec = 0;
  if (*after == '.') {
    ++after;
    int k = 0;
    while (*after >= '0' && *after <= '9' && k < 9) {
      nsec = nsec * 10 + uint32_t(*after++ - '0');
      ++k;
    }
    if (k == 0) {
      output_message(53, {program_name});
      return false;
    }
    for (; k < 9; ++k) nsec *= 10;
  }
  if (*after != '\0') {
    output_message(53, {program_name});
    return false;
  }
  // The flag copied from the current time may be wrong for the requested date, so mktime is told
  // to work out daylight saving itself.
  t2.tm_isdst = -1;
  time_t when = mktime(&t2);
  if (when == time_t(-1)) {
    output_message(53, {program_name});
    return false;
  }
  out.mode = Start::time;
  out.sec = static_cast<uint32_t>(when);
  out.nsec = nsec;
  return true;
}

}  // namespace tracereport
