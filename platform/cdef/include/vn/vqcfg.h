// The class-definition compiler: a parser of the stanza source language and the writer of the
// ".cdef" image. Kept apart from main() so tests and the fuzz target drive it directly.
#ifndef VN_VQCFG_H
#define VN_VQCFG_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vqcfg {

// A fatal error: what goes to standard output first, then the message (with the line number
// when `with_line`), and the exit status.
struct Error {
  std::string stdout_text;
  std::string text;
  bool with_line = false;
  int line = 0;
  int status = 1;
};

// A typed value as written in the source.
struct Value {
  int32_t type = 0;
  bool absent = false;
  uint64_t bits = 0;          // numbers (floats as their IEEE bits, Float32 in the low word)
  std::string bytes;          // strings (without NUL) and binaries
  std::vector<Value> elems;   // arrays; structured data
  std::vector<int32_t> elem_types;  // structured data: each element's type
};

struct VVEntry {
  Value low, high;
  uint16_t disp = 0;
};

struct SdField {
  std::string name;
  uint16_t dscr = 0, disp = 0;
  int32_t type = 0;
  std::vector<VVEntry> vv;
  uint32_t given = 0;
};
struct SdDef {
  std::vector<SdField> fields;
  int last_index = -1;
};

struct Range {
  uint32_t low, high;
};

struct Pattr {
  bool cls = false;
  std::string name;
  uint16_t dscr = 0, disp = 0, group_msgid = 0, group_id = 255;
  uint32_t id = 0;
  int32_t type = 0;
  uint32_t props = 0;
  std::vector<Range> varieties;
  bool has_vv = false;
  std::vector<VVEntry> vv;
  std::vector<Value> defaults;
  std::shared_ptr<SdDef> sd;
};

struct Dattr {
  bool cls = false;
  std::string name;
  uint16_t dscr = 0, disp = 0, group_msgid = 0, group_id = 255, expr_desc = 0, rearm_desc = 0;
  uint32_t id = 0;
  int32_t type = 0;
  uint32_t var_type = 0;
  uint32_t props = 0;
  std::vector<Range> varieties;
  std::optional<std::string> vclass, expr, rearm;
  bool has_init = false;
  Value init;
  bool has_vv = false;
  std::vector<VVEntry> vv;
  bool has_range = false;
  Value min, max;
  std::shared_ptr<SdDef> sd;
};

struct Action {
  bool cls = false;
  std::string name;
  uint16_t dscr = 0, disp = 0, confirm = 0, timeout = 0;
  uint32_t id = 0, props = 0, perms = 0x40;
  std::vector<Range> varieties;
  std::shared_ptr<SdDef> sd_in, sd_out;
};

struct VarClass {
  std::string name;
  uint16_t obsv = 0, report = 0;
  std::optional<std::string> alias;
};

struct Map {
  std::string manager, catalog;
  uint16_t first = 0, last = 0, msg_set = 0;
};

enum Input { kDefine, kUndefine, kOnline, kOffline, kReset, kInputs };

struct Class {
  uint32_t version = 0, props = 0, perm_temp = 0, perm_tempC = 0;
  uint16_t dscr = 0, disp = 0;
  std::optional<std::string> name, locator;
  std::shared_ptr<SdDef> inputs[kInputs];
  std::vector<Pattr> pattrsC, pattrs;
  std::vector<Dattr> dattrsC, dattrs;
  std::vector<Action> actionsC, actions;
};

struct Source {
  std::vector<Class> classes;
  std::optional<Map> map;
  std::vector<VarClass> varclasses;
};

struct Options {
  int debug = 0;
  std::string src_name;  // for "In file %s: "
};

// Parses a whole source; throws Error. Debug traces go to `debug_out` when not null.
Source parse(const std::string& text, const Options& opt, std::string* debug_out = nullptr);

// Builds the native-order image; `out_name` gives the class name when the source has none.
// Throws Error.
std::vector<uint8_t> build(Source& src, const std::string& out_name, std::string* debug_out = nullptr);

// Writes the image to `out_path` (through a mapping of a temporary file renamed into place);
// `swap` writes the other byte order. Throws Error.
void write_output(std::vector<uint8_t>& image, const std::string& out_path, bool swap);

// The text main() prints to standard error for an error.
std::string format_error(const Error& e, bool interactive);

}  // namespace vqcfg

#endif
