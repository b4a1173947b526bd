// Record display. Messages are formatted only through the checked cu_fmt_msg_1: a stored
// format never reaches printf.
#include "vn/ledger_display.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>

#include "vn/bytes.h"
#include "vn/cu_msg.h"

namespace ledgerlist {

const char* const com_field_names[7] = {"Time", "Subsystem", "SequenceNumber", "Category",
                                        "TemplateId", "Message", "NodeName"};
const int heading_msgids[7] = {14, 16, 17, 19, 15, 18, 22};

namespace {
// Plain ASCII (the common case, on every line of a listing): one column a byte, which is
// also what the wide-character count gives for it.
bool plain_ascii(const char* p, size_t n) {
  return std::all_of(p, p + n, [](char c) { return c > 0 && c < 0x7F; });
}
}  // namespace

int display_width(const std::string& s) {
  if (plain_ascii(s.data(), s.size())) return int(s.size());
  std::mbstate_t st{};
  const char* p = s.c_str();
  size_t n = mbsrtowcs(nullptr, &p, 0, &st);
  if (n == size_t(-1)) return -1;
  std::wstring w(n, L'\0');
  p = s.c_str();
  st = {};
  mbsrtowcs(w.data(), &p, n, &st);
  int width = wcswidth(w.c_str(), n);
  return width < 0 ? int(n) : width;
}

namespace {

// The local time text of a record's second ("%x %X"); false when it cannot be made.
bool second_text(int64_t micros, const std::string*& text) {
  time_t t = time_t(micros / 1000000);
  // Records come many to a second: the second's text is made once.
  static time_t lastT = -1;
  static std::string lastText;
  if (t != lastT || lastT == -1) {
    struct tm tm;
    char buf[128];
    if (!localtime_r(&t, &tm) || strftime(buf, sizeof buf, "%x %X", &tm) == 0) return false;
    lastT = t;
    lastText = buf;
  }
  text = &lastText;
  return true;
}

std::string local_time(int64_t micros, bool withMicros) {
  const std::string* sec = nullptr;
  if (!second_text(micros, sec)) return {};
  std::string s = *sec;
  if (withMicros) {
    char us[16];
    snprintf(us, sizeof us, " %.6u", unsigned(micros % 1000000 < 0 ? -(micros % 1000000) : micros % 1000000));
    s += us;
  }
  return s;
}

// Appends s and the blanks that fill it out to `width` columns.
template <class Out>
void append_pad(Out& out, const char* s, size_t n, int width) {
  int w = plain_ascii(s, n) ? int(n) : display_width(std::string(s, n));
  if (w < 0) w = int(n);
  out.append(s, n);
  if (w < width) out.append(size_t(width - w), ' ');
}
void append_pad(std::string& out, const std::string& s, int width) { append_pad(out, s.data(), s.size(), width); }

// Appends the first `width` bytes of s, blanks filling the rest, on the left when `right`.
template <class Out>
void append_cut_pad(Out& out, const char* s, size_t n, int width, bool right) {
  size_t k = std::min(n, size_t(width));
  if (right) out.append(size_t(width) - k, ' ');
  out.append(s, k);
  if (!right) out.append(size_t(width) - k, ' ');
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t b = 0;
  while (true) {
    size_t e = s.find('\n', b);
    out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) return out;
    b = e + 1;
  }
}

// The record's message, in the formatter's thread buffer (empty when it cannot be formatted);
// it holds until the next message is formatted.
std::string_view message_text(const vn_structured_data_element_t* el, uint32_t count) {
  std::string_view text;
  if (vn::cu::format_msg(el[5].value.ptr_char, el + 6, count - 6, text) != CU_FMT_OK) return {};
  return text;
}

// "0x" and 16 lower-case hexadecimal digits, as printf's "0x%016llx".
template <class Out>
void append_hex16(Out& out, uint64_t v) {
  char b[18] = {'0', 'x'};
  for (int i = 17; i >= 2; --i, v >>= 4) b[i] = "0123456789abcdef"[v & 15];
  out.append(b, sizeof b);
}

// v in decimal, zero-filled to `width` digits, as printf's "%0*u".
template <class Out>
void append_zero_filled(Out& out, uint32_t v, int width) {
  char b[16];
  int n = 0;
  do b[n++] = char('0' + v % 10);
  while (v /= 10);
  if (width > n) out.append(size_t(width - n), '0');
  while (n) out += b[--n];
}

}  // namespace

int packCbData(Display& d, time_t now) {
  for (int c : d.cols) {
    int w = d.headings || d.longForm ? display_width(d.heading[c]) : 0;
    if (w < 0) return 2;
    d.headingWidth[c] = w;
    if (w > d.widest) d.widest = w;
  }
  if (d.longForm) return 0;
  int wi = display_width(d.info), we = display_width(d.error);
  if (wi < 0 || we < 0) return 2;
  for (size_t k = 0; k < d.cols.size(); ++k) {
    int c = d.cols[k], h = d.headingWidth[c];
    switch (c) {
      case C_TIME: d.width[c] = std::max(h, display_width(local_time(int64_t(now) * 1000000, false))); break;
      case C_SUBSYSTEM: d.width[c] = std::max(h, 8); break;
      case C_SEQ: d.width[c] = std::max(h, 18); break;
      case C_CATEGORY: d.width[c] = std::max({h, wi, we}); break;
      case C_ID: d.width[c] = std::max(h, 3); break;
      case C_MESSAGE: d.width[c] = k + 1 == d.cols.size() ? 4096 : 80; break;
      default: d.width[c] = std::max(h, 2);
    }
  }
  place(d);
  return 0;
}

void place(Display& d) {
  for (size_t k = 0; k < d.cols.size(); ++k)
    d.start[d.cols[k]] = k == 0 ? 0 : d.start[d.cols[k - 1]] + d.width[d.cols[k - 1]] + 1;
}

std::string printHeaders(const Display& d) {
  std::string out;
  for (size_t k = 0; k < d.cols.size(); ++k) {
    int c = d.cols[k];
    out += d.heading[c];
    if (k + 1 < d.cols.size()) out.append(size_t(std::max(0, d.width[c] - d.headingWidth[c] + 1)), ' ');
  }
  return out + "\n";
}

bool PaddedCell::same(const char* k, size_t n, int w) const {
  return valid && w == width && n == key.size() && std::memcmp(k, key.data(), n) == 0;
}
bool PaddedCell::same(const char* k, int w) const { return valid && w == width && std::strcmp(k, key.c_str()) == 0; }
void PaddedCell::keep(const char* k, size_t n, int w) {
  key.assign(k, n);
  width = w;
  valid = true;
}

namespace {

// Room made for a message that the formatter writes straight into the line; a longer one is
// made apart.
constexpr size_t kMessageRoom = 4096;

// The record's second ("%x %X") padded out to `width` columns, blanks when it cannot be made,
// and the blank behind the column.
const std::string& padded_second(int64_t micros, int width) {
  static time_t lastT = -1;
  static PaddedCell cell;
  time_t t = time_t(micros / 1000000);
  if (t != lastT || !cell.valid || cell.width != width) {
    const std::string* s = nullptr;
    cell.text.clear();
    if (!second_text(micros, s) || s->empty()) cell.text.append(size_t(width), ' ');
    else append_pad(cell.text, *s, width);
    cell.text += ' ';
    lastT = t;
    cell.keep("", 0, width);
  }
  return cell.text;
}

// The message written straight into the line when it is a plain one of one line, as the last
// cell: false (the line as it was) for any other.
bool last_message(Lines& out, Display& d, const vn_structured_data_element_t* el, uint32_t count,
                  const uint32_t* lens) {
  const size_t at = out.size();
  size_t k = 0;
  if (!vn::cu::format_plain_to(el[5].value.ptr_char, el + 6, count - 6, d.formatSeen, out.room(kMessageRoom),
                               kMessageRoom, k, lens ? lens + 6 : nullptr))
    return false;
  if (vn::find_byte(reinterpret_cast<const uint8_t*>(out.data()) + at, k, '\n', at)) return false;
  out.wrote(k);
  out.append(" \n", 2);
  return true;
}

void tabular(Lines& out, const std::string& node, Display& d, const vn_structured_data_element_t* el,
             uint32_t count, const uint32_t* lens) {
  PaddedCell& subsystem = d.subsystemCell;
  // The cells before the message as the record before had them.
  Display::Lead& lead = d.lead;
  const char* const ss = el[1].value.ptr_char ? el[1].value.ptr_char : "";
  const int64_t second = el[0].value.val_int64 / 1000000;
  const bool error = el[3].value.val_uint32 != 0;
  if (lead.valid && !d.firstRecord && lead.second == second && lead.subsystem == ss && lead.error == error) {
    const size_t from = out.size();
    std::memcpy(out.room(sizeof lead.text + kMessageRoom + 2), lead.text, sizeof lead.text);
    out.wrote(lead.len);
    if (last_message(out, d, el, count, lens)) return;
    out.cut(from);
  }
  if (d.firstRecord) {
    if (int(node.size()) + 1 > d.width[C_NODE]) {
      d.width[C_NODE] = int(node.size()) + 1;
      place(d);  // continuation lines stay under the description
    }
    if (d.headings) out += printHeaders(d);
    d.firstRecord = false;
  }
  const size_t lineAt = out.size();
  bool messageLast = !d.cols.empty() && d.cols.back() == C_MESSAGE;
  // Whether the cells before the last, a message, are all kept ones.
  const bool kept = messageLast && std::all_of(d.cols.begin(), d.cols.end() - 1, [](int c) {
                      return c == C_TIME || c == C_SUBSYSTEM || c == C_CATEGORY;
                    });
  // The message's lines after its first (a message of one line has none).
  std::string_view msg;
  size_t restAt = std::string::npos;
  // The cells kept padded carry the blank behind them.
  for (int c : d.cols) {
    switch (c) {
      case C_NODE:
        append_cut_pad(out, node.data(), std::min(node.size(), size_t(std::max(0, d.width[c] - 1))), d.width[c], false);
        break;
      case C_TIME: out += padded_second(el[0].value.val_int64, d.width[c]); continue;
      case C_SUBSYSTEM: {
        if (ss != d.subsystemSeen || subsystem.width != d.width[c]) {
          if (!subsystem.same(ss, d.width[c])) {
            size_t n = strlen(ss);
            subsystem.text.clear();
            append_cut_pad(subsystem.text, ss, n, d.width[c], true);
            subsystem.text += ' ';
            subsystem.keep(ss, n, d.width[c]);
          }
          d.subsystemSeen = ss;
        }
        out += subsystem.text;
        continue;
      }
      case C_SEQ: append_hex16(out, uint64_t(el[2].value.val_int64)); break;
      case C_CATEGORY: {
        // The two texts are the display's own: padded once for its width.
        if (d.categoryWidth != d.width[c]) {
          for (int k = 0; k < 2; ++k) {
            d.categoryCell[k].clear();
            append_pad(d.categoryCell[k], k == 0 ? d.info : d.error, d.width[c]);
            d.categoryCell[k] += ' ';
          }
          d.categoryWidth = d.width[c];
        }
        out += d.categoryCell[el[3].value.val_uint32 == 0 ? 0 : 1];
        continue;
      }
      case C_ID: append_zero_filled(out, el[4].value.val_uint32, std::min(d.width[c], 32)); break;
      case C_MESSAGE: {
        if (kept) {
          lead.len = out.size() - lineAt;
          lead.valid = lead.len <= sizeof lead.text;
          if (lead.valid) std::memcpy(lead.text, out.data() + lineAt, lead.len);
          lead.second = second;
          lead.subsystem = ss;
          lead.error = error;
        }
        // Formatted straight into the line; only a message that is cut, padded or continued
        // is taken out again.
        size_t at = out.size(), k = 0;
        const char* fmt = el[5].value.ptr_char;
        if (vn::cu::format_plain_to(fmt, el + 6, count - 6, d.formatSeen, out.room(kMessageRoom), kMessageRoom, k,
                                    lens ? lens + 6 : nullptr)) {
          out.wrote(k);
        } else {
          d.messageText.clear();
          if (vn::cu::format_msg_into(fmt, el + 6, count - 6, d.messageText, d.formatSeen) == CU_FMT_OK)
            out += d.messageText;
        }
        const auto* line = reinterpret_cast<const uint8_t*>(out.data());
        if (messageLast && !vn::find_byte(line + at, out.size() - at, '\n', at)) {
          out.append(" \n", 2);  // the line is complete
          return;
        }
        static std::string text;
        text.assign(out.data() + at, out.size() - at);
        out.cut(at);
        msg = text;
        size_t e = msg.find('\n');
        size_t first = e == std::string::npos ? msg.size() : e;
        if (messageLast) out.append(msg.data(), first);
        else append_cut_pad(out, msg.data(), first, 80, false);
        restAt = e == std::string::npos ? std::string::npos : e + 1;
        break;
      }
    }
    out += ' ';
  }
  out += '\n';
  while (restAt != std::string::npos) {
    size_t e = msg.find('\n', restAt);
    size_t n = (e == std::string::npos ? msg.size() : e) - restAt;
    out.append(size_t(d.start[C_MESSAGE]), ' ');
    if (messageLast) out.append(msg.data() + restAt, n);
    else append_cut_pad(out, msg.data() + restAt, n, 80, false);
    out += '\n';
    restAt = e == std::string::npos ? std::string::npos : e + 1;
  }
}

std::string continued(const std::string& text, int w) {
  std::vector<std::string> ls = lines_of(text);
  std::string out = ls[0];
  for (size_t i = 1; i < ls.size(); ++i) {
    out += '\n';
    out.append(size_t(w + 1), ' ');
    out += ls[i];
  }
  return out;
}

void longform(std::string& out, const std::string& node, Display& d, const vn_structured_data_element_t* el,
              uint32_t count) {
  const TemplateFieldDefs* t = nullptr;
  std::string ss = el[1].value.ptr_char ? el[1].value.ptr_char : "";
  if (!d.getExtFDs || d.getExtFDs(ss, el[4].value.val_uint32, t) != 0 || !t) return;
  int W = std::max(d.widest, t->widestLabel);
  auto label = [&](const std::string& h, int hw) { out += h + std::string(size_t(std::max(0, W - hw + 1)), ' ') + "= "; };
  for (int c : d.cols) {
    label(d.heading[c], d.headingWidth[c]);
    switch (c) {
      case C_TIME: out += local_time(el[0].value.val_int64, true); break;
      case C_SUBSYSTEM: out += ss; break;
      case C_SEQ: append_hex16(out, uint64_t(el[2].value.val_int64)); break;
      case C_CATEGORY: out += el[3].value.val_uint32 == 0 ? d.info : d.error; break;
      case C_ID: out += std::to_string(el[4].value.val_uint32); break;
      case C_MESSAGE: out += continued(std::string(message_text(el, count)), W); break;
      default: out += node;
    }
    out += '\n';
  }
  for (size_t k = 0; k < t->fields.size(); ++k) {
    const ExtField& f = t->fields[k];
    if (f.type != VN_CHAR_PTR) continue;
    label(f.label, f.width);
    uint64_t at = 6 + uint64_t(t->insertCount) + k;
    if (at < count && el[at].data_type == VN_CHAR_PTR && el[at].value.ptr_char) out += continued(el[at].value.ptr_char, W);
    out += '\n';
  }
  out += '\n';
}

}  // namespace

void Lines::grow(size_t n) {
  size_t cap = std::max({2 * cap_, len_ + n, size_t(1) << 16});
  std::unique_ptr<char[]> b(new char[cap]);
  if (len_) std::memcpy(b.get(), buf_.get(), len_);
  buf_ = std::move(b);
  cap_ = cap;
}

void append_record(Lines& out, const std::string& node, Display& d, const vn_structured_data_element_t* el,
                   uint32_t count, int& msg, const uint32_t* lens) {
  msg = 0;
  // The six fixed fields' types, all looked at at once.
  bool ok = el && count >= 6 &&
            ((el[0].data_type ^ VN_INT64) | (el[1].data_type ^ VN_CHAR_PTR) | (el[2].data_type ^ VN_INT64) |
             (el[3].data_type ^ VN_UINT32) | (el[4].data_type ^ VN_UINT32) | (el[5].data_type ^ VN_CHAR_PTR)) == 0;
  if (!ok || !el[5].value.ptr_char) {
    msg = 11;
    return;
  }
  if (d.longForm) {
    std::string text;
    longform(text, node, d, el, count);
    out += text;
  } else {
    tabular(out, node, d, el, count, lens);
  }
}

void append_record(std::string& out, const std::string& node, Display& d, const vn_structured_data_element_t* el,
                   uint32_t count, int& msg) {
  Lines lines;
  append_record(lines, node, d, el, count, msg);
  out.append(lines.data(), lines.size());
}

void begin_answer(Display& d) {
  d.subsystemSeen = nullptr;
  d.lead.valid = false;
  d.formatSeen = {};
}

std::string process_record(const std::string& node, Display& d, const vn_structured_data_element_t* el,
                           uint32_t count, int& msg) {
  begin_answer(d);
  std::string out;
  append_record(out, node, d, el, count, msg);
  return out;
}

}  // namespace ledgerlist
