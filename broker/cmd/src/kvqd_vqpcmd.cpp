// Bounded access to the fields of one client command.
#include "kvqd_vqpcmd.h"

#include <cstdlib>
#include <cstring>

#include "kvqd_utils.h"

// Reads the fields of a client command by byte offset, checking each range against the length held
// in the command's first word. The buffer must really hold that many bytes, since nothing here
// knows its true size. Strings and blocks are returned as pointers into the command and last only
// as long as it does.
uint32_t cmd_get_len(const uint8_t *cmd) {
  uint32_t v;
  std::memcpy(&v, cmd, 4);
  return v;
}

int cmd_word(const uint8_t *cmd, uint32_t off, uint32_t *v) {
  uint32_t len = cmd_get_len(cmd);
  // Testing off first keeps len - off from wrapping; with length 40, offset 36 passes and 37
  // fails.
  if (off > len || len - off < 4) return -1;
  std::memcpy(v, cmd + off, 4);
  return 0;
}

int cmd_word64(const uint8_t *cmd, uint32_t off, uint64_t *v) {
  uint32_t len = cmd_get_len(cmd);
  if (off > len || len - off < 8) return -1;
  std::memcpy(v, cmd + off, 8);
  return 0;
}

namespace {
int string_at(const uint8_t *cmd, uint32_t off, const char **s, size_t *n) {
  *s = nullptr;
  *n = 0;
  // An absent string is a success with a null pointer, so callers must test the pointer too.
  if (off == CMD_NO_OFFSET) return 0;
  uint32_t len = cmd_get_len(cmd);
  if (off >= len) return -1;
  const void *nul = std::memchr(cmd + off, 0, len - off);
  if (!nul) return -1;
  *s = reinterpret_cast<const char *>(cmd + off);
  *n = static_cast<size_t>(static_cast<const uint8_t *>(nul) - (cmd + off));
  return 0;
}
}  // namespace

int cmd_string_at(const uint8_t *cmd, uint32_t off, const char **s) {
  size_t n;
  return string_at(cmd, off, s, &n);
}

int cmd_string_n(const uint8_t *cmd, uint32_t field, const char **s, size_t *len) {
  uint32_t off;
  *s = nullptr;
  *len = 0;
  if (cmd_word(cmd, field, &off) != 0) return -1;
  return string_at(cmd, off, s, len);
}

int cmd_string(const uint8_t *cmd, uint32_t field, const char **s) {
  size_t n;
  return cmd_string_n(cmd, field, s, &n);
}

// On success the caller frees the array but not the strings, which stay in the command. A zero
// count succeeds with a null array.
int cmd_name_list(const uint8_t *cmd, uint32_t count_off, uint32_t offs_off, uint32_t *count,
                  const char ***names) {
  *names = nullptr;
  *count = 0;
  uint32_t n;
  if (cmd_word(cmd, count_off, &n) != 0) return -1;
  uint32_t len = cmd_get_len(cmd);
  // Every offset is a word inside the command: the count cannot exceed what is left.
  if (offs_off > len || n > (len - offs_off) / 4) return -1;
  if (n == 0) return 0;
  auto **v = static_cast<const char **>(kvqd_malloc_clear(n * sizeof(char *)));
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t off;
    std::memcpy(&off, cmd + offs_off + 4 * i, 4);
    // An entry of CMD_NO_OFFSET is accepted and stays null in the array.
    if (cmd_string_at(cmd, off, &v[i]) != 0) {
      std::free(v);
      return -1;
    }
  }
  *names = v;
  *count = n;
  return 0;
}

int cmd_handle(const uint8_t *cmd, uint32_t off, vn_resource_handle_t *rh) {
  uint32_t len = cmd_get_len(cmd);
  if (off > len || len - off < CMD_HANDLE_LEN) return -1;
  std::memcpy(rh, cmd + off, CMD_HANDLE_LEN);
  return 0;
}

int cmd_block(const uint8_t *cmd, uint32_t off, uint32_t blen, const uint8_t **p) {
  uint32_t len = cmd_get_len(cmd);
  *p = nullptr;
  // A zero-length block at the very end passes, giving a pointer that must not be read.
  if (off > len || len - off < blen) return -1;
  *p = cmd + off;
  return 0;
}
