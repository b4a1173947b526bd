// The broker's domain node tables: the one reader and writer of their file format. The files
// come from other programs (the configuration daemon, the management server's tools), so the
// reader checks every section, count, list and string against the file before anything is
// taken from it, and reads the file under its writer's lock without mapping it.
#ifndef VN_DI_H
#define VN_DI_H

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vn::di {

enum TableType : uint32_t {
  kManagedNodes = 1,  // "Managed Node Table"
  kNodeGroups = 2,    // "Node Group Name Table"
  kControlPoints = 3, // "Management Control Point Table"
  kPeerNodes = 4,     // "Shared Resource Cluster Node Table"
};

// Bytes per entry of a type (0 for an unknown type).
size_t entry_size(uint32_t type);
const char* table_title(uint32_t type);

constexpr size_t kHeaderSize = 64;
// A table file larger than this is refused before it is read.
constexpr size_t kMaxFileSize = 64u << 20;
// Names (or addresses) all entries' lists may hold together. A file whose lists are not shared
// holds one word per item, so only lists shared by many entries reach this.
constexpr size_t kMaxListItems = kMaxFileSize / 4;

// The values of an entry that are not strings or lists.
struct EntryFields {
  uint64_t node_id = 0;             // types 1, 3, 4
  uint32_t reserved = 0;            // word at 8 (types 1, 3, 4): the writer's
  uint32_t table_type = 0;          // word at 12 (types 1, 3, 4)
  uint16_t node_number = 0;         // 0: not numbered
  uint16_t node_status = 0;
  uint16_t node_flevel = 0;
  uint16_t flags = 0;
  uint32_t seq_no = 0;
};

// A NUL-terminated string in a table's storage. The reader has checked that a NUL follows
// inside the strings section, so the length is counted only when it is asked for.
class CStr {
 public:
  constexpr CStr() = default;
  constexpr explicit CStr(const char* p) : p_(p) {}
  const char* c_str() const { return p_; }
  std::string_view view() const { return p_; }
  operator std::string_view() const { return p_; }
  bool empty() const { return *p_ == 0; }
  size_t size() const { return std::char_traits<char>::length(p_); }
  friend bool operator==(CStr a, CStr b) { return a.view() == b.view(); }
  friend bool operator==(CStr a, std::string_view b) { return a.view() == b; }

 private:
  const char* p_ = "";
};

// An entry as its table holds it: strings and lists point into the table's own storage (the
// file image it was read from, or the copies `Table::add` made), valid while the table lives.
// One entry is 64 bytes: the loops over a table of thousands read every entry.
class Entry : public EntryFields {
  uint16_t n_names_ = 0, n_addrs_ = 0;  // first, so that they fill the fields' last word

 public:
  // Set by the member initialisers alone: a table of thousands is built without a zeroing pass.
  Entry() {}

  CStr key_token;   // types 1, 3
  CStr group_name;  // type 2
  // Node names (1, 4), members (2), the one name (3).
  std::span<const CStr> names() const { return {names_, n_names_}; }
  // IPv4 addresses as stored (1, 3).
  std::span<const uint32_t> addrs() const { return {addrs_, n_addrs_}; }
  // Lists of at most 65535 items that outlive the entry (its table's own).
  void set_names(std::span<const CStr> v) {
    names_ = v.data();
    n_names_ = static_cast<uint16_t>(v.size());
  }
  void set_addrs(std::span<const uint32_t> v) {
    addrs_ = v.data();
    n_addrs_ = static_cast<uint16_t>(v.size());
  }

 private:
  const CStr* names_ = nullptr;
  const uint32_t* addrs_ = nullptr;
};
static_assert(sizeof(Entry) == 64);

// An entry as a writer builds it, owning its strings; `Table::add` copies it in.
struct OwnedEntry : EntryFields {
  std::string key_token;
  std::string group_name;
  std::vector<std::string> names;
  std::vector<uint32_t> addrs;
};

// A table owns what its entries view: a read table one copy of its file and one array per
// kind of list, whatever the number of entries. It moves but does not copy (the views would
// still point into the original).
class Table {
 public:
  uint32_t type = 0;
  uint32_t seq_no = 0;
  uint32_t word16 = 0, word40 = 0;  // header words the broker does not read
  uint32_t addr_status_len = 0;     // type 1: status bytes the reader provides (the writer
                                    // writes one per address)
  std::vector<Entry> entries;

  Table() = default;
  Table(Table&&) noexcept = default;
  Table& operator=(Table&&) noexcept = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Appends a copy of `e` whose strings and lists live in this table.
  Entry& add(const OwnedEntry& e);

 private:
  friend int parse_image(std::unique_ptr<uint8_t[]> image, size_t size, uint32_t expected_type,
                         Table& out);
  std::unique_ptr<uint8_t[]> image_;     // the file, as read
  std::vector<CStr> names_;              // every name list, one after another
  std::vector<uint32_t> addrs_;          // every address list
  // What `add` copied (a deque never moves what it holds).
  std::deque<std::string> kept_;
  std::deque<std::vector<CStr>> kept_names_;
  std::deque<std::vector<uint32_t>> kept_addrs_;
};

// The first datum of "2610-218" for a table refused for its content.
enum Damage : int {
  kBadSize = 1,        // size word is not the file's size (or the file is too large)
  kBadCheck = 3,       // check word
  kBadType = 4,        // table type is not the one expected
  kBadLocal = 5,       // peer-domain table: the local node is missing or listed twice
  kBadSection = 6,     // header cut short, or a section outside the file
  kBadCount = 7,       // count x entry size is not the entries length
  kBadString = 8,      // a string offset outside the strings, or no NUL inside them
  kBadList = 9,        // a name or address list outside its section, or lists shared by
                       // entries that would expand past kMaxListItems
  kDupNumber = 10,     // a node number held by two entries
  kNoFreeNumber = 11,  // more entries than node numbers
  kNoNumber = 12,      // peer-domain entry without a node number
  kLocalNumber = 13,   // the local entry's number is not the node's own
};

// Results of read_table (the broker's codes).
enum ReadRc : int {
  kLoaded = 0, kEmpty = 1, kLocked = 2, kMissing = 3, kInvalid = 4, kSysFailed = 7
};

struct Failure {
  int damage = 0;           // with kInvalid
  int err = 0;              // with kSysFailed: errno
  const char* call = "";    // with kSysFailed: "open", "fstat", "fcntl", "read"
};

// Parses a whole file image of the expected type (the table keeps a copy). 0, or the Damage
// code; a refused table is left empty.
int parse(std::span<const uint8_t> file, uint32_t expected_type, Table& out);
// The same over an image the table takes over.
int parse_image(std::unique_ptr<uint8_t[]> image, size_t size, uint32_t expected_type, Table& out);

// Reads a table file: opened for reading and writing (the writer's lock is a write lock on
// its first byte, taken without waiting), read whole, parsed. `missing_ok` allows kMissing.
int read_table(const std::string& path, uint32_t expected_type, bool missing_ok, Table& out,
               Failure& f);

// The file image of a table: sections laid out after the header (entries, name lists,
// addresses, strings), size and check words computed. Strings are shared where equal.
std::vector<uint8_t> write(const Table& t);
// The check word of a file image whose size word is set (every word from offset 8, XOR the
// size; trailing bytes past a multiple of 4 do not count).
uint32_t check_word(std::span<const uint8_t> file);
// Writes the image under the file's lock (created 0644), replacing what was there. 0 or errno.
int write_table_file(const std::string& path, const Table& t);

// Numbering of a table's nodes: every number held once (else kDupNumber), entries without one
// get the lowest free numbers from 1 in table order (kNoFreeNumber when the numbers run out).
// In a peer-domain table every entry must carry its number (kNoNumber). 0 or the Damage code;
// a refused table is left as it was.
int number_nodes(Table& t);
// The map size for a numbered table: max(highest number, count) + 1.
uint32_t map_size(const Table& t);

// Peer-domain table: exactly one entry of the local node's identifier (else kBadLocal) and,
// when `local_number` is not 0, that entry carries it (else kLocalNumber). 0 or the code.
int check_local(const Table& t, uint64_t local_id, uint16_t local_number);
// The index of the first entry of an identifier, or -1.
int find_node(const Table& t, uint64_t node_id);

// A request's file suffix: one plain file-name component, 1 to kMaxSuffix bytes, no '/', no
// control or blank characters, not "." or "..".
constexpr size_t kMaxSuffix = 64;
bool suffix_ok(std::string_view suffix);

// Heartbeat tuning text: a decimal number, ':' and a number in any base ("0x" hexadecimal,
// "0" octal). false when it does not parse whole.
bool parse_hb_tuning(std::string_view text, uint32_t& first, uint32_t& second);

}  // namespace vn::di

#endif
