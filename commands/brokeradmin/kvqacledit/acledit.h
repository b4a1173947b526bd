// kvqacledit's model of the broker ACL file: line kinds, stanzas and entries as read, their
// order, merging and the written layout. main.cpp adds the lock, the files and the commit.
#ifndef KVQACLEDIT_ACLEDIT_H
#define KVQACLEDIT_ACLEDIT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace acledit {

constexpr size_t kLineMax = 1022;
constexpr size_t kMaxStanzas = 16;

enum class Kind { blank, name, entry };
// The kind of a line (without its newline).
Kind line_kind(std::string_view line);

enum Form { F_USER_HOST = 0, F_HOST = 1, F_ANY = 2, F_UNAUTH = 3, F_LOCAL = 4 };

struct Entry {
  int line = 0;
  Form form = F_USER_HOST;
  std::string type_text;  // "unix", "host", "none" or empty
  std::string user, host;  // local identities: the name in user
  char otype = 'R';
  std::string ident;      // the identity token as read
  std::string perms;      // the permission string to write
  uint32_t bits = 0;
  std::string comment;
};

struct Stanza {
  std::string name, comment;
  int line = 0;
  size_t width = 0;
  std::vector<Entry> entries;
  bool used = false;
};

// A message of the editor: its number (2611-nnn) and the arguments after the program name.
struct Error {
  int num = -1;
  std::vector<std::string> args;
};

// Parses an entry line; false with the error (line number and source name in it).
bool parse_entry(std::string_view line, int lineno, const std::string &src, Entry &e, Error &err);
// The name and comment of a name line.
void parse_name(std::string_view line, std::string &name, std::string &comment);
// Permission letters to bits; false for an unknown or repeated letter.
bool perm_bits(std::string_view text, uint32_t &bits);
std::string perm_string(uint32_t bits);
bool same_entry(const Entry &a, const Entry &b);
void sort_entries(std::vector<Entry> &v);
// A stanza in the written layout (nothing for a stanza without entries, unless keep_empty:
// then its name line alone).
std::string write_stanza(const Stanza &s, bool keep_empty = false);

enum class Mode { whole, add, replace, remove };
// Merges the input stanza into the file stanza; true when that counts as a change.
bool merge(Stanza &file, const Stanza &in, Mode mode);

// Reads standard input's text into stanzas; false with the error.
bool read_input(std::string_view text, Mode mode, std::vector<Stanza> &out, Error &err);

// The message text of an error, program name first.
std::string message(const Error &e);

}  // namespace acledit

#endif
