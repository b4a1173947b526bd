// Pieces shared by the first-failure layer's sources.
#ifndef VN_FFDC_INTERNAL_H
#define VN_FFDC_INTERNAL_H

#include <cstdint>
#include <string>
#include <vector>

namespace vn::ffdc {

// Records error number `num` as the thread's current error; returns num.
int fail(int num, const char *text);

// The node-address part: FFDCADDR when it is valid, else computed from the interfaces
// (empty when there is no address).
std::string node_addr();

// The process name that error stacks and dump copies use: only characters that are safe in
// a file name, at most 32 of them.
std::string safe_name(const std::string &name);

// The parent of process `pid` (from /proc), 0 when unknown.
int parent_of(int pid);
// The command name of process `pid` (from /proc), "unknown" when unknown.
std::string command_of(int pid);

// True when `path` is a file directly inside the error stack directory.
bool path_in_stack_dir(const std::string &path);

// Creates a new error stack file for process `pid` named after `pname`; *path receives its
// name. 0 or an error number.
int create_stack(const std::string &pname, int pid, std::string *path);

// One record of an error stack, as the writer lays it out.
struct StackRecord {
  std::string fid, assoc;
  int32_t timestamp = 0;
  std::string pname;
  int32_t pid = 0, ppid = 0;
  uint32_t tid = 0;
  std::string file, version, lpp;
  int32_t line = 0;
  std::string cat;
  int32_t set = -1, num = -1;
  std::string dflt;
  std::vector<std::string> args;
  std::string details;
};

// The record's body (without its length word), cut to fit the largest body the report views
// read; *truncated tells whether anything was cut.
std::vector<uint8_t> encode_record(const StackRecord &rec, bool *truncated);

// Appends a body to the open stack file under its lock, overwriting the oldest records when
// the file is full. 0 or an error number.
int append_record(int fd, const std::vector<uint8_t> &body);

}  // namespace vn::ffdc

#endif
