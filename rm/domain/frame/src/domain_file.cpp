// The domain file "/var/vn/cfg/clusters": one "<id> <name>" line per peer domain and the
// node-local entry "IW"; kvqd re-reads it when told (message 11).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>

#include "vn/cu_sys.h"
#include "vn/domainrm_core.h"
#include "vn/files.h"
#include "vn/rmf_errors.h"
#include "vn/root.h"

namespace domainrm {

std::mutex& domainFileMutex() {
  static std::mutex m;
  return m;
}

bool domainWordReadable(std::string_view w) { return vn::cluster_word_ok(w); }

DomainDefInfoList::DomainDefInfoList()
    : DomainDefInfoList(vn::root_path(kDomainFile), vn::root_path(kDomainFileNew), nullptr) {}

DomainDefInfoList::DomainDefInfoList(std::string file, std::string fileNew, std::function<int(uint32_t)> sendKVQ)
    : file_(std::move(file)), fileNew_(std::move(fileNew)), send_(std::move(sendKVQ)) {}

void DomainDefInfoList::note(int level, const char* fmt, ...) {
  char b[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  notes.push_back(b);
  debugf(level, "%s", b);
}

int DomainDefInfoList::read_domain_file(int skipInvalid) {
  std::lock_guard<std::mutex> g(domainFileMutex());
  notes.clear();
  std::string text;
  int rc = vn::read_file(file_, text, 1 << 20);
  if (rc == ENOENT || rc == EACCES || rc == ENOTDIR || rc == EISDIR) {
    note(0, "read_domain_file - does not exist");
    errno = rc;
    return -1;
  }
  if (rc != 0) {
    note(0, "read_domain_file is failed due to an error=%d", rc);
    errno = rc;
    return -1;
  }
  clear();
  size_t at = 0;
  while (at < text.size()) {
    size_t e = text.find('\n', at);
    std::string_view line(text.data() + at, (e == std::string::npos ? text.size() : e) - at);
    at = e == std::string::npos ? text.size() : e + 1;
    if (line.size() > kDomainLineMax) line = line.substr(0, kDomainLineMax);
    // "%s %s": two blank-separated words; a word too long for its field spoils the line.
    std::string_view w[2];
    size_t p = 0;
    bool tooLong = false;
    for (auto& x : w) {
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t' || line[p] == '\r' || line[p] == '\v' || line[p] == '\f')) ++p;
      size_t b = p;
      while (p < line.size() && !(line[p] == ' ' || line[p] == '\t' || line[p] == '\r' || line[p] == '\v' || line[p] == '\f')) ++p;
      x = line.substr(b, p - b);
      if (x.size() > kDomainWordMax) {
        tooLong = true;
        x = {};
        break;
      }
    }
    if (!tooLong && !w[0].empty() && !w[1].empty()) {
      note(8, " reading domain(%s, %s)", std::string(w[0]).c_str(), std::string(w[1]).c_str());
      push_back({std::string(w[0]), std::string(w[1])});
      continue;
    }
    note(0, "read_domain_file - invalid line(%.*s) but kept for further use", int(line.size()), line.data());
    if (!skipInvalid) push_back({std::string(w[0]), std::string(w[1])});
  }
  return int(size());
}

int DomainDefInfoList::write_domain_file() {
  std::lock_guard<std::mutex> g(domainFileMutex());
  notes.clear();
  auto fail = [&](const char* text, const char* call, int err) {
    note(0, text, fileNew_.c_str(), err);
    throw vorn_rmf::RMOperError("DomainDefInfoList::write_domain_file", __LINE__, __FILE__, call, err);
  };
  // What cu_get_cluster_info_1 could not read back would put the node in no domain.
  for (const DomainDefInfo& d : *this)
    if (!d.domain_id.empty() && !d.domain_name.empty() &&
        (!domainWordReadable(d.domain_id) || !domainWordReadable(d.domain_name)))
      fail("write_domain_file: write error(%s, err=%d)\n", "write(domain_tmp)", EINVAL);
  std::string body;
  for (const DomainDefInfo& d : *this) {
    if (d.domain_id.empty() || d.domain_name.empty()) continue;
    note(8, " writing domain (%s, %s)", d.domain_id.c_str(), d.domain_name.c_str());
    body += d.domain_id + " " + d.domain_name + "\n";
  }
  int fd = failStep == "open" ? (errno = EACCES, -1) : open(fileNew_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    note(8, "write_domain_file: open error(%s, err=%d)\n", fileNew_.c_str(), e);
    throw vorn_rmf::RMOperError("DomainDefInfoList::write_domain_file", __LINE__, __FILE__, "open(domains)", e);
  }
  auto step = [&](const char* name, bool ok, const char* text, const char* call) {
    int e = errno;
    if (failStep == name) ok = false, e = EIO;
    if (!ok) {
      if (std::string_view(name) != "fclose") close(fd);
      unlink(fileNew_.c_str());
      fail(text, call, e);
    }
  };
  step("write", vn::write_all(fd, body) == 0, "write_domain_file: write error(%s, err=%d)\n", "write(domain_tmp)");
  step("fflush", true, "write_domain_file: fflush error(%s, err=%d)\n", "fflush(domain)");
  step("fsync", fsync(fd) == 0, "write_domain_file: fsync error(%s, err=%d)\n", "fsync");
  step("fclose", close(fd) == 0, "write_domain_file: fclose error(%s, err=%d)\n", "fclose");
  if (failStep == "rename" || rename(fileNew_.c_str(), file_.c_str()) != 0) {
    int e = failStep == "rename" ? EIO : errno;
    unlink(fileNew_.c_str());
    fail("write_domain_file: rename error(%s, err=%d)\n", "rename", e);
  }
  // kvqd reads the file again when told; without a connection (ENOTCONN) it reads it at start.
  int r = send_ ? send_(KVQ_RM_MSG_CLUSTERS_FILE_CHANGE) : 0;
  if (r != 0) {
    note(0, "sendKVQMessage(CLUSTERS_FILE_CHANGE) ret 0x%x\n", unsigned(r));
    if (r != ENOTCONN)
      throw vorn_rmf::RMOperError("DomainDefInfoList::write_domain_file", __LINE__, __FILE__,
                                  "sendKVQMessage(KVQ_RM_MSG_CLUSTERS_FILE_CHANGE, ... )", r);
  }
  return 0;
}

DomainDefInfoList::iterator DomainDefInfoList::find_domain_by_name(const char* name) {
  for (auto it = begin(); it != end(); ++it)
    if (name && it->domain_name == name) return it;
  return end();
}

DomainDefInfoList::iterator DomainDefInfoList::find_domain_by_id(const char* id) {
  for (auto it = begin(); it != end(); ++it)
    if (id && it->domain_id == id) return it;
  return end();
}

int DomainDefInfoList::validate_domain_list() {
  notes.clear();
  std::map<std::string, int> names, ids;
  for (const DomainDefInfo& d : *this) {
    if (d.domain_id.empty() || d.domain_name.empty()) {
      note(0, "validate_domain_list:: there is an empty id or name. The domain file will be reconstructed.");
      return 0;
    }
    ++names[d.domain_name];
    ++ids[d.domain_id];
  }
  for (const auto& [n, c] : names)
    if (c > 1) {
      note(0, "validate_domain_list:: there are duplicate names. The domain file will be reconstructed.");
      return 0;
    }
  for (const auto& [n, c] : ids)
    if (c > 1) {
      note(0, "validate_domain_list:: there are duplicate ids. The domain file will be reconstructed.");
      return 0;
    }
  return 1;
}

int DomainDefInfoList::check_foreign_domain() {
  for (const DomainDefInfo& d : *this) {
    if (d.domain_id.empty() || d.domain_name.empty() || d.domain_name == "IW") continue;
    if (is_dash_in_string(d.domain_id.c_str()) || d.domain_id.size() != 22) return 1;
  }
  return 0;
}

int DomainDefInfoList::is_dash_in_string(const char* text) { return text && std::strchr(text, '-') ? 1 : 0; }

void DomainDefInfoList::dump_domain_list(const DomainDefInfoList& l, const char* title) {
  if (!chkdbglevel(8)) return;
  debugf(8, "dump_domain_list(%s): n=%d\n", title ? title : "", int(l.size()));
  for (const DomainDefInfo& d : l) debugf(8, " [%s, %s]\n", d.domain_id.c_str(), d.domain_name.c_str());
}

}  // namespace domainrm
