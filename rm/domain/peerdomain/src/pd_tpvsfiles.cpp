// The topology daemon's three input files and its builder: written whole through atomic
// replacement (a full disk never leaves a short file the builder would take for a smaller
// domain), the builder run as an argument vector, its machine list staged with the update.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "domainrm.h"
#include "vn/files.h"
#include "vn/pd_command.h"
#include "vn/pd_topology.h"
#include "vn/root.h"

namespace domainrm {

namespace {

// Builds the texts of cluster.info, tpvs.info and topology.info in memory, writes them to the
// domain's cfg directory, runs the builder over them and hands the resulting machine list to the
// version update. writeTopologyFiles drives this: it checks the domain id and the version,
// collects all three texts, and starts writing after the last one is complete. Refused input and
// failed writes leave as RMOperError. The word, version and group-name functions keep no state and
// can be called on their own.
const char* const kSource = "pd_tpvsfiles.cpp";
const char* const kBuilder = "/usr/sbin/vorn/bin/vntpvs";

void writeWhole(const std::string& path, const std::string& text) {
  if (vn::write_file_atomic(path, text) != 0) {
    // errno is saved before the message string is built, since that work could change it. EIO
    // stands in when the failed write left errno at 0, so the error never carries a code of
    // success.
    const int e = errno ? errno : EIO;
    throw vorn_rmf::RMOperError("writeTopologyFiles", __LINE__, kSource, ("write_file_atomic(" + path + ")").c_str(),
                                e);
  }
}

void appendf(std::string& o, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats twice: the first pass only measures, the second fills a buffer of exactly that length
// plus the terminator. A va_list is spent by one pass, hence the copy. A result of zero or less
// appends nothing.
void appendf(std::string& o, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n > 0) {
    std::vector<char> b(size_t(n) + 1);
    std::vsnprintf(b.data(), b.size(), fmt, ap2);
    o.append(b.data(), size_t(n));
  }
  va_end(ap2);
}

// NIM texts are free text on one line: a line end would start a line the builder reads.
bool isOneLine(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r' || c == '\0'; });
}

[[noreturn]] void badName(const std::string& what) {
  debugf(0, "topology.info: refused name \"%s\"", what.c_str());
  throw vorn_rmf::RMOperError("topologyInfoText", __LINE__, kSource, "topology name", EINVAL);
}

}  // namespace

// Accepts 1 to 255 printable ASCII characters without blanks (0x21 to 0x7e), so the text stays a
// single field on a blank-separated line. Null and empty are refused.
bool isTopologyWord(const char* s) {
  if (!s || !*s) return false;
  size_t n = 0;
  for (const char* p = s; *p; ++p, ++n) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c <= ' ' || c >= 0x7f || n >= 255) return false;
  }
  return true;
}

bool isVersionText(const char* s) {
  if (!s) return false;
  int parts = 0;
  const char* p = s;
  while (true) {
    int digits = 0, v = 0;
    // Up to four digits are read so that a fourth one is seen and refused below; the cap also
    // keeps v from overflowing on a long run of digits.
    while (*p >= '0' && *p <= '9' && digits < 4) {
      v = v * 10 + (*p - '0');
      ++p;
      ++digits;
    }
    if (digits == 0 || digits > 3 || v > 255) return false;
    if (++parts == 4) return *p == '\0';
    if (*p != '.') return false;
    ++p;
  }
}

// A string may hold a zero byte, at which c_str() would appear to end; without the find, the text
// behind it would go unchecked.
bool isTopologyWord(const std::string& s) { return s.find('\0') == std::string::npos && isTopologyWord(s.c_str()); }

// Gives the number behind "CG", or -1 for any other name: "CG12" gives 12, "CG12a" gives -1, and a
// bare "CG" gives 0.
long generatedGroupNumber(const std::string& name) {
  if (name.size() < 2 || name[0] != 'C' || name[1] != 'G') return -1;
  long v = 0;
  for (size_t i = 2; i < name.size(); ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') return -1;
    // A number too large to go one higher is no generated name: numbering skips it.
    if (v > (0x7fffffffL - (c - '0')) / 10) return -1;
    v = v * 10 + (c - '0');
  }
  // 2147483647 itself passes the loop but is refused here, so a caller can add one to the result
  // and stay within 31 bits; "CG2147483646" is the highest name accepted.
  return v < 0x7fffffffL ? v : -1;
}

std::string clusterInfoText(const char* domainName, const char* domainId, int nodeNumber) {
  std::string o;
  appendf(o, "CLUSTER_NAME %s\nCLUSTER_ID %s\nNODE_NUMBER %d\n", domainName ? domainName : "",
          domainId ? domainId : "", nodeNumber);
  return o;
}

std::string tpvsInfoText(int tsPort, const TopologyParams& p) {
  std::string o = "REALM CLUSTER\nENVIRONMENT cfgmgr\n";
  appendf(o, "PORT %d\nFIXED_PRI %d\nPIN", tsPort, p.tsFixedPriority);
  // A mask of 0 is written as the word DEFAULT; otherwise each known bit adds its word, so 0x3
  // gives "PIN TEXT DATA".
  if (p.tsPinnedRegions == 0) {
    o += " DEFAULT";
  } else {
    if (p.tsPinnedRegions & 0x1) o += " TEXT";
    if (p.tsPinnedRegions & 0x2) o += " DATA";
    if (p.tsPinnedRegions & 0x4) o += " STACK";
    if (p.tsPinnedRegions & 0x100) o += " NONE";
  }
  appendf(o, "\nLOGFILELEN %d\n", p.tsLogSize);
  return o;
}

// Relinks the caller's list in sorted order and leaves *groups at the new head, so the order
// outlasts the call. Deleted groups stay in the list and are merely left out of the text.
std::string topologyInfoText(CGInfo** groups, const NodeIdMap* map) {
  // Insertion by priority, then name; equal keys keep their order.
  CGInfo* sorted = nullptr;
  for (CGInfo* g = *groups; g;) {
    CGInfo* next = g->pNext;
    CGInfo** at = &sorted;
    while (*at && ((*at)->priority < g->priority ||
                   ((*at)->priority == g->priority && std::strcmp((*at)->pName.c_str(), g->pName.c_str()) <= 0)))
      at = &(*at)->pNext;
    g->pNext = *at;
    *at = g;
    g = next;
  }
  *groups = sorted;

  std::string o;
  for (CGInfo* g = sorted; g; g = g->pNext) {
    if (g->flags & CG_DELETED) continue;
    // A group whose members are all invalid, or which has none, gets no network section and its
    // names are not checked.
    const bool anyValid = std::any_of(g->members.begin(), g->members.end(),
                                      [](const NetIfInfo* m) { return !(m->heartbeatActive & HB_FLAGS_INVALID); });
    if (!anyValid) continue;
    if (!isTopologyWord(g->pName)) badName(g->pName);
    if (!isOneLine(g->pNIMPath) || !isOneLine(g->pNIMParameters)) badName(g->pName + " NIM");
    appendf(o, "NETWORK_NAME %s\nNETWORK_TYPE mixed\n", g->pName.c_str());
    appendf(o, "NETWORK_FREQ %d\nNETWORK_SENS %d\nNETWORK_SRC_ROUTING %d\nNETWORK_BCAST %d\nNETWORK_NIM_EXEC %s\n"
               "NETWORK_NIM_PAR %s\n",
            int(g->period), int(g->sensitivity), int(g->useSourceRouting), int(g->useBroadcast),
            g->pNIMPath.c_str(), g->pNIMParameters.c_str());
    for (const NetIfInfo* m : g->members) {
      if (m->heartbeatActive & HB_FLAGS_INVALID) continue;
      uint32_t quorum = 1;
      // A member without a node number is skipped, and with a null map that is every member: the
      // network section is then written without ADAPTER lines.
      const int number = map ? PeerNodeRccp::lookupNodeNumber(map, m->nodeId, &quorum) : -1;
      if (number < 0) continue;
      if (!isTopologyWord(m->pIpAddr)) badName(m->pIpAddr);
      if (!isTopologyWord(m->pName)) badName(m->pName);
      appendf(o, "ADAPTER %s %s %d %s %d\n", m->pIpAddr.c_str(), m->pName.c_str(), number, g->pName.c_str(),
              quorum ? 1 : 0);
    }
  }
  return o;
}

void writeTopologyFiles(vorn_rmf3v::RMVerUpd* vu, const char* domainName, const char* domainId, int nodeNumber,
                        int tsPort, const TopologyParams& params, CGInfo** groups, const NodeIdMap* map,
                        const char* version) {
  static const char* const fn = "writeTopologyFiles";
  // The id becomes a directory name below, so a slash, which would add path levels, is refused
  // along with anything that is no topology word.
  if (!domainId || !isTopologyWord(domainId) || std::strchr(domainId, '/'))
    throw vorn_rmf::RMOperError(fn, __LINE__, kSource, "domain id", EINVAL);
  if (version && *version && !isVersionText(version))
    throw vorn_rmf::RMOperError(fn, __LINE__, kSource, "version", EINVAL);
  // Every text first: a refused name writes no file.
  const std::string cluster = clusterInfoText(domainName, domainId, nodeNumber);
  const std::string tpvs = tpvsInfoText(tsPort, params);
  const std::string topology = topologyInfoText(groups, map);

  // The builder takes the fixed paths and finds them under its own run root.
  const std::string dir = std::string("/var/vn/") + domainId + "/cfg/";
  const std::string clusterPath = dir + "cluster.info", tpvsPath = dir + "tpvs.info",
                    topologyPath = dir + "topology.info", newPath = dir + "machine.new";
  const std::string machineNew = vn::root_path(newPath);
  writeWhole(vn::root_path(clusterPath), cluster);
  writeWhole(vn::root_path(tpvsPath), tpvs);
  writeWhole(vn::root_path(topologyPath), topology);

  // Removes machine.new on every way out, by exception too. It holds a reference, so machineNew
  // has to be declared before it and thus outlive it.
  struct RemoveNew {
    const std::string& p;
    ~RemoveNew() { unlink(p.c_str()); }
  } removeNew{machineNew};
  unlink(machineNew.c_str());  // a list left by an earlier run is never staged

  // The program path is given under the run root but the file arguments are not: the builder
  // applies the root itself, and prefixing them here would apply it twice.
  std::vector<std::string> words = {vn::root_path(kBuilder), "-b", "-i", tpvsPath, "-c", clusterPath, "-t",
                                    topologyPath, "-m", newPath};
  if (version && *version) {
    words.push_back("-l");
    words.push_back(version);
  }
  std::vector<char*> argv;
  // argv points into the strings of words, so words must not grow or change from here until the
  // run is over.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::string rootEnv;
  if (const char* r = std::getenv("VN_ROOT"); r && *r) rootEnv = std::string("VN_ROOT=") + r;
  // The environment passed on holds VN_ROOT alone, or nothing when it is unset or empty.
  char* env[] = {rootEnv.empty() ? nullptr : rootEnv.data(), nullptr};
  {
    lclCommand cmd(1024);
    vorn_base::CCommand::Run run;
    run.argv = argv.data();
    run.env = env;
    run.flags = vorn_base::CCommand::kStderr;
    const int exitCode = cmd.runCommand(run);
    if (exitCode != 0) {
      std::string err(cmd.getStderr());
      while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
      DRDException(fn, __LINE__, kSource, 27, 58, exitCode, err.c_str());
    }
  }
  if (access(machineNew.c_str(), R_OK) != 0)
    throw vorn_rmf::RMOperError(fn, __LINE__, kSource, "machine.new", errno ? errno : ENOENT);
  // machine.new is unlinked as this function returns, so replaceFile has to be done with the path
  // by the end of the call.
  vu->replaceFile(6, machineNew.c_str(), nullptr);
}

}  // namespace domainrm
