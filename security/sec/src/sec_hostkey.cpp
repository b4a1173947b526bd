#include "vn/sec_hostkey.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vn/bytes.h"
#include "vn/files.h"
#include "vn/root.h"

namespace {

std::string keyPath(int type) {
  const char* env = getenv(type == SEC_HOSTKEY_PRIVATE ? "VNSEC_TESTING_PVTK_FILE" : "VNSEC_TESTING_PUBK_FILE");
  if (env && *env) return env;
  return vn::root_path(type == SEC_HOSTKEY_PRIVATE ? "/var/vn/cfg/vn_has.qkf" : "/var/vn/cfg/vn_has.pkf");
}

int errnoResult(int e) {
  if (e == EACCES || e == EPERM) return 12;
  if (e == ENOMEM) return 6;
  return 21;
}

const char* methodName(int m) { return m == SEC_HOSTKEY_RSA512 ? "rsa512" : "rsa1024"; }

const char* copyPath(const std::string& p, char* buf, size_t len) {
  if (!buf || p.size() + 1 > len) return nullptr;
  memcpy(buf, p.c_str(), p.size() + 1);
  return buf;
}

}  // namespace

extern "C" {

int sec_parse_host_token_header(const void* token, size_t len, int* kind, int* version, int* method) {
  if (!token) return 4;
  vn::Reader r(token, len, vn::Order::big);
  uint16_t k, v;
  uint32_t m;
  if (!r.u16(k) || !r.u16(v) || !r.u32(m) || r.empty()) return 27;
  if ((k != SEC_HOSTKEY_PRIVATE && k != SEC_HOSTKEY_PUBLIC) || (v != 1 && v != 2) ||
      (m != SEC_HOSTKEY_RSA512 && m != SEC_HOSTKEY_RSA1024))
    return 27;
  if (kind) *kind = k;
  if (version) *version = v;
  if (method) *method = int(m);
  return 0;
}

int sec_get_localhost_token(int type, sec_buffer_t out) {
  if (!out || (type != SEC_HOSTKEY_PRIVATE && type != SEC_HOSTKEY_PUBLIC)) return 4;
  out->length = 0;
  out->value = nullptr;
  std::vector<uint8_t> bytes;
  int e = vn::read_file(keyPath(type), bytes, SEC_HOSTKEY_MAX);
  if (e == EFBIG) return 27;
  if (e) return errnoResult(e);
  int kind;
  if (sec_parse_host_token_header(bytes.data(), bytes.size(), &kind, nullptr, nullptr) != 0 || kind != type) return 27;
  void* v = malloc(bytes.size());
  if (!v) return 6;
  memcpy(v, bytes.data(), bytes.size());
  out->value = v;
  out->length = int32_t(bytes.size());
  return 0;
}

int sec_print_localhost_token(char** value, char** type) {
  if (!value || !type) return 4;
  sec_buffer_desc tok{0, nullptr};
  int rc = sec_get_localhost_token(SEC_HOSTKEY_PUBLIC, &tok);
  if (rc) return rc;
  int method = 0;
  sec_parse_host_token_header(tok.value, size_t(tok.length), nullptr, nullptr, &method);
  static const char hex[] = "0123456789abcdef";
  size_t n = size_t(tok.length);
  char* text = static_cast<char*>(malloc(2 * n + 3));
  char* name = strdup(methodName(method));
  if (!text || !name) {
    free(text);
    free(name);
    free(tok.value);
    return 6;
  }
  text[0] = '0';
  text[1] = 'x';
  const uint8_t* b = static_cast<const uint8_t*>(tok.value);
  for (size_t i = 0; i < n; ++i) {
    text[2 + 2 * i] = hex[b[i] >> 4];
    text[3 + 2 * i] = hex[b[i] & 15];
  }
  text[2 * n + 2] = '\0';
  free(tok.value);
  *value = text;
  *type = name;
  return 0;
}

int sec__record_hostid_token(const char* path, const void* token, size_t len, uint32_t mode) {
  if (!path || !token || len == 0) return 4;
  std::string dir = path;
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    tmp = std::string(path) + ".tmp" + std::to_string(getpid()) + "." + std::to_string(i);
    // Exclusive and with its final mode from the first byte: nobody else can have it open,
    // and a private key is never readable by others, even for an instant.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0777);
    if (fd < 0 && errno != EEXIST) return errnoResult(errno);
  }
  if (fd < 0) return 37;
  // The umask may have narrowed the mode further; never widen a private key file.
  if (fchmod(fd, mode & 0777) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return errnoResult(e);
  }
  const uint8_t* p = static_cast<const uint8_t*>(token);
  size_t done = 0;
  while (done < len) {
    ssize_t w = ::write(fd, p + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = w < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(tmp.c_str());
      return errnoResult(e);
    }
    done += size_t(w);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return 21;
  }
  if (::rename(tmp.c_str(), path) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errnoResult(e);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

const char* sec__pvtk_path(char* buf, size_t len) { return copyPath(keyPath(SEC_HOSTKEY_PRIVATE), buf, len); }
const char* sec__pubk_path(char* buf, size_t len) { return copyPath(keyPath(SEC_HOSTKEY_PUBLIC), buf, len); }

}  // extern "C"
