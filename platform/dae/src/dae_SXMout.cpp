// Output streams of a controller request: status entries, informational messages and error
// text. Handlers write text; each stream cuts it into lines of its width and packs the
// lines into the reply records that go to the controller.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <unistd.h>

#include "dae_internal.h"
#include "vn/sxm.h"

namespace {

const char kRevision[] = "1.4";

constexpr int kFmtLen = 4096;
constexpr int kStatusEntries = 80;
constexpr int kShortLen = 318;
constexpr int kInformMax = 137;
constexpr int kErrorMax = 136;

struct Stream {
  int max_margin;
  int width_cfg;
  int width;
  int margin;
  unsigned flags;  // 1: double every percent sign
  void (*pack)(const char* line, int len);
  void (*flush)();
  char* buf;
  int size;
  int used;
  bool open;
};

void pack_status(const char* line, int len);
void flush_status();
void pack_inform(const char* line, int len);
void flush_inform();
void pack_error(const char* line, int len);

Stream st_status{29, 64, 64, 0, 1, pack_status, flush_status, nullptr, 93, 0, false};
Stream st_inform{0, 137, 137, 0, 0, pack_inform, flush_inform, nullptr, 137, 0, false};
Stream st_error{0, 136, 136, 0, 1, pack_error, nullptr, nullptr, 136, 0, false};

char* fmt_buf = nullptr;
uint8_t* inform_rec = nullptr;  // 474-byte reply record
char* error_text = nullptr;     // 138 bytes
int error_len = 0;
uint8_t* status_rec = nullptr;  // 118-byte header + 80 entries
char* short_buf = nullptr;
int status_cur = 0;
void* reply_handle = nullptr;

uint8_t* entry(int i) { return status_rec + SXM_HDR_LEN + SXM_STAT_ENTRY_LEN * i; }
char* entry_text(int i) { return reinterpret_cast<char*>(entry(i) + SXM_STE_TEXT); }
char* entry_label(int i) { return reinterpret_cast<char*>(entry(i) + SXM_STE_LABEL); }
bool entry_empty(int i) { return !entry_text(i)[0] && !entry_label(i)[0]; }

void send_record(const void* rec, int len, int cont) {
  if (reply_handle) sxmsrpy(reply_handle, rec, len, cont);
}

// Moves on to a fresh status entry, sending a full record first.
void new_entry() {
  char* text = entry_text(status_cur);
  size_t tl = strnlen(text, SXM_STE_TEXT_LEN);
  if (!entry_label(status_cur)[0] && tl > 0 && text[0] == '\n' && text[tl - 1] == '\n')
    text[tl - 1] = '\0';
  if (++status_cur == kStatusEntries) {
    send_record(status_rec, SXM_HDR_LEN + SXM_STAT_ENTRY_LEN * kStatusEntries, SXM_STATCONTINUED);
    status_cur = 0;
  }
  std::memset(entry(status_cur), 0, SXM_STAT_ENTRY_LEN);
}

void send_entries() {
  if (status_cur > 0)
    send_record(status_rec, SXM_HDR_LEN + SXM_STAT_ENTRY_LEN * status_cur, SXM_STATCONTINUED);
}

void pack_status(const char* line, int len) {
  if (len == 0) {
    size_t tl = strnlen(entry_text(status_cur), SXM_STE_TEXT_LEN);
    if (tl > 63) {
      new_entry();
      tl = 0;
    }
    entry_text(status_cur)[tl] = '\n';
    entry_text(status_cur)[tl + 1] = '\0';
    return;
  }
  if (!entry_empty(status_cur)) new_entry();
  int margin = st_status.margin;
  int ll = len < margin ? len : margin;
  if (ll > SXM_STE_LABEL_LEN - 1) ll = SXM_STE_LABEL_LEN - 1;
  std::memcpy(entry_label(status_cur), line, static_cast<size_t>(ll));
  entry_label(status_cur)[ll] = '\0';
  int tl = len > margin ? len - margin : 0;
  if (tl > SXM_STE_TEXT_LEN - 1) tl = SXM_STE_TEXT_LEN - 1;
  if (tl > 0) std::memcpy(entry_text(status_cur), line + margin, static_cast<size_t>(tl));
  entry_text(status_cur)[tl] = '\0';
}

void flush_status() {
  if (!entry_empty(status_cur)) new_entry();
  send_entries();
  status_cur = 0;
  std::memset(entry(0), 0, SXM_STAT_ENTRY_LEN);
}

char* inform_msg() { return reinterpret_cast<char*>(inform_rec + SXM_RPY_MSG); }

void send_inform() {
  char* msg = inform_msg();
  size_t ml = std::strlen(msg);
  if (ml == 0) return;
  msg[ml - 1] = '\0';  // the last newline ends the text
  send_record(inform_rec, static_cast<int>(218 + ml), SXM_CONTINUED);
  std::memset(msg, 0, SXM_RPY_MSG_LEN);
}

void pack_inform(const char* line, int len) {
  size_t ml = std::strlen(inform_msg());
  if (ml > 0 && ml + static_cast<size_t>(len) > kInformMax) {
    send_inform();
    ml = 0;
  }
  int n = len < kInformMax ? len : kInformMax;
  std::memcpy(inform_msg() + ml, line, static_cast<size_t>(n));
  inform_msg()[ml + static_cast<size_t>(n)] = '\n';
  inform_msg()[ml + static_cast<size_t>(n) + 1] = '\0';
}

void flush_inform() { send_inform(); }

void pack_error(const char* line, int len) {
  if (error_len > kErrorMax) return;
  int n = kErrorMax - error_len;
  if (len < n) n = len;
  std::memcpy(error_text + error_len, line, static_cast<size_t>(n));
  error_len += n;
  error_text[error_len++] = '\n';
  error_text[error_len] = '\0';
}

// How many bytes of p (len bytes) fit into room columns without splitting a character;
// -1 on an invalid character.
int fit(const char* p, int len, int room) {
  if (room >= len) return len;
  if (MB_CUR_MAX == 1) return room;
  std::mbstate_t st{};
  int pos = 0;
  while (pos < room) {
    size_t n = std::mbrlen(p + pos, static_cast<size_t>(len - pos), &st);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) return -1;
    if (n == 0) n = 1;
    if (pos + static_cast<int>(n) > room) break;
    pos += static_cast<int>(n);
  }
  return pos;
}

int write_text(Stream& s, const char* text, bool margin_mode, int margin, bool flush_mode) {
  if (!s.open || !s.buf) return -1;
  if (!text) text = "";
  int limit;
  if (margin_mode) {
    if (std::strchr(text, '%')) return -1;
    if (margin >= 0) {
      int m = margin > s.max_margin ? s.max_margin : margin;
      if (m != s.margin) {
        if (s.used > 0) s.pack(s.buf, s.used);
        s.used = 0;
        s.margin = m;
      }
    }
    limit = s.margin;
    if (limit == 0 && text[std::strspn(text, "\n")] != '\0') return -1;
  } else {
    limit = s.margin + s.width;
  }
  const bool dbl = s.flags & 1;
  const char* p = text;
  while (*p) {
    const char* q = p;
    bool at_newline = false;
    while (*q) {
      if (*q == '\n') {
        at_newline = true;
        break;
      }
      if (dbl && *q == '%') {
        ++q;
        break;
      }
      ++q;
    }
    int len = static_cast<int>(q - p);
    const char* next = at_newline ? q + 1 : q;
    if (!margin_mode && len > 0 && s.used < s.margin) {
      std::memset(s.buf + s.used, ' ', static_cast<size_t>(s.margin - s.used));
      s.used = s.margin;
    }
    int room = limit - s.used;
    if (room < 0) room = 0;
    int take = len;
    bool ends_line = at_newline;
    bool doubled = false;
    if (len > room) {
      take = fit(p, len, room);
      if (take < 0) return -1;
      // A character wider than the whole column can never be placed.
      if (take == 0 && s.used <= (margin_mode ? 0 : s.margin)) return -1;
      ends_line = true;
      next = p + take;
    } else if (dbl && len > 0 && p[len - 1] == '%') {
      if (len == room) {
        take = len - 1;  // the sign and its double go to the next line
        ends_line = true;
        next = p + take;
      } else {
        doubled = true;
      }
    }
    std::memcpy(s.buf + s.used, p, static_cast<size_t>(take));
    s.used += take;
    if (doubled) s.buf[s.used++] = '%';
    if (ends_line) {
      s.pack(s.buf, s.used);
      s.used = 0;
    }
    p = next;
  }
  if (flush_mode) {
    if (s.used > 0) s.pack(s.buf, s.used);
    s.used = 0;
    if (s.flush) s.flush();
  }
  return static_cast<int>(std::strlen(text));
}

int vwrite(Stream& s, bool margin_mode, int margin, const char* fmt, va_list ap) {
  int saved = errno;
  int rc = -1;
  if (s.open && fmt_buf && fmt) {
    std::vsnprintf(fmt_buf, kFmtLen, fmt, ap);
    rc = write_text(s, fmt_buf, margin_mode, margin, false);
  }
  errno = saved;
  return rc;
}

int puts_to(Stream& s, bool margin_mode, int margin, const char* text, bool flush) {
  int saved = errno;
  int rc = write_text(s, text, margin_mode, margin, flush);
  errno = saved;
  return rc;
}

// Runs the controller's short-status loop for this process, calling f per entry.
template <typename F>
void short_status(F f) {
  int cont = SXM_NEWREQUEST;
  do {
    short len = kShortLen;
    if (sxmstat("", "", getpid(), &len, short_buf, &cont) != 0) return;
    int n = (len - SXM_HDR_LEN) / SXM_STAT_ENTRY_LEN;
    for (int i = 0; i < n; ++i)
      f(reinterpret_cast<const uint8_t*>(short_buf) + SXM_HDR_LEN + SXM_STAT_ENTRY_LEN * i);
  } while (cont != 0);
}

template <typename T>
bool alloc(T*& p, size_t n) {
  if (p) return true;
  p = static_cast<T*>(std::calloc(1, n));
  if (!p) DAE_ERRNO("malloc", ENOMEM);
  return p != nullptr;
}

}  // namespace

int dae_SXMout_init__INTERNAL__(int with_status) {
  if (!alloc(fmt_buf, kFmtLen) || !alloc(st_inform.buf, 137) || !alloc(st_error.buf, 136) ||
      !alloc(inform_rec, SXM_REPLY_LEN) || !alloc(error_text, kErrorMax + 2))
    return -1;
  if (with_status && (!alloc(st_status.buf, 93) || !alloc(status_rec, SXM_STAT_RECORD_MAX) ||
                      !alloc(short_buf, kShortLen)))
    return -1;
  return 0;
}

void dae_output_open__INTERNAL__(void* handle, int with_status) {
  for (Stream* s : {&st_status, &st_inform, &st_error}) {
    s->margin = 0;
    s->used = 0;
    s->width = s->width_cfg;
    s->open = s->buf != nullptr;
  }
  st_status.open = with_status && st_status.buf && status_rec;
  if (inform_rec) std::memset(inform_rec + SXM_RPY_MSG, 0, SXM_RPY_MSG_LEN);
  error_len = 0;
  if (error_text) error_text[0] = '\0';
  if (st_status.open) {
    status_cur = 0;
    std::memset(entry(0), 0, SXM_STAT_ENTRY_LEN);
  }
  reply_handle = handle;
}

const char* dae_output_close__INTERNAL__(void) {
  for (Stream* s : {&st_status, &st_inform, &st_error})
    if (s->open) write_text(*s, "", false, 0, true);
  for (Stream* s : {&st_status, &st_inform, &st_error}) s->open = false;
  reply_handle = nullptr;
  if (!error_text || error_len == 0) return nullptr;
  error_text[error_len] = '\0';
  return error_text;
}

void dae_SXMout_reset__INTERNAL__(void) {
  for (Stream* s : {&st_status, &st_inform, &st_error}) s->open = false;
  reply_handle = nullptr;
}

extern "C" int dae_status_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = vwrite(st_status, false, 0, fmt, ap);
  va_end(ap);
  return rc;
}

extern "C" int dae_margin_printf(int margin, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = vwrite(st_status, true, margin, fmt, ap);
  va_end(ap);
  return rc;
}

extern "C" int dae_inform_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = vwrite(st_inform, false, 0, fmt, ap);
  va_end(ap);
  return rc;
}

extern "C" int dae_error_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int rc = vwrite(st_error, false, 0, fmt, ap);
  va_end(ap);
  return rc;
}

extern "C" int dae_status_puts(const char* text) { return puts_to(st_status, false, 0, text, false); }
extern "C" int dae_margin_puts(int margin, const char* text) {
  return puts_to(st_status, true, margin, text, false);
}
extern "C" int dae_inform_puts(const char* text) { return puts_to(st_inform, false, 0, text, false); }
extern "C" int dae_error_puts(const char* text) { return puts_to(st_error, false, 0, text, false); }
extern "C" int dae_status_flush(void) { return puts_to(st_status, false, 0, "", true); }
extern "C" int dae_inform_flush(void) { return puts_to(st_inform, false, 0, "", true); }

extern "C" int dae_status_short(void) {
  if (!st_status.open) return -1;
  int saved = errno;
  if (!entry_empty(status_cur)) new_entry();
  short_status([](const uint8_t* e) {
    std::memcpy(entry(status_cur), e, SXM_STAT_ENTRY_LEN);
    new_entry();
  });
  errno = saved;
  return 0;
}

extern "C" char* dae_subsysname(void) {
  if (!dae_process_is_the_daemon()) return nullptr;
  int saved = errno;
  char* name = nullptr;
  if (alloc(short_buf, kShortLen)) {
    int seen = 0;
    char label[SXM_STE_LABEL_LEN + 1] = {};
    bool found = false;
    short_status([&](const uint8_t* e) {
      if (++seen == 2) {
        std::memcpy(label, e + SXM_STE_LABEL, SXM_STE_LABEL_LEN);
        found = true;
      }
    });
    if (found) {
      char word[SXM_STE_LABEL_LEN] = {};
      if (std::sscanf(label, " %29s", word) == 1 && (name = static_cast<char*>(std::malloc(30))))
        std::snprintf(name, 30, "%s", word);
    }
  }
  errno = saved;
  return name;
}
