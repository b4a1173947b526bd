// The CheckSum of a command resource: one CRC-32 over the command file, then the filter
// script, then one zero byte per contributing file. Files are opened without blocking and
// must be regular files; the caller can keep the descriptors read, so what runs afterwards is
// the very file that was summed, whatever its path names by then.
#ifndef VN_PRIVRM_CHECKSUM_H
#define VN_PRIVRM_CHECKSUM_H

#include <cstdint>
#include <string>

#include "vn/sec_types.h"

namespace privrm {

// An open descriptor, closed with the object.
class FileFd {
 public:
  FileFd() = default;
  explicit FileFd(int fd) : fd_(fd) {}
  FileFd(FileFd&& o) noexcept : fd_(o.release()) {}
  FileFd& operator=(FileFd&& o) noexcept;
  FileFd(const FileFd&) = delete;
  FileFd& operator=(const FileFd&) = delete;
  ~FileFd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// Null, empty, or no printable byte (0x20-0x7e): a path of spaces is not blank.
bool isBlank(const char* s);

// Opens `path` read-only, close-on-exec, without blocking (a FIFO never holds the caller),
// and keeps it only when it is a regular file. Returns -1 (errno set) otherwise.
int openRegularFile(const char* path);

struct ChecksumOptions {
  int lockAttempts = 3;
  unsigned lockPauseMs = 5000;  // after every refused attempt, the last one too
  int (*crc)(const sec_buffer_desc*, uint32_t*) = nullptr;  // null: sec_crc32
  void (*trace)(const char* text) = nullptr;
};

// 0 and *checksum on success; -1 when a named file cannot be opened, locked or read, or no
// file contributes; otherwise the CRC routine's code. *checksum is 0 whenever the result is
// not 0. Blank paths count as absent. With fd1/fd2 given, the descriptors of the files read
// are handed over (left -1 for an absent or empty file).
int calcSecCRC32(const char* file1, const char* file2, uint32_t* checksum,
                 const ChecksumOptions& opt = {}, FileFd* fd1 = nullptr, FileFd* fd2 = nullptr);

}  // namespace privrm

#endif
