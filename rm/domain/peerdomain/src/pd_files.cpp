// The peer domain class's domain files. Everything in them may have been written by another
// program: a word becomes a path under "/var/vn" only after the checks below, and what
// cu_get_cluster_info_1 would not read is never copied or written.
#include "vn/pd_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "vn/cu_rsrc.h"
#include "vn/cu_sys.h"
#include "vn/files.h"
#include "vn/pd_command.h"
#include "vn/rmf_errors.h"
#include "vn/rmf_tables.h"
#include "vn/root.h"

namespace domainrm::pdfiles {

// Called with "replace" just before changeDomainFile writes and with "replaced" once the write has
// succeeded. A write that fails gives only the first call, and a null pointer skips both.
void (*changeDomainFileSeam)(const char* step) = nullptr;

namespace {

constexpr size_t kOneLineMax = 255;  // bytes of a one-line file that are read

// The run root's own folders under "/var/vn": never a domain's file space.
constexpr const char* kRootFolders[] = {"IW", "cfg", "sxm", "run", "lck", "bin", "uids"};

[[noreturn]] void operError(const char* function, int line, const char* call, int code) {
  throw vorn_rmf::RMOperError(function, line, __FILE__, call, code);
}

// Ends the word in readDomainFile. It knows two blanks more than firstWord does, the vertical tab
// and the form feed.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The first word of a text after its blanks, as cu_get_cluster_info_1 takes it (its blanks are
// these four only).
std::string_view firstWord(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_first_of(" \t\r\n", b);
  return s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
}

// The identifier of the first line named "IW" as cu_get_cluster_info_1 finds it: lines
// "<id> <name>", one without both words skipped.
bool findIWLine(std::string_view list, std::string_view& id) {
  // The identifier handed back is a view into the caller's text, so that text must outlive it. For
  // "0a d1\n0b IW\n" the first line is passed over and the second gives "0b".
  while (!list.empty()) {
    const size_t nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    // A last line without a newline empties the view, which ends the loop after that line has been
    // looked at.
    list = nl == std::string_view::npos ? std::string_view{} : list.substr(nl + 1);
    const std::string_view w = firstWord(line);
    // This test must come before the pointer subtraction below: an empty word has no position in
    // the line.
    if (w.empty()) continue;
    const std::string_view name = firstWord(line.substr(size_t(w.data() - line.data()) + w.size()));
    if (name == "IW") {
      id = w;
      return true;
    }
  }
  return false;
}

const char* text(const std::string& s) { return s.c_str(); }

}  // namespace

// ---- One-line files ------------------------------------------------------------------------

void changeDomainFile(const char* path, const char* domainId) {
  static const char kFn[] = "PeerDomainRccp::changeDomainFile";
  std::string id = domainId && *domainId ? domainId : "IW";
  // The newline is added again at the write, so an identifier passed with its own does not produce
  // two.
  if (id.back() == '\n') id.pop_back();
  // Checked before anything is touched: a refused word leaves the file as it was.
  if (!path || !listWordReadable(id)) operError(kFn, __LINE__, "write", EINVAL);
  if (changeDomainFileSeam) changeDomainFileSeam("replace");
  if (int e = vn::write_file_atomic(vn::root_path(path), id + "\n", 0644)) {
    // Errors that come from reaching the path are reported as a failed "open", the rest, such as
    // ENOSPC, as a failed "write". The code itself is passed on unchanged.
    const bool opening = e == ENOENT || e == ENOTDIR || e == EACCES || e == EPERM || e == EROFS || e == ELOOP;
    operError(kFn, __LINE__, opening ? "open" : "write", e);
  }
  if (changeDomainFileSeam) changeDomainFileSeam("replaced");
}

// Gives the first word of the file's first line in memory the caller must free(). An empty file
// gives an empty string, not null; after a failure past the argument check the pointer is null.
void readDomainFile(const char* path, char** out) {
  static const char kFn[] = "PeerDomainRccp::readDomainFile";
  if (!path || !out) operError(kFn, __LINE__, "open", EINVAL);
  *out = nullptr;
  const int fd = open(vn::root_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) operError(kFn, __LINE__, "open", errno);
  char buf[kOneLineMax];
  size_t got = 0;
  // A read may return fewer bytes than asked for, so reading goes on until the end of the file or
  // a full buffer. The buffer gets no terminator, hence the view with an explicit length below.
  while (got < sizeof buf) {
    const ssize_t n = read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may overwrite errno.
      const int e = errno;
      close(fd);
      operError(kFn, __LINE__, "read", e);
    }
    if (n == 0) break;
    got += size_t(n);
  }
  close(fd);
  std::string_view t(buf, got);
  // Only spaces and tabs are skipped in front, so a file that starts with a newline gives the
  // empty word. For " ab\n" b stops at 1 and e at 3, which leaves "ab".
  size_t b = 0;
  while (b < t.size() && (t[b] == ' ' || t[b] == '\t')) ++b;
  size_t e = b;
  while (e < t.size() && !isBlank(t[e])) ++e;
  const std::string word(t.substr(b, e - b));
  if (!word.empty() && !listWordReadable(word)) operError(kFn, __LINE__, "readDomainFile", EINVAL);
  if (!(*out = strdup(word.c_str()))) operError(kFn, __LINE__, "strdup", ENOMEM);
}

// ---- Words of the domain list ----------------------------------------------------------------

bool listWordReadable(std::string_view w) { return vn::cluster_word_ok(w); }

// Converts the text to an identifier and back and demands the same text again, so a spelling the
// parser takes but the formatter would write differently is refused.
bool isDomainIdentifier(std::string_view id) {
  if (id.size() != CU_RSRC_ID_STRING_LEN) return false;
  const std::string s(id);
  vn_resource_handle_t h{};
  if (cu_rsrc_id_from_string_1(s.c_str(), h.id) != 0) return false;
  char back[CU_RSRC_ID_STRING_LEN + 1];
  return cu_rsrc_id_to_string_1(&h, back, sizeof back) == 0 && s == back;
}

bool isRemovableDomainName(std::string_view name) {
  static const char kGood[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";
  // As a path under "/var/vn", an empty name or "." would be that folder itself and ".." its
  // parent.
  if (name.empty() || name.size() > 64 || name == "." || name == ".." || name == "IW") return false;
  for (char c : name)
    if (!std::strchr(kGood, c)) return false;
  // Removing "cfg", for example, would take the domain list itself along.
  for (const char* own : kRootFolders)
    if (name == own) return false;
  // A name of a domain identifier's form may be some domain's own folder.
  return !isDomainIdentifier(name);
}

// ---- The domain list -------------------------------------------------------------------------

void findIWDomainId(char (&IWDomainId)[64]) {
  static const char kFn[] = "PeerDomainRccp::findIWDomainId";
  // Cleared before the first step that can throw, so after a failure the caller holds an empty
  // string and no earlier identifier.
  std::memset(IWDomainId, 0, sizeof IWDomainId);
  std::string list;
  int rc = 0;
  {
    // The lock covers the read alone; the search below works on the private copy.
    std::lock_guard<std::mutex> g(domainFileMutex());
    rc = vn::read_file(vn::root_path(kDomainFile), list, 1 << 20);
  }
  if (rc != 0) operError(kFn, __LINE__, "findIWDomainId read_domain_file(domains)", rc);
  std::string_view id;
  if (!findIWLine(list, id)) operError(kFn, __LINE__, "findIWDomainId - there is no IW entry in /var/vn/cfg/clusters", -1);
  if (!listWordReadable(id)) {
    debugf(0, "findIWDomainId: the IW entry's identifier (%zu bytes) is not one", id.size());
    operError(kFn, __LINE__, "findIWDomainId", EINVAL);
  }
  std::memcpy(IWDomainId, id.data(), id.size());
}

// The list passed in is not consulted: the identifier comes from the file as it is now.
void findIWDomainId(DomainDefInfoList&, char (&IWDomainId)[64]) { findIWDomainId(IWDomainId); }

int checkForForeignDomainDefn(DomainDefInfoList& list) {
  if (list.read_domain_file(0) < 0)
    operError("PeerDomainRccp::checkForForeignDomainDefn", __LINE__, "checkForForeignDomainDefn(domains)", errno);
  return list.check_foreign_domain();
}

// Rereads the file first, so that the duplicate checks on name and identifier see entries added
// since the list was last loaded. Both checks come before the entry is appended.
void addDomainDefn(DomainDefInfoList& list, const char* domainName, const char* domainId) {
  static const char kFn[] = "PeerDomainRccp::addDomainDefn";
  const std::string name = domainName ? domainName : "", id = domainId ? domainId : "";
  if (list.read_domain_file(0) < 0) operError(kFn, __LINE__, "read_domain_file(domains)", errno);
  if (list.find_domain_by_name(name.c_str()) != list.end())
    operError(kFn, __LINE__, ("addDomainDefn domain_name(" + name + ") already exists in domain def file").c_str(), -1);
  if (list.find_domain_by_id(id.c_str()) != list.end())
    operError(kFn, __LINE__, ("addDomainDefn domain_id(" + id + ") already exists in domain def file").c_str(), -1);
  list.push_back({id, name});
  try {
    list.write_domain_file();
  } catch (const vorn_rmf::RMOperError& e) {
    // The error is thrown again under this function's name with its code kept; the original text
    // survives only in the trace.
    debugf(0, "addDomainDefn: %s", e.what());
    operError(kFn, __LINE__, "write(domains)", e.getErrorCode());
  }
}

// Best effort: standard exceptions are traced and swallowed, so the caller does not learn that the
// list was left as it was.
void resyncDomainDefn(DomainDefInfoList& list, const char* IWDomainId, vorn_rmf::RMBaseTable* table) {
  if (!table) return;
  vorn_rmf::RMTableMetadata* md = nullptr;
  try {
    if (list.read_domain_file(0) < 0) {
      debugf(0, "resyncDomainDefn: the domain list cannot be read (%d)", errno);
      list.clear();
    }
    table->getMetadata(&md);
    // The list is rebuilt from the table only when it fails validation and holds no foreign
    // domain. A rebuild keeps just the IW entry and the table's rows, so a foreign entry would be
    // lost.
    if (!list.validate_domain_list() && !list.check_foreign_domain()) {
      list.clear();
      list.push_back({IWDomainId ? IWDomainId : "", "IW"});
      const char* cols[] = {"ResourceHandle", "Name"};
      for (uint32_t row = 0; row < md->numRows; ++row) {
        vn_data_type_t types[2] = {VN_UNKNOWN, VN_UNKNOWN};
        vn_value_t vals[2] = {};
        table->getValues(row, cols, 2, types, vals);
        char id[CU_RSRC_ID_STRING_LEN + 1] = "";
        if (types[0] == VN_RSRC_HANDLE_PTR && vals[0].ptr_rsrc_handle)
          cu_rsrc_id_to_string_1(vals[0].ptr_rsrc_handle, id, sizeof id);
        // The name is copied and the handle converted above before the loop below frees the memory
        // behind both values.
        std::string name = types[1] == VN_CHAR_PTR && vals[1].ptr_char ? vals[1].ptr_char : "";
        for (int i = 0; i < 2; ++i)
          if (cu_dtc_is_ptr(types[i])) std::free(vals[i].ptr_void);
        list.push_back({id, name});
      }
      list.write_domain_file();
    }
  } catch (const std::exception& e) {
    debugf(0, "resyncDomainDefn: %s", e.what());
  }
  // Done outside the first try, so the metadata is released after a failure in there too. It is
  // still null when the failure came before getMetadata delivered.
  if (md) {
    try {
      table->releaseMetadata(md);
    } catch (const std::exception& e) {
      debugf(0, "resyncDomainDefn: %s", e.what());
    }
  }
}

// Drops the entry of the given domain and those no resource stands for, then removes their
// folders. With a null or empty identifier only the resource test decides; without a callback
// everything but IW goes.
void cleanupDomainDefn(DomainDefInfoList& list, const char* domainId, const char* IWDomainId,
                       const std::function<bool(const std::string& name)>& hasResource) {
  static const char kFn[] = "PeerDomainRccp::cleanupDomainDefn";
  if (list.read_domain_file(0) < 0) operError(kFn, __LINE__, "read_domain_file(domains)", errno);
  const std::string gone = domainId ? domainId : "";
  if (!gone.empty()) {
    // The node is no longer in that domain.
    struct Freed {
      char* p = nullptr;
      // Frees both words on every way out, including a throw from the second read or from the
      // changes below.
      ~Freed() { std::free(p); }
    } cur, def;
    readDomainFile(kCurDomainFile, &cur.p);
    readDomainFile(kDefDomainFile, &def.p);
    // One match resets both files, so neither goes on naming the domain that was left.
    if (gone == cur.p || gone == def.p) {
      changeDomainFile(kCurDomainFile, IWDomainId);
      changeDomainFile(kDefDomainFile, IWDomainId);
    }
  }
  std::vector<DomainDefInfo> kept, dropped;
  // The order of the tests matters: IW stays even if its identifier is the one given, and the
  // given domain goes even if it still has a resource.
  for (const DomainDefInfo& d : list) {
    if (d.domain_name == "IW")
      kept.push_back(d);
    else if (!gone.empty() && d.domain_id == gone)
      dropped.push_back(d);
    else if (hasResource && hasResource(d.domain_name))
      kept.push_back(d);
    else
      dropped.push_back(d);
  }
  // What a kept entry still names is not file space to remove.
  std::set<std::string> held;
  // With (A, d1) kept and (B, d1) dropped, folder B may go but d1 stays, because the kept entry
  // still uses that name.
  for (const DomainDefInfo& d : kept) {
    held.insert(d.domain_id);
    held.insert(d.domain_name);
  }
  auto removeSpace = [&](const std::string& word, bool ok, const char* what) {
    // An empty word would turn the path into "/var/vn/" itself.
    if (word.empty()) return;
    if (!ok || held.count(word)) {
      debugf(0, "cleanupDomainDefn: the %s \"%.80s\" of a dropped entry names no file space to remove; left", what,
             text(word));
      return;
    }
    const int rc = exec_command("/bin/rm -rf %s", vn::root_path("/var/vn/" + word).c_str());
    // A failed removal is only traced; the entry still leaves the list.
    if (rc != 0) debugf(0, "cleanupDomainDefn: removing /var/vn/%s gave %d", text(word), rc);
  };
  for (const DomainDefInfo& d : dropped) {
    debugf(1, "cleanupDomainDefn: dropping (%.80s, %.80s)", text(d.domain_id), text(d.domain_name));
    removeSpace(d.domain_id, isDomainIdentifier(d.domain_id), "identifier");
    removeSpace(d.domain_name, isRemovableDomainName(d.domain_name), "name");
  }
  if (dropped.empty()) return;
  list.assign(kept.begin(), kept.end());
  // Written after the removals: if the process stops among them, the entries are still in the file
  // and a later call can find them again.
  list.write_domain_file();
}

}  // namespace domainrm::pdfiles
