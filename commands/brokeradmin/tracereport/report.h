// tracereport: reading trace files (one reader per file, records copied into a queue) and
// formatting the records (templates, packing rules, indentation, messages).
#ifndef VN_TRACEREPORT_REPORT_H
#define VN_TRACEREPORT_REPORT_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tracereport {

// ---- messages (set 2 of "vn_tr.cat") ----------------------------------------------------

// A message argument: a number or a text.
struct Arg {
  Arg(int v) : is_text(false), i(v) {}                     // NOLINT
  Arg(unsigned v) : is_text(false), i(static_cast<long long>(v)) {}  // NOLINT
  Arg(long long v) : is_text(false), i(v) {}               // NOLINT
  Arg(unsigned long long v) : is_text(false), i(static_cast<long long>(v)) {}  // NOLINT
  Arg(const char* s) : is_text(true), s(s ? s : "") {}      // NOLINT
  Arg(const std::string& s) : is_text(true), s(s) {}       // NOLINT
  bool is_text;
  long long i = 0;
  std::string s;
};

// The text of message n formatted with its arguments (catalogue text, else the built-in one).
std::string message(int num, const std::vector<Arg>& args = {});
extern const char* program_name;
// To standard error as it stands.
void output_message(int num, const std::vector<Arg>& args = {});
// To standard error, at most 127 characters, with the system's text for `err` and a newline.
void output_sys_message(int num, const std::vector<Arg>& args, int err);

// ---- templates ---------------------------------------------------------------------------

enum ParmType : uint8_t {
  kNone = 0, kChar = 1, kShort = 2, kInt = 3, kLong = 4, kLongLong = 5, kDouble = 6,
  kLongDouble = 7, kText = 8, kHandle = 9, kFloat = 10, kRest = 11,
};

struct Parm {
  ParmType type = kNone;
  bool is_unsigned = false;
  bool is_pointer = false;
};

struct Conversion {
  int parm = -1;       // value parameter
  int width = -1;      // width parameter, or -1
  int precision = -1;  // precision parameter, or -1
  size_t pos = 0, len = 0;  // in the text
  std::string flags, width_text, precision_text, length;
  char letter = 0;
  bool has_precision = false;
};

struct Format {
  uint32_t id = 0;
  int64_t block = -1;
  bool numbered = false;
  std::vector<Parm> parms;
  std::vector<Conversion> convs;
  std::string text;
};

// Parses a format; on failure prints message 19, 20, 21 or 23 and returns false.
bool parse_format_string(const std::string& text, int line, Format& out);

class Templates {
 public:
  explicit Templates(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {}
  // The format of a trace point and block of a component, or null.
  const Format* get_format_from_file(const char comp[4], uint32_t id, int64_t block);
  // Parses template text (the contents of `name`) into the component's set.
  void parse_template_file(const std::string& comp, const std::string& text,
                           const std::string& name);
  void free_template_info() { sets_.clear(); }

 private:
  void load_template_file(const std::string& comp);
  std::vector<std::string> dirs_;
  std::map<std::string, std::map<std::pair<uint32_t, int64_t>, Format>> sets_;
};

// The search path: -t path, else VN_TR_TEMPLATE_PATH, then the default path; each
// directory made absolute as the template search wants it.
std::vector<std::string> template_dirs(const char* t_option);

// ---- files and their readers ------------------------------------------------------------

struct QEntry {
  uint32_t offset = 0;
  uint32_t sec = 0, nsec = 0;  // the record's time
  std::vector<uint8_t> rec;
};

enum class Start { none, plus_records, minus_records, plus_seconds, minus_seconds, time };

struct StartMode {
  Start mode = Start::none;
  uint64_t n = 0;
  uint32_t sec = 0, nsec = 0;  // for Start::time
};

struct Indent {
  uint32_t thread = 0;
  int depth = 0;
  bool deeper_after = false;
  bool empty_line_after = false;
};

struct TraceFile {
  std::string path;
  int fd = -1;
  uint8_t* map = nullptr;  // the file, or a buffer given by the caller
  uint32_t size = 0;       // mapped length (= the stored size)
  uint32_t first = 0;
  uint32_t cur = 0;
  uint32_t conv[4] = {0, 0, 0, 0};
  bool is64 = false;
  StartMode start;
  bool follow = false;
  uint64_t counted = 0;
  std::mutex mu;
  std::deque<QEntry> queue;
  size_t queued = 0;
  bool discarding = false;
  std::thread reader;
  std::atomic<bool> finished{false};
  std::atomic<bool> stop{false};
  uint32_t latest_sec = 0, latest_nsec = 0;
  bool formatted = false;
  int index = 0;
  std::string program;
  std::vector<Indent> indents;
};

// Checks a header (flags, platform, version, size, and the two positions). Returns 0 or the
// message number to give (6 or 8).
int check_header(const uint8_t* p, size_t n);
// Opens, locks, maps, checks and describes one file. Returns false after the message.
bool open_trace_file(TraceFile& f, bool start_thread);
// Reads a file that is already in memory (no descriptor, no thread): the fuzz entry.
bool attach_buffer(TraceFile& f, uint8_t* p, size_t n);
// The reader's work: attach (when `wait`), find the start, queue what is there (and with
// follow keep going until stop).
void thread_main(TraceFile& f, bool wait);
void close_trace_file(TraceFile& f);
// The formatting side of the queue.
bool oldest_time(TraceFile& f, uint32_t& sec, uint32_t& nsec);
bool pop_oldest(TraceFile& f, QEntry& out);
// When set, file descriptions go here instead of standard output.
extern std::string* g_description_out;

// ---- the report ---------------------------------------------------------------------------

struct Options {
  bool follow = false, no_blocks = false, raw = false;
  std::string fields = "tic";
};

class Report {
 public:
  Report(Options o, Templates* t, int nfiles) : opt_(std::move(o)), tpl_(t), nfiles_(nfiles) {}
  // Formats one queue entry of a file into the report.
  void format_record(TraceFile& f, const QEntry& e);
  // What was formatted so far; flush() writes it to standard output.
  std::string& text() { return out_; }
  void flush();
  bool to_stdout = true;

  // The report output with indentation (public for the formatting helpers).
  void output_char(char c);
  void output_string(const std::string& s);
  void output_printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void output_msg(int num, const std::vector<Arg>& args = {});

 private:
  void output_start_rec(TraceFile& f, const QEntry& e, Indent*& ind);
  void output_end_rec();
  void body(TraceFile& f, const QEntry& e);
  void format_data_record(TraceFile& f, const QEntry& e, uint32_t id);
  void format_error(TraceFile& f, const QEntry& e, uint32_t id);
  void format_data_block(const Format& fmt, const uint8_t* p, size_t n, bool is64);
  void format_hex(const uint8_t* p, size_t n);
  const Format* lookup(const uint8_t comp[4], uint32_t id, int64_t block);

  Options opt_;
  Templates* tpl_;
  int nfiles_;
  std::string out_;
  // The line in progress.
  bool line_open_ = false;
  size_t column_ = 0;
  size_t body_col_ = 0;
  bool in_body_ = false;
  bool at_line_start_ = false;
  int marker_state_ = 0;  // 0 nothing yet, 1 one '>' held, 2 one '<' held, 3 decided
  Indent* ind_ = nullptr;
  void put_raw(char c);
  void indent_if_needed();
};

// A formatted value list for a format: one optional byte string per parameter.
struct Value {
  bool has = false;
  std::vector<uint8_t> bytes;
};
// Prints fmt with the values (format_parms).
void format_parms(Report& r, const Format& fmt, const std::vector<Value>& v, bool is64);
// Values for fmt from packed data; returns the bytes used.
size_t bld_parm_list_packed(const Format& fmt, const uint8_t* p, size_t n, bool is64,
                            std::vector<Value>& out);

// ---- start times ----------------------------------------------------------------------------

// Reads a -s value; false after message 52 or 53.
bool parse_start(const char* text, StartMode& out);

}  // namespace tracereport

#endif
