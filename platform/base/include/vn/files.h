// Whole-file helpers shared by every component that writes files other processes read.
#ifndef VN_FILES_H
#define VN_FILES_H

#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vn {

// Writes all `n` bytes at the file position (pwrite_all: at `offset`), again after an interrupted
// or short write. Returns 0 or an errno value (EIO when the system takes nothing); errno is left
// as the failed call set it.
int write_all(int fd, const void* p, size_t n);
int pwrite_all(int fd, const void* p, size_t n, off_t offset);
inline int write_all(int fd, const std::string& s) { return write_all(fd, s.data(), s.size()); }

// Replaces `path` atomically: writes a temporary file beside it, fsyncs it, renames it over
// `path` and fsyncs the folder. Readers see the old file or the new one, never a mix.
// Returns 0 or an errno value.
int write_file_atomic(const std::string& path, std::span<const uint8_t> data, mode_t mode = 0644);
int write_file_atomic(const std::string& path, const std::string& data, mode_t mode = 0644);

// Reads a whole file. Returns 0 or an errno value; `limit` bounds what is read (EFBIG past it).
int read_file(const std::string& path, std::vector<uint8_t>& out, size_t limit = SIZE_MAX);
int read_file(const std::string& path, std::string& out, size_t limit = SIZE_MAX);

// Reads a whole regular file without following a link in its last component: ELOOP for a
// link, EINVAL for anything that is not a regular file, EFBIG when it is larger than `limit`.
int read_regular_file(const std::string& path, std::vector<uint8_t>& out, size_t limit);

// Creates `path` exclusively (never through a link), writes `data` whole and flushes it to disk.
// Returns 0 or an errno value, with the step that failed in *step ("open", "write",
// "fdatasync"); a file it created is removed again on failure.
int create_file_exclusive(const std::string& path, std::span<const uint8_t> data, mode_t mode,
                          const char** step = nullptr);

// Backs the bytes [offset, offset + length) of an open file with disk blocks, so that stores
// through a shared mapping of them cannot meet a full file system (a store into a page the file
// system cannot back raises SIGBUS). The file grows to cover the range. posix_fallocate where
// the file system has it; elsewhere each block is read and written back (zeros past the end),
// so bytes already there are kept. Returns 0 or an errno value (ENOSPC, EDQUOT, EIO, ...); on
// failure the file keeps its old size.
int reserve_file(int fd, off_t offset, off_t length);

}  // namespace vn

#endif
