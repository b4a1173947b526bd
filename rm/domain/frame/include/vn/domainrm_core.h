// What ZRQ.DomainRMd computes without a broker connection: its message catalogue and error-log
// templates, error records and their packed form, the tuning file internal_cfg, the exit mark
// file, code versions, the domain file and the small shared helpers. Tests and fuzz targets
// take this library alone; the daemon's objects (rm/domain/frame/src/domainrm.h) sit on it.
#ifndef VN_DOMAINRM_CORE_H
#define VN_DOMAINRM_CORE_H

#include <pthread.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vn/cu_error.h"
#include "vn/cu_types.h"
#include "vn/ffdc.h"
#include "vn/tr_component.h"

namespace domainrm {

// ---- Process-wide values ------------------------------------------------------------------

extern vorn_base::CTraceComponent* pTrace;  // "_DRD", set by main's first steps
extern int DomainRMDebug;                   // 1 while "/var/vn/cfg/DEBUG" exists
extern pthread_t main_thread_tid;           // 0 until start-up records it
extern bool main_thread_recorded;

// Trace categories of "_DRD".
enum { DRD_ERRORS = 0, DRD_INFO = 1, DRD_DEBUG = 2, DRD_SUMMARY = 3 };

// ---- Messages (set 1 of "ZRQ.DomainRM.cat") -------------------------------------------------

constexpr const char* kCatalog = "ZRQ.DomainRM.cat";
constexpr int kMsgSet = 1;
constexpr int kMsgCount = 163;  // entry 0 is reserved
extern const char* const cu_mesgtbl_DomainRM_set[kMsgCount];
extern const char* const cu_badid_DomainRM_set;
// The default text of a message id; the bad-id text outside 1 to 162.
const char* defaultText(int msgId);

// A new record of a catalogue message (the caller releases it), written to the trace's error
// category with the function, line and file. Inserts follow as the default text's conversions
// ask; an id outside 1 to 162 carries the bad-id text and no inserts.
cu_error_t* pkg_error(uint32_t errorId, int msgId, const char* function, int line, const char* file,
                      const char* ffdcId, ...);
// Throw vorn_base::CErrorException: of a catalogue message, or wrapping a record.
[[noreturn]] void DRDException(const char* function, int line, const char* file, uint32_t errorId, int msgId, ...);
[[noreturn]] void DRDException(const char* function, int line, const char* file, const cu_error_t* err);

// ---- Error-log templates ------------------------------------------------------------------

enum LogTemplate {
  DOMAINRM_STARTED_ST = 0,
  DOMAINRM_STOPPED_ST,
  DOMAINRM_NOQUORUM_ER,
  DOMAINRM_PENDINGQUORUM_ER,
  DOMAINRM_HASQUORUM_ST,
  DOMAINRM_REBOOTOS_ER,
  DOMAINRM_HALTOS_ER,
  DOMAINRM_EXITCS_ER,
  DOMAINRM_EXIT_CONFIG_ST,
  DOMAINRM_EXIT_COMMIT_ER,
  DOMAINRM_EXIT_GS_ER,
  DOMAINRM_MERGE_ST,
  DOMAINRM_ONLINE_ST,
  DOMAINRM_OFFLINE_ST,
  DOMAINRM_OFFLINEFAILED_ER,
  DOMAINRM_ONLINEFAILED_ER,
  DOMAINRM_ERROR_ER,
  DOMAINRM_EXIT_ONLINEFAILED_ER,
  DOMAINRM_EXITNR_ONLINEFAILED_ER,
  kTemplateCount
};
constexpr int kTemplateSet = 9;  // descriptions and detail names in the same catalogue
extern fc_err_tbl_t fc_errtbl_DomainRM[kTemplateCount];
// The detail names of set 9 (message number, default text), for the catalogue source.
struct NamedText {
  int num;
  const char* text;
};
extern const NamedText kDetailNames[];
extern const int kDetailNameCount;

enum { LOG_KIND_ERROR = 1, LOG_KIND_STATUS = 2 };
// One error-log entry of a template (an index outside the table writes nothing). The
// catalogue is used when it opens, the templates' default texts otherwise.
void log_error(int tmpl, const char* file, int line, const char* version, int kind, const void* detail,
               int detailLen, const char* detailFile);

// The flat form of a record: the head (error id, catalogue name, set and number as 16 bits,
// writer's order) and the typed inserts that fit; the buffer is zeroed first. Below 28 bytes
// only zeros.
void packErrorDetail(const cu_error_t* err, uint8_t* buf, size_t size);

// A record for an error that a kvqd response carried: this daemon's component (2632, ids 1 to
// 999) comes back with this catalogue; anything else as a copy of the record.
cu_error_t* DRDMapRspToError(const cu_error_t* rsp);

// ---- Tuning file internal_cfg -------------------------------------------------------------

constexpr const char* kInternalCfgPath = "/var/vn/IW/run/vq/ZRQ.DomainRM/internal_cfg";
// The largest Responsiveness: the group-services limit it fills is 16 bits of seconds.
constexpr int kMaxResponsivenessSec = 65535;

struct InternalCfg {
  int rmacSessStartTimeout = 150;
  int rmacSessActTimeout = 150;
  int crit_rsrc_prot_gpvs_resp_time_sec = 0;
  int no_crit_rsrc_prot_gpvs_resp_time_sec = 0;
  int check_ping_resp_dest = 0;
  int SafeFailoverDelayTime = -1;
  int propagationFanoutDivider = 4;
  int propagationMinNodesRemoteProp = 0;
};
extern InternalCfg internalCfg;  // the process's values

// What a read noted: each malformed line, refused value and unknown key (line number first).
using Notes = std::vector<std::string>;
// Reads the file's lines into cfg as a refresh does (the two Responsiveness values back to 0,
// SafeFailoverDelayTime to -1 first; a file that does not open: both RMAC time-outs 150).
void readInternalCfgFile(InternalCfg& cfg, const char* path, Notes* notes);
// The same over text already read (the file's bytes).
void readInternalCfgText(InternalCfg& cfg, std::string_view text, Notes* notes);
// A decimal int as "%d" reads a whole word (optional sign, digits); false for anything else
// and for a value outside int.
bool readDecimal(std::string_view word, int& out);

// ---- Exit mark file ----------------------------------------------------------------------

constexpr const char* kExitMarkfile = "/var/vn/IW/run/vq/ZRQ.DomainRM/DomainRM_exit_markfile";
constexpr const char* kDbgWaitMarkfile = "/var/vn/IW/run/vq/ZRQ.DomainRM/dbg_wait_markfile";
constexpr const char* kDebugFile = "/var/vn/cfg/DEBUG";
// Counts an exit at `now` in the file (a path as given, already under the run root) and says
// whether this exit is the sixth in a row with less than 300 s between each.
bool markfileExitThresholdExceeded(const std::string& path, time_t now, Notes* notes);

// ---- Code versions -----------------------------------------------------------------------

// "v.r.m.f" packed one byte each, most significant first; missing fields are 0. A field that is
// not a number from 0 to 255 gives 0 (an unknown level).
uint32_t cvtVersionToNumeric(const char* text);
std::string versionText(uint32_t packed);
int compareVORNVersions(uint32_t a, uint32_t b, int alsoCompareValues);
int equivVORNVersions(uint32_t a, uint32_t b);
// Whether some node runs a code level other than the active one (texts; empty = not recorded).
int evalMixedVersions(const char* activeVersion, const std::vector<std::string>& nodeVersions);
// Epoch 1 switch-adapter attributes (2.3.1.0), epoch 2 (2.4.5.0); `packed` 0: `fallback`
// gives the level to judge (the domain's committed level, else the installed one).
int areNewNetworkInterfaceAttributesAvailable(int epoch, uint32_t packed, const std::function<uint32_t()>& fallback);

// ---- Domain file -------------------------------------------------------------------------

constexpr const char* kDomainFile = "/var/vn/cfg/clusters";
constexpr const char* kDomainFileNew = "/var/vn/cfg/clusters.new";
constexpr const char* kDefDomainFile = "/var/vn/cfg/default_cluster";
constexpr size_t kDomainWordMax = 127;  // a longer word makes its line invalid
constexpr size_t kDomainLineMax = 255;  // characters of a line kept
constexpr uint32_t KVQ_RM_MSG_CLUSTERS_FILE_CHANGE = 11;

struct DomainDefInfo {
  std::string domain_id;
  std::string domain_name;
};

class DomainDefInfoList : public std::list<DomainDefInfo> {
 public:
  // Paths as fixed (the run root is put in front); the message to kvqd after a write (0 or an
  // errno; ENOTCONN, no broker connection, counts as success). Tests replace both.
  DomainDefInfoList();
  DomainDefInfoList(std::string file, std::string fileNew, std::function<int(uint32_t)> sendKVQ);

  // The entry count, or -1 (errno kept) when the file does not open or a read fails.
  int read_domain_file(int skipInvalid);
  // 0, or RMOperError naming the failed step (the old file is then left as it was). Entries
  // with an empty word are left out; a word cu_get_cluster_info_1 would not take is refused
  // (EINVAL) before anything is written.
  int write_domain_file();
  iterator find_domain_by_name(const char* name);
  iterator find_domain_by_id(const char* id);
  int validate_domain_list();
  int check_foreign_domain();
  static int is_dash_in_string(const char* text);
  static void dump_domain_list(const DomainDefInfoList& l, const char* title);

  // Tests only: a write step ("open", "write", "fflush", "fsync", "fclose", "rename") that fails.
  std::string failStep;
  Notes notes;  // the debug texts of the last operation

 private:
  void note(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  std::string file_, fileNew_;
  std::function<int(uint32_t)> send_;
};
// A word that the cluster information reads as it stands: 1 to 63 bytes, no blank, "/" or
// control character, not "." or "..".
bool domainWordReadable(std::string_view w);
// Serialises every read and write of the domain file in the process.
std::mutex& domainFileMutex();

// ---- Shared helpers ----------------------------------------------------------------------

void getCurrentTime(struct timespec* ts);
int chkdbglevel(int level);
int debugf(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Which debug texts a test wants to see (null: none kept).
extern Notes* debugSink;

// The network-interface record of the interface class, as the frame reads it.
struct NetIfInfo {
  NetIfInfo* pNext = nullptr;
  std::string pName;
  uint32_t flags = 0;  // 2: delete the interface resource
  vn_resource_handle_t rh{};
  uint64_t nodeId = 0;
  uint32_t variety = 1;
  std::string pIpAddr;
  std::string pSubnetMask;
  std::string pSubnetId;
  std::string pDstAddr;  // variety 2 only
  std::string pDeviceName;
  std::string pCommGroup;
  uint32_t heartbeatActive = 0;
  uint8_t if_UpRun = 0;  // the harvested interface was up and running (never stored)
  uint32_t adapterType = 0;
  int32_t adapterLID = 0;  // -1: not reported
  uint32_t adapterNetworkID = 0;
  uint64_t adapterNetworkID64 = 0;
  uint32_t adapterPortID = 0;
  std::string pHardwareAddress;  // all varieties but 2
  std::string pDevicePathName;
};
// One usable interface of this node as the local harvest sees it.
struct NetIfList {
  NetIfList* pNext = nullptr;
  std::string pName;
  int family = 0;
  std::string ipaddr;  // numeric text, at most 45 characters
  std::string netmask;
  std::string dstaddr;
  std::string pDeviceName;
  uint32_t flags = 0;
  uint32_t adapterType = 0;
  int32_t adapterLID = 0;
  uint32_t adapterNetworkID = 0;
  uint64_t adapterNetworkID64 = 0;
  uint32_t adapterPortID = 0;
  std::string pHardwareAddress;
  std::string pDevicePathName;
  uint32_t variety = 1;
};
constexpr uint32_t HB_PREFERRED = 0x80000000u, HB_UNUSABLE = 0x40000000u, HB_LAST = 0x20000000u,
                   HB_EXCLUDED = 0x10000000u;
// The node's heartbeat addresses in order (at most `max`); interfaces of the node leave the
// list for the front of *freeList when one is given.
int bldIpAddrList(NetIfInfo** list, NetIfInfo** freeList, uint64_t nodeId, std::vector<std::string>& out,
                  int max);
int mapIpAddrType(const NetIfInfo& ni);
int pri_net_interface(const char* name);
int cmpNetIfInfoForHB(const NetIfInfo& a, const NetIfInfo& b);

// The subsystem-controller calls, one at a time in the process.
int do_sxmstat(const char* host, const char* subsys, pid_t pid, short* len, void* buf, int* cont);
int do_sxmstop(const char* host, const char* subsys, pid_t pid, int type, short* len, void* reply, int from);
int do_sxmstrt(const char* host, const char* subsys, const char* env, const char* args, int restart, int from);
int do_sxmsrqt_r(const char* host, const char* name, pid_t pid, short reqlen, const void* req, short* replen,
                 void* reply, int startflag, int* cont, void* handle);

void InitRecursiveMutex(pthread_mutex_t* m);
// The empty value of a type: the shared empty texts, binaries, arrays and structured data, the
// invalid handle; 0 in all 8 bytes for the rest.
void initialize_empty_vn_value(vn_data_type_t type, vn_value_t* out);
void setThreadPrio(pthread_t t, int prio);
void SetPrioAllThreads(int prio);

// The response-time arguments of request 556 ("-g %d -e %d -h %d"): milliseconds of a
// limit already capped at kMaxResponsivenessSec.
std::string blockageProtectionArgs(int respTimeSec, int haltMethod, int deadManSwitch);

}  // namespace domainrm

#endif
