// Adapter data for the enumerated interfaces: records from the interface-data file, from the
// InfiniBand ports of the verbs library and from the switch multiplexers, collected into one
// table at the start of an enumeration and looked up by interface name.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include "domainrm.h"
#include "vn/bytes.h"
#include "vn/netif.h"
#include "vn/root.h"

namespace domainrm {

namespace {

// Each enumeration runs a pass over a table of sources: init functions fill one shared array of
// records, lookups copy matching fields into an interface's record, and term functions give slots
// back. The first init also empties the array, so the other sources append behind the file's
// records. Only the first source has a lookup function, and it searches the whole array, whichever
// source a record came from. A source reports trouble through a message buffer that the pass
// traces, and its failure does not stop the sources after it. The array, the loaded library and
// the static text buffers are process-wide and have no lock of their own.
constexpr int kMsgLen = 1024;
constexpr size_t kLineMax = 1023;  // a longer line is read as several

// Trace lines of the sources: the daemon's trace at level 8; tests see them in debugSink.
void note(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The text is formatted into a local buffer first because it may go to either of two sinks; text
// beyond the buffer is cut. With the level off and no debugSink set, the line is dropped.
void note(int level, const char* fmt, ...) {
  char b[kMsgLen + 64];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  if (chkdbglevel(level))
    debugf(level, "%s", b);
  else if (debugSink)
    debugSink->push_back(b);
}

void msg(char* buf, int len, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void msg(char* buf, int len, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, size_t(len), fmt, ap);
  va_end(ap);
}

// ---- The record table ------------------------------------------------------------------------

ExtIfInfo infoTbl[kExtIfSlots];
// ifCount is one past the highest slot ever used since the last reset, not the number of live
// records: a freed slot below it keeps its place with an empty ifName and is counted in ifFreed.
int ifCount = 0, ifFreed = 0;

// The slot, or -1 when all 128 are taken.
int addExtIfRecord(const ExtIfInfo& rec) {
  int slot = ifCount;
  // A freed slot is reused before the array grows, and ifFreed spares the search when there is
  // none. With ifCount 5 and slot 2 freed, the new record takes slot 2 and ifCount stays 5.
  if (ifFreed != 0) {
    for (int i = 0; i < ifCount; ++i)
      if (infoTbl[i].ifName[0] == '\0') {
        slot = i;
        --ifFreed;
        break;
      }
  }
  if (slot >= kExtIfSlots) return -1;
  if (slot == ifCount) ++ifCount;
  infoTbl[slot] = rec;
  ExtIfInfo& r = infoTbl[slot];
  // A column of the interface-data file cannot be empty, since the scan splits at blanks, so a
  // leading * stands for no value. It becomes an empty string here, which the lookup skips.
  if (r.devName[0] == '*') r.devName[0] = '\0';
  if (r.devPathName[0] == '*') r.devPathName[0] = '\0';
  if (r.hwAddr[0] == '*') r.hwAddr[0] = '\0';
  return slot;
}

// The slot is only marked free by emptying its name; the other fields stay until the slot is
// reused. Slots above it do not move, so slot numbers held in the source lists remain valid.
int delExtIfRecord(int slot) {
  if (slot < 0 || slot >= ifCount) return 0;
  infoTbl[slot].ifName[0] = '\0';
  ++ifFreed;
  return 0;
}

// Copies at most size - 1 bytes and always ends the text, so size must be at least 1. Into 32
// bytes, a 40-character string leaves its first 31.
void copyText(char* dst, size_t size, const std::string& s) {
  const size_t n = s.size() < size - 1 ? s.size() : size - 1;
  std::memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

// The records one source added, so that its term frees exactly those.
struct SourceList {
  const char* name;
  int slots[kExtIfSlots];
  int count = 0;
  int dropped = 0;
  explicit SourceList(const char* n) : name(n) {}
  // The list has as many places as the array has slots. A record that finds no room is only
  // counted, and endPass reports the sum and clears it for the next pass.
  void add(const ExtIfInfo& rec) {
    if (count >= kExtIfSlots) {
      ++dropped;
      return;
    }
    const int slot = addExtIfRecord(rec);
    if (slot < 0) {
      ++dropped;
      return;
    }
    slots[count++] = slot;
  }
  // One trace line a pass for what did not fit.
  void endPass() {
    if (dropped) note(1, "annotate %s: %d records beyond the 128 slots dropped", name, dropped);
    dropped = 0;
  }
  // The count goes back to 0, so a second call frees nothing. The slot numbers mean something only
  // until extInfoInit resets the array, so the term pass has to come before the next init pass.
  int freeAll() {
    const int n = count;
    for (int i = 0; i < count; ++i) delExtIfRecord(slots[i]);
    count = 0;
    return n;
  }
};
SourceList ibList("InfiniBand"), kmuxList("multiplexer");

// ---- Interface-data file ---------------------------------------------------------------------

const char* const kFieldNames[] = {"ifName", "devName", "pathName", "devType", "hardwareAddress",
                                   "logicaId", "networkId64", "portId"};
// Same order as kFieldNames: the number of conversions that succeeded is also the index of the
// first field that failed. A width leaves out the closing NUL, so %31s needs a destination of at
// least 32 bytes.
const char* const kFieldConv[] = {"%31s", "%31s", "%255s", "%d", "%63s", "%u", "%llu", "%u"};

// Joins the conversions with blanks once, on first use. A blank in a scan format matches any run
// of white space, so columns may be separated by several blanks or tabs.
const std::string& scanFormat() {
  static const std::string f = [] {
    std::string s;
    for (const char* c : kFieldConv) {
      if (!s.empty()) s += ' ';
      s += c;
    }
    return s;
  }();
  return f;
}

// Ignores its flag, so it runs in the set-up pass as well as in the scan that follows. The reset
// stands before any return: without a usable file the array is still empty for the sources that
// come next.
int extInfoInit(int, char*, int) {
  ifCount = 0;
  ifFreed = 0;
  const std::string path = vn::root_path("/tmp/ifData.txt");
  // Anyone may write into the file's folder: read only a root-owned regular file that only
  // its owner may write, and never wait on it (a fifo) or follow a link.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Having no file is the normal case and leaves no trace; any other open failure is noted.
    if (errno != ENOENT) note(1, "annotate: %s ignored (open: %s)", path.c_str(), std::strerror(errno));
    return -1;
  }
  struct stat st{};
  // The checks are made on the open descriptor and not on the path, so they hold for the very file
  // that is read below. The expected owner is a seam, user 0 unless a test changes it.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != annotateSeams().ifDataOwner ||
      (st.st_mode & (S_IWGRP | S_IWOTH))) {
    note(1, "annotate: %s ignored (not a regular file of root that only root may write)", path.c_str());
    close(fd);
    return -1;
  }
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop like the end of the file: the bytes received so far are still
    // parsed.
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  close(fd);
  const IfDataResult r = parseIfData(bytes);
  // This list is used only to count and report dropped records. It remembers no slots, so the
  // file's records stay until the next reset instead of being freed by a term.
  SourceList fileList("interface-data file");
  for (const ExtIfInfo& rec : r.records) {
    if (addExtIfRecord(rec) < 0) ++fileList.dropped;
  }
  fileList.endPass();
  for (const std::string& e : r.errors) std::fputs(e.c_str(), stderr);
  std::fprintf(stderr, "read %d interface info lines, %d data lines\n", r.lines, ifCount);
  return 0;
}

// The first record with exactly this name wins, and 1 tells the caller to stop looking. Empty
// strings and zeros leave the interface's own value untouched. Being last in no particular order
// does not matter for other sources' records: a name the file gave sits in a lower slot and is
// found first.
int extInfoAnnotate(NetIfList* rec, char*, int) {
  for (int i = 0; i < ifCount; ++i) {
    const ExtIfInfo& x = infoTbl[i];
    if (x.ifName[0] == '\0' || rec->pName != x.ifName) continue;
    if (x.devName[0]) rec->pDeviceName = x.devName;
    if (x.devPathName[0]) rec->pDevicePathName = x.devPathName;
    if (x.hwAddr[0]) rec->pHardwareAddress = x.hwAddr;
    if (x.devSubType) rec->adapterType = uint32_t(x.devSubType);
    if (x.localId) rec->adapterLID = int32_t(x.localId);
    if (x.portId) rec->adapterPortID = x.portId;
    if (x.networkId64) {
      rec->adapterNetworkID64 = x.networkId64;
      // The 32-bit id is the low half of the 64-bit one: 0x1122334455667788 gives 0x55667788.
      rec->adapterNetworkID = uint32_t(x.networkId64);
    }
    return 1;
  }
  return 0;
}

int extInfoTerm(int, char*, int) { return 0; }

// ---- InfiniBand --------------------------------------------------------------------------------

// The verbs library's entry points; the structures it fills are read as bytes at their ABI
// offsets (x86_64): phys_port_cnt of the device attributes, lid and lmc of the port's.
struct ibv_device;
struct ibv_context;
constexpr size_t kDeviceAttrSize = 512, kDeviceAttrPortCnt = 227;
// The library writes its whole structure into the buffer, so the sizes must not fall below the
// library's own; only the bytes at these offsets are read afterwards.
constexpr size_t kPortAttrSize = 256, kPortAttrLid = 34, kPortAttrLmc = 38;
struct Verbs {
  void* lib = nullptr;
  ibv_device** (*get_device_list)(int*) = nullptr;
  void (*free_device_list)(ibv_device**) = nullptr;
  const char* (*get_device_name)(ibv_device*) = nullptr;
  ibv_context* (*open_device)(ibv_device*) = nullptr;
  int (*query_device)(ibv_context*, void*) = nullptr;
  int (*query_port)(ibv_context*, uint8_t, void*) = nullptr;
  int (*query_gid)(ibv_context*, uint8_t, int, void*) = nullptr;
  int (*close_device)(ibv_context*) = nullptr;
};
Verbs verbs;
bool verbsLoaded = false;
int ibPort = 0;

// Tries the fixed paths in order and then the loader's search by name, keeping the first library
// that opens. If none does, only the last error text is reported.
int loadIBlibs(char* buf, int len) {
  static const char* const kPaths[] = {"/usr/local/lib/infiniband/libibverbs.so", "/usr/local/lib/libibverbs.so",
                                       "/usr/lib/infiniband/libibverbs.so", "/usr/lib/libibverbs.so"};
  void* lib = nullptr;
  const char* err = nullptr;
  for (const char* p : kPaths) {
    lib = dlopen(vn::root_path(p).c_str(), RTLD_LAZY);
    if (lib) break;
    err = dlerror();
  }
  // Debian keeps the library in its multiarch folder: the loader's search finds it there.
  if (!lib && !annotateSeams().verbsSoname.empty()) {
    lib = dlopen(annotateSeams().verbsSoname.c_str(), RTLD_LAZY);
    if (!lib) err = dlerror();
  }
  if (!lib) {
    msg(buf, len, "dlerror:  %s", err ? err : "");
    return -1;
  }
  // The entry points are collected in a local copy, and the shared one is replaced only after
  // every name was found. A library lacking one symbol is closed again and leaves verbsLoaded
  // false.
  Verbs v;
  v.lib = lib;
  struct Sym {
    const char* name;
    void** slot;
  } syms[] = {{"ibv_get_device_list", reinterpret_cast<void**>(&v.get_device_list)},
              {"ibv_free_device_list", reinterpret_cast<void**>(&v.free_device_list)},
              {"ibv_get_device_name", reinterpret_cast<void**>(&v.get_device_name)},
              {"ibv_open_device", reinterpret_cast<void**>(&v.open_device)},
              {"ibv_query_device", reinterpret_cast<void**>(&v.query_device)},
              {"ibv_query_port", reinterpret_cast<void**>(&v.query_port)},
              {"ibv_query_gid", reinterpret_cast<void**>(&v.query_gid)},
              {"ibv_close_device", reinterpret_cast<void**>(&v.close_device)}};
  for (const Sym& s : syms) {
    *s.slot = dlsym(lib, s.name);
    if (!*s.slot) {
      msg(buf, len, "can't find %s", s.name);
      dlclose(lib);
      return -1;
    }
  }
  verbs = v;
  verbsLoaded = true;
  return 0;
}

// Returns a static buffer that the next call overwrites, so the caller copies the text at once.
// Sixteen bytes give 32 digits.
const char* gidToHex(const uint8_t* gid) {
  static char text[128];
  size_t n = 0;
  for (int i = 0; i < 16; ++i) n += size_t(std::snprintf(text + n, sizeof text - n, "%02x", gid[i]));
  return text;
}

// Adds one record for each port that can be queried. Once the device is open, each way out closes
// it again.
int processIBdevice(ibv_device* dev, char* buf, int len) {
  ibv_context* ctx = verbs.open_device(dev);
  if (!ctx) {
    msg(buf, len, "Could not open device");
    return -1;
  }
  alignas(8) uint8_t devAttr[kDeviceAttrSize] = {};
  if (verbs.query_device(ctx, devAttr) != 0) {
    msg(buf, len, "Could not query device");
    verbs.close_device(ctx);
    return -1;
  }
  uint8_t ports = 0;
  vn::Reader(devAttr, sizeof devAttr, vn::host_order()).peek_at(kDeviceAttrPortCnt, ports);
  std::string devName;
  if (const char* n = verbs.get_device_name(dev)) devName.assign(n, strnlen(n, 31));
  // The counter is an int because ports can be 255: a uint8_t counter would wrap to 0 and never
  // end the loop.
  for (int port = 1; port <= ports; ++port) {
    alignas(8) uint8_t portAttr[kPortAttrSize] = {};
    if (verbs.query_port(ctx, uint8_t(port), portAttr) != 0) {
      msg(buf, len, "Could not query port %d", port);
      // Stops at the first port that cannot be queried; records already added for lower ports
      // stay.
      break;
    }
    const vn::Reader pa(portAttr, sizeof portAttr, vn::host_order());
    uint16_t lid = 0;
    uint8_t lmc = 0;
    pa.peek_at(kPortAttrLid, lid);
    pa.peek_at(kPortAttrLmc, lmc);
    ExtIfInfo rec{};
    // The number runs on across devices and grows only for a port that was queried: two devices
    // with two ports each give ib0 to ib3.
    std::snprintf(rec.ifName, sizeof rec.ifName, "ib%d", ibPort++);
    copyText(rec.devName, sizeof rec.devName, devName);
    rec.devSubType = 32;
    // Packs two values into one word, lid in the low 16 bits and lmc above them: lid 5 with lmc 2
    // gives 0x20005.
    rec.localId = uint32_t(lid) | (uint32_t(lmc) << 16);
    rec.portId = uint32_t(port);
    alignas(8) uint8_t gid[16] = {};
    // Without a gid the record is still added; its empty address and zero network id make the
    // lookup leave those fields alone.
    if (verbs.query_gid(ctx, uint8_t(port), 0, gid) == 0) {
      copyText(rec.hwAddr, sizeof rec.hwAddr, gidToHex(gid));
      vn::Reader(gid, sizeof gid, vn::host_order()).peek_at(0, rec.networkId64);
    }
    ibList.add(rec);
  }
  verbs.close_device(ctx);
  return 0;
}

// Flag 0 only loads the library; any other flag scans the devices. When loading failed, a scan
// returns at once with an empty message, so the failure is traced at set-up and not again in each
// pass.
int ibInit(int flag, char* buf, int len) {
  if (flag == 0) return loadIBlibs(buf, len);
  if (!verbsLoaded) return -1;
  int n = 0;
  ibv_device** list = verbs.get_device_list(&n);
  if (list) {
    // Port numbering restarts with each scan, so unchanged devices get the same names again.
    ibPort = 0;
    // A device that fails does not end the scan. The devices share one message buffer, so a later
    // failure replaces an earlier one.
    for (int i = 0; i < n && list[i]; ++i) processIBdevice(list[i], buf, len);
    verbs.free_device_list(list);
  }
  ibList.endPass();
  return 0;
}

int ibTerm(int, char*, int) { return ibList.freeAll(); }

// ---- Switch multiplexers ---------------------------------------------------------------------

const char* macToHex(const uint8_t* mac) {
  static char text[32];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

int processKMUXdevice(int fd, const char* path, char* buf, int len) {
  alignas(8) uint8_t reply[kKmuxReplySize] = {};
  // The reply starts zeroed, so bytes the driver does not fill read as 0.
  if (annotateSeams().kmuxIoctl(fd, kKmuxReadRequest, reply) < 0) {
    msg(buf, len, "ioctl() for %s failed.\n", path);
    return -1;
  }
  std::vector<ExtIfInfo> recs;
  uint32_t announced = 0;
  vn::Reader(reply, sizeof reply, vn::host_order()).peek_at(4, announced);
  if (announced > 4) note(1, "annotate: %s announces %u entries, 4 read", path, announced);
  // The result is not needed: entries decoded before a short read are already in recs and are
  // kept.
  decodeKmuxReply(reply, path, recs);
  for (const ExtIfInfo& r : recs) kmuxList.add(r);
  return 0;
}

int kmuxInit(int flag, char* buf, int len) {
  if (flag == 0) return 0;
  // Returns whether the device file could be opened, not whether its request succeeded, so a
  // failing multiplexer does not end the numbered search. Its message is traced and cleared here,
  // before the next device can overwrite it.
  auto one = [&](const char* fixed) {
    const int fd = open(vn::root_path(fixed).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    processKMUXdevice(fd, fixed, buf, len);
    if (buf[0]) note(8, "annotate: %s", buf);
    buf[0] = '\0';
    close(fd);
    return true;
  };
  one("/dev/kmux");
  // The first number that does not open ends the search: with hpce0 and hpce2 present, only hpce0
  // is read.
  for (int n = 0;; ++n) {
    char p[32];
    std::snprintf(p, sizeof p, "/dev/hpce%d", n);
    if (!one(p)) break;
  }
  kmuxList.endPass();
  return 0;
}

int kmuxTerm(int, char*, int) { return kmuxList.freeAll(); }

// ---- The source table ------------------------------------------------------------------------

struct Source {
  int (*init)(int, char*, int);
  int (*annotate)(NetIfList*, char*, int);
  int (*term)(int, char*, int);
};
// The order matters: the first init resets the array, so a source placed before it would lose its
// records. The closing row of null pointers needs no special test, because the loops skip null
// functions.
const Source annotateTable[] = {{extInfoInit, extInfoAnnotate, extInfoTerm},
                                {ibInit, nullptr, ibTerm},
                                {kmuxInit, nullptr, kmuxTerm},
                                {nullptr, nullptr, nullptr}};
bool setupDone = false;

void runPass(bool init, int flag) {
  char buf[kMsgLen];
  for (const Source& s : annotateTable) {
    int (*f)(int, char*, int) = init ? s.init : s.term;
    if (!f) continue;
    // An empty buffer means nothing to report. The return codes are not looked at, so a source has
    // to write a message to be noticed.
    buf[0] = '\0';
    try {
      f(flag, buf, kMsgLen);
    } catch (const std::exception& e) {
      // Best effort: a source that fails leaves the enumeration without its records.
      std::snprintf(buf, sizeof buf, "%s", e.what());
    }
    if (buf[0]) note(8, "%s: %s", init ? "annotateInit" : "annotateTerm", buf);
  }
}

}  // namespace

// Among the functions here only annotateResetForTest takes this lock itself. The shared state is
// used from init through lookup to term, so a pass needs it held over that whole span.
std::mutex& annotatePassMutex() {
  static std::mutex m;
  return m;
}

AnnotateSeams& annotateSeams() {
  static AnnotateSeams s{[](int fd, unsigned long req, void* reply) { return ioctl(fd, req, reply); },
                         "libibverbs.so.1", 0};
  return s;
}

// The first call runs the inits twice, once with flag 0 for set-up and once with the given flag.
// setupDone is set before the set-up pass, so a library that fails to load is not tried again.
int annotateInit(int flag) {
  if (!setupDone) {
    setupDone = true;
    runPass(true, 0);
  }
  runPass(true, flag);
  return 0;
}

// Returns 1 if a record matched the name and 0 if none did.
int annotateInterface(NetIfList* rec) {
  char buf[kMsgLen];
  int rc = 0;
  for (const Source& s : annotateTable) {
    if (!s.annotate) continue;
    buf[0] = '\0';
    rc = s.annotate(rec, buf, kMsgLen);
    if (buf[0]) note(8, "annotateInterface %s: %s", rec->pName.c_str(), buf);
    if (rc == 1) break;
  }
  return rc;
}

int annotateTerm(int flag) {
  runPass(false, flag);
  return 0;
}

IfDataResult parseIfData(std::span<const uint8_t> bytes) {
  IfDataResult out;
  vn::Reader r(bytes);
  while (!r.empty()) {
    // One line as a 1024-byte line buffer reads it: through its newline or 1023 bytes.
    std::span<const uint8_t> look;
    // Looks ahead on a copy, so that r moves only by the length found below.
    vn::Reader peek = r;
    // A line of 2000 bytes without a newline is taken as 1023 and then 977 bytes, and each piece
    // counts as a line of its own.
    const size_t avail = r.remaining() < kLineMax ? r.remaining() : kLineMax;
    peek.view(avail, look);
    size_t len = avail;
    for (size_t i = 0; i < look.size(); ++i)
      if (look[i] == '\n') {
        len = i + 1;
        break;
      }
    std::string line;
    r.str(len, line);
    ++out.lines;
    line.resize(std::strlen(line.c_str()));  // the text ends at a NUL byte
    // A # starts a comment wherever it stands, also inside a field.
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.find_first_not_of(" \t\r\n\v\f", start) == std::string::npos) continue;
    ExtIfInfo rec{};
    int devType = 0;
    unsigned localId = 0, portId = 0;
    unsigned long long net = 0;
    const int n = std::sscanf(line.c_str() + start, scanFormat().c_str(), rec.ifName, rec.devName, rec.devPathName,
                              &devType, rec.hwAddr, &localId, &net, &portId);
    if (n == 8) {
      rec.devSubType = devType;
      rec.localId = localId;
      rec.networkId64 = net;
      rec.portId = portId;
      out.records.push_back(rec);
    } else {
      char m[kMsgLen + 128];
      // With "ib0 * * 32" four conversions succeed, so n is 4 and the message names
      // hardwareAddress. A negative result, given when the input ends before any conversion, is
      // mapped to the first field.
      std::snprintf(m, sizeof m, "Could not parse field %s in line %d:\n%s\n", kFieldNames[n < 0 ? 0 : n], out.lines,
                    line.c_str());
      out.errors.push_back(m);
    }
  }
  return out;
}

// Returns false for a reply that is too short, but records already appended to out stay there. The
// layout read is a 12-byte header and then 36 bytes an entry, so four entries end at byte 156.
bool decodeKmuxReply(std::span<const uint8_t> reply, const char* path, std::vector<ExtIfInfo>& out) {
  vn::Reader r(reply, vn::host_order());
  if (reply.size() < kKmuxReplySize) return false;
  uint32_t kind = 0, count = 0;
  if (!r.u32(kind) || !r.u32(count) || !r.skip(4)) return false;
  // Any other kind gives 0, which the lookup takes as no adapter type.
  const int32_t subType = kind == 0 ? 9314 : kind == 1 ? 9315 : 0;
  // The reply has room for 4 entries, whatever it announces.
  const uint32_t entries = count < 4 ? count : 4;
  for (uint32_t i = 0; i < entries; ++i) {
    std::string name;
    uint32_t net = 0, port = 0;
    uint8_t mac[6];
    if (!r.str(16, name) || !r.u32(net) || !r.u32(port) || !r.skip(4) || !r.bytes(mac, 6) || !r.skip(2)) return false;
    ExtIfInfo rec{};
    // Going through c_str ends the name at its first NUL, as the field is a fixed 16 bytes.
    copyText(rec.ifName, sizeof rec.ifName, name.c_str());
    copyText(rec.devPathName, sizeof rec.devPathName, path ? path : "");
    rec.devSubType = subType;
    rec.portId = port;
    rec.networkId64 = net;
    copyText(rec.hwAddr, sizeof rec.hwAddr, macToHex(mac));
    out.push_back(rec);
  }
  return true;
}

// Closes the library before its pointers are dropped, and clears setupDone so that the next
// annotateInit loads it again. The seams keep what the test has put there.
void annotateResetForTest() {
  std::lock_guard<std::mutex> g(annotatePassMutex());
  if (verbs.lib) dlclose(verbs.lib);
  verbs = Verbs{};
  verbsLoaded = false;
  setupDone = false;
  ifCount = ifFreed = 0;
  ibList.count = kmuxList.count = 0;
}

std::vector<ExtIfInfo> annotateRecordsForTest() {
  std::vector<ExtIfInfo> v;
  // Freed slots below ifCount are passed over by their empty name.
  for (int i = 0; i < ifCount; ++i)
    if (infoTbl[i].ifName[0]) v.push_back(infoTbl[i]);
  return v;
}

}  // namespace domainrm
