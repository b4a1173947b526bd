// Display of audit records by ledgerlist: a table with a heading line, or a long form of
// label = value lines with the string extended fields of each record's template.
#pragma once

#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vn/bytes.h"
#include "vn/cu_msg.h"
#include "vn/cu_types.h"

namespace ledgerlist {

enum Column { C_TIME, C_SUBSYSTEM, C_SEQ, C_CATEGORY, C_ID, C_MESSAGE, C_NODE };
extern const char* const com_field_names[7];
extern const int heading_msgids[7];

// One template's extended fields (its field definitions from InsertCount on).
struct ExtField {
  uint32_t type;
  int width;
  std::string label;
};
struct TemplateFieldDefs {
  std::string subsystem;
  uint32_t templateId = 0;
  uint32_t insertCount = 0;
  int widestLabel = 0;
  std::vector<ExtField> fields;
};

// The lines of a listing as they are made: appended without std::string's checks and calls on
// every append (room is made in large steps), for the few short cells of each line.
class Lines {
 public:
  size_t size() const { return len_; }
  const char* data() const { return buf_ ? buf_.get() : ""; }
  void clear() { len_ = 0; }
  // Room for n more bytes at the end (valid until the next append), taken with wrote().
  char* room(size_t n) {
    if (cap_ - len_ < n || !buf_) grow(n);
    return buf_.get() + len_;
  }
  void wrote(size_t n) { len_ += n; }
  void append(const char* p, size_t n);
  void append(size_t n, char c) {
    std::memset(room(n), c, n);
    len_ += n;
  }
  Lines& operator+=(const std::string& s) {
    append(s.data(), s.size());
    return *this;
  }
  Lines& operator+=(char c) {
    *room(1) = c;
    ++len_;
    return *this;
  }
  // Back to n bytes (no more than size()).
  void cut(size_t n) { len_ = n; }

 private:
  void grow(size_t n);
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, len_ = 0;
};

inline void Lines::append(const char* p, size_t n) {
  vn::copy_short(room(n), p, n);
  len_ += n;
}

// A column's text as the last record had it, padded out once: records in a row mostly share
// their second, subsystem and category.
struct PaddedCell {
  std::string key, text;
  int width = -1;
  bool valid = false;
  bool same(const char* k, size_t n, int w) const;
  // The same for a text whose length is not known yet (the key holds no NUL of its own).
  bool same(const char* k, int w) const;
  void keep(const char* k, size_t n, int w);
};

struct Display {
  std::vector<int> cols;
  std::string heading[7];
  int headingWidth[7] = {};
  int width[7] = {};
  int start[7] = {};
  std::string info = "Info", error = "Error";
  // info and error padded out to the category column, with the blank behind it (set at the
  // first record that shows it).
  std::string categoryCell[2];
  int categoryWidth = -1;
  PaddedCell subsystemCell;
  // Texts of the answer being printed, by their address: while it lives, a record with the
  // same pointer as the record before has the same text (cleared by begin_answer).
  const char* subsystemSeen = nullptr;
  vn::cu::FormatMemo formatSeen;
  std::string messageText;  // a message the formatter's quick path did not make
  // A line's cells before its message when they are all kept ones (second, subsystem,
  // category) and short, as the last record that made them had them: by its second, its
  // subsystem's address (cleared with subsystemSeen) and its category. Copied whole, in one
  // fixed move.
  struct Lead {
    bool valid = false;
    int64_t second = 0;
    const char* subsystem = nullptr;
    bool error = false;
    size_t len = 0;
    char text[64];
  } lead;
  bool longForm = false, firstRecord = true, headings = true;
  int widest = 0;
  // Reads a template's extended fields: 0 found, else 1 or 2 (the record is not printed).
  std::function<int(const std::string&, uint32_t, const TemplateFieldDefs*&)> getExtFDs;
};

// The display width of a text in the current locale; -1 when it cannot be measured.
int display_width(const std::string& s);
// Widths and start positions (headings already in `heading`); 0, or 2.
int packCbData(Display& d, time_t now);
// Start positions from the widths (again after a column width changed).
void place(Display& d);
std::string printHeaders(const Display& d);
// One record: its output text; `msg` becomes 11 (2639-107) for a record of the wrong shape.
std::string process_record(const std::string& node, Display& d, const vn_structured_data_element_t* el,
                           uint32_t count, int& msg);
// The same text appended to `out` (a listing builds many records in one buffer); the records
// between two calls of begin_answer must all be alive.
void begin_answer(Display& d);
void append_record(std::string& out, const std::string& node, Display& d, const vn_structured_data_element_t* el,
                   uint32_t count, int& msg);
// `lens`, when given: the elements' text lengths with the NUL (0 where none), as decoded.
void append_record(Lines& out, const std::string& node, Display& d, const vn_structured_data_element_t* el,
                   uint32_t count, int& msg, const uint32_t* lens = nullptr);

}  // namespace ledgerlist
