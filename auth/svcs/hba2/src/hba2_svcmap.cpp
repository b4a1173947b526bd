// The service map and the time-to-live conversion.
#include "vn/hba2_svcmap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vn/hba2_rec.h"
#include "vn/root.h"

// Turns a small text file into an in-memory list that gives the user name for a service name, and
// converts time-to-live settings. hba2_svcmap_init_mapping comes first: it empties the list, reads
// the file and parses it, after which hba2_svcmap_translate_name searches what was loaded. The
// list below is the state they share, and it owns its strings. A load that fails leaves it empty,
// so lookups fail until a later load succeeds. The time-to-live conversion does not touch the
// list.
hba2_svcmap_list_desc hba2__svcmap_list;

namespace {

// White space and line ends as isspace gives them in the POSIX locale.
bool space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }
bool line_end(char c) { return c == '\n' || c == '\f' || c == '\r'; }
void skip_space(const char *&p) {
  while (*p && space(*p)) ++p;
}
void skip_line(const char *&p) {
  while (*p && !line_end(*p)) ++p;
}

// Takes over both strings whether it succeeds or fails, so callers must not free them afterwards.
// user may be null, meaning the service maps to its own name.
int add_entry(char *service, char *user) {
  auto &l = hba2__svcmap_list;
  size_t bytes = sizeof(hba2_svcmap_entry_desc) * size_t(l.count + 1);
  auto *n = static_cast<hba2_svcmap_entry_desc *>(std::realloc(l.entries, bytes));
  if (!n) {
    std::free(service);
    std::free(user);
    return hba2__set_error(6, HBA2_M_NOMEM, int(bytes), HBA2_SRC, __LINE__);
  }
  // Assigned only after realloc succeeded; on failure the old array is still valid and still in
  // the list.
  l.entries = n;
  l.entries[l.count++] = {service, user};
  return 0;
}

}  // namespace

void hba2__svcmap_clear(void) {
  auto &l = hba2__svcmap_list;
  for (int i = 0; i < l.count; ++i) {
    std::free(l.entries[i].service);
    std::free(l.entries[i].user);
  }
  std::free(l.entries);
  l = {0, nullptr};
}

// Returns 0 with a null token when pos is already at a blank, a colon or the end, so callers must
// test the token as well as the result. The caller frees the token.
int hba2__svcmap_read_next_token(const char **pos, char **token, size_t *length) {
  const char *s = *pos, *p = s;
  while (*p && !space(*p) && *p != ':') ++p;
  *token = nullptr;
  *length = size_t(p - s);
  *pos = p;
  if (p == s) return 0;
  *token = strndup(s, *length);
  if (!*token) return hba2__set_error(6, HBA2_M_NOMEM, int(*length + 1), HBA2_SRC, __LINE__);
  return 0;
}

// All or nothing: an error on one line discards the entries of the lines before it. The keyword
// matches in any case, but other lines are skipped without an error.
int hba2__svcmap_parse(const char *text) {
  hba2__svcmap_clear();
  const char *p = text;
  int rc = 0;
  while (*p && !rc) {
    if (line_end(*p)) {
      ++p;
      continue;
    }
    if (*p == '#') {
      skip_line(p);
      continue;
    }
    skip_space(p);
    if (!*p) break;
    if (strncasecmp(p, "SERVICE", 7) != 0) {
      skip_line(p);
      continue;
    }
    p += 7;
    skip_space(p);
    if (!*p) break;
    // The keyword test compares seven characters only, so "SERVICES:a" gets this far and is
    // refused here for the second "S".
    if (*p != ':') {
      rc = hba2__set_error(21, HBA2_M_SYNTAX);
      break;
    }
    ++p;
    char *first = nullptr, *second = nullptr;
    size_t n;
    if ((rc = hba2__svcmap_read_next_token(&p, &first, &n))) break;
    if (!first) continue;  // an empty token: no entry; the scan goes on after the colon
    // Blanks after the name, but not past its line: a name alone on a line maps to itself.
    while (*p && space(*p) && !line_end(*p)) ++p;
    if (*p == ':') {
      ++p;
      if ((rc = hba2__svcmap_read_next_token(&p, &second, &n))) {
        std::free(first);
        break;
      }
    } else if (*p && !line_end(*p)) {
      std::free(first);
      rc = hba2__set_error(21, HBA2_M_SYNTAX);
      break;
    }
    if ((rc = add_entry(first, second))) break;
    // Whatever follows the user on the line is ignored: "SERVICE:a:b:c" maps a to b.
    skip_line(p);
  }
  if (rc) hba2__svcmap_clear();
  return rc;
}

int hba2__svcmap_read_file(char **text, size_t *length) {
  *text = nullptr;
  *length = 0;
  std::string path = vn::root_path(HBA2_C_MAP_OVERRIDE);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // The default is used only when stat fails on the override; an override that exists but breaks
    // a rule below is an error.
    path = vn::root_path(HBA2_C_MAP_DEFAULT);
    if (stat(path.c_str(), &st) != 0)
      return hba2__set_error(21, HBA2_M_MAPSTAT, path.c_str(), errno, HBA2_SRC, __LINE__);
  }
  if (!S_ISREG(st.st_mode))
    return hba2__set_error(21, HBA2_M_MAPTYPE, path.c_str(), unsigned(st.st_mode), HBA2_SRC, __LINE__);
  // Refuses a file that group or others can write, or whose owner is neither root nor the daemon's
  // effective user.
  if ((st.st_mode & 022) || (st.st_uid != 0 && st.st_uid != geteuid()))
    return hba2__set_error(21, HBA2_M_MAPMODE, path.c_str(), unsigned(st.st_mode), HBA2_SRC, __LINE__);
  if (st.st_size == 0)
    return hba2__set_error(21, HBA2_M_MAPEMPTY, path.c_str(), int(st.st_size), HBA2_SRC, __LINE__);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    hba2__set_error(21, HBA2_M_MAPOPEN, path.c_str(), errno, HBA2_SRC, __LINE__);
    return 37;
  }
  size_t size = size_t(st.st_size);
  char *buf = static_cast<char *>(std::malloc(size + 1));
  if (!buf) {
    close(fd);
    return hba2__set_error(6, HBA2_M_NOMEM, int(size + 1), HBA2_SRC, __LINE__);
  }
  ssize_t got = read(fd, buf, size);
  close(fd);
  if (got != ssize_t(size)) {
    std::free(buf);
    return hba2__set_error(37, HBA2_M_MAPREAD, path.c_str(), int(size), int(got), HBA2_SRC, __LINE__);
  }
  // The parser has no length and stops at this 0 byte, hence the extra byte allocated.
  buf[size] = 0;
  *text = buf;
  *length = size;
  return 0;
}

int hba2_svcmap_init_mapping(void) {
  char *text = nullptr;
  size_t len = 0;
  hba2__svcmap_clear();
  int rc = hba2__svcmap_read_file(&text, &len);
  if (rc) return rc;
  rc = hba2__svcmap_parse(text);
  std::free(text);
  return rc;
}

// The first entry with the exact name wins, so the order of lines decides between duplicates. The
// caller frees the copy.
int hba2_svcmap_translate_name(const char *name, char **out) {
  if (!name) return hba2__set_error(4, 26, "hba2_svcmap_translate_name", 1, 0);
  if (!out) return hba2__set_error(4, 26, "hba2_svcmap_translate_name", 2, 0);
  *out = nullptr;
  const auto &l = hba2__svcmap_list;
  for (int i = 0; i < l.count; ++i) {
    if (std::strcmp(l.entries[i].service, name) != 0) continue;
    const char *u = l.entries[i].user ? l.entries[i].user : l.entries[i].service;
    *out = strdup(u);
    if (!*out) return hba2__set_error(6, HBA2_M_NOMEM, int(std::strlen(u) + 1), HBA2_SRC, __LINE__);
    return 0;
  }
  return hba2__set_error(21, HBA2_M_NOMAP, name);
}

int hba2__convert_ttl_toseconds(const char *text, int *seconds) {
  if (!text || !seconds) return hba2__set_error(4, 26, "hba2__convert_ttl_toseconds", text ? 2 : 1, 0);
  for (const char *p = text; *p; ++p)
    if (!(*p >= '0' && *p <= '9') && *p != ' ' && *p != '\t')
      return hba2__set_error(21, HBA2_M_TTL, text, HBA2_SRC, __LINE__);
  size_t k = std::strcspn(text, " \t");
  // At most three characters fit part with its 0 byte, which also limits the result to 999.
  if (k > 3) return hba2__set_error(21, HBA2_M_TTL, text, HBA2_SRC, __LINE__);
  char part[4] = {};
  // Text after the first blank is dropped: "300 20" gives 300. "010" is read as octal and gives 8,
  // while "08" stays decimal and also gives 8.
  std::memcpy(part, text, k);
  // Octal only when every digit is one: a time-to-live of "08" must not become 0 (no window).
  int base = (k > 1 && part[0] == '0' && std::strspn(part, "01234567") == k) ? 8 : 10;
  errno = 0;
  long v = std::strtol(part, nullptr, base);
  if (v == 0 && errno) return hba2__set_error(21, HBA2_M_TTLCONV, errno, part, HBA2_SRC, __LINE__);
  *seconds = int(v);
  return 0;
}
