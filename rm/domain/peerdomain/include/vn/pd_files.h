// The peer domain class's files under "/var/vn/cfg": the two one-line domain files (current and
// default), the domain list kept in step with the domain resources, and the two auto-start
// markers. Plain functions: the class control point calls them with its list (the one that
// tells the broker of each rewrite) and its "IW" identifier. Paths are the fixed ones; the run
// root is put in front here. Failures are RMOperError naming the failing call.
#ifndef VN_PD_FILES_H
#define VN_PD_FILES_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "vn/domainrm_core.h"

namespace vorn_rmf {
class RMBaseTable;
}

namespace domainrm {

constexpr const char* kCurDomainFile = "/var/vn/cfg/current_cluster";
constexpr const char* kAutoStartFile = "/var/vn/cfg/DomainRM.autostart";
constexpr const char* kOnlineAutoStartFile = "/var/vn/cfg/DomainRM-online.autostart";

namespace pdfiles {

// ---- One-line files --------------------------------------------------------------------

// The file becomes "<id>\n" ("IW\n" for a null or empty id) through one atomic replace, so
// cu_get_cluster_info_1 and a crash see the old identifier or the new one whole. An id that
// cu_get_cluster_info_1 would not read (over 63 bytes, blanks, "/", ...) is refused before
// anything changes ("write", EINVAL). Other failures: "open", "write" with the errno.
void changeDomainFile(const char* path, const char* domainId);

// *out (malloc'ed, the caller frees) gets the first word of the file's first 255 bytes, or ""
// when it holds none. Failures: "open", "read", "strdup"; a word cu_get_cluster_info_1 would
// not read as an identifier is "readDomainFile" with EINVAL.
void readDomainFile(const char* path, char** out);

// ---- The domain list ---------------------------------------------------------------------

// A word the domain list may hold as cu_get_cluster_info_1 reads it: 1 to 63 bytes, no blank,
// control character, "/" or byte above 0x7e, not "." or "..".
bool listWordReadable(std::string_view w);
// An identifier exactly as cu_rsrc_id_to_string_1 writes one (22 base-62 digits).
bool isDomainIdentifier(std::string_view id);
// A name the domain creation accepts, and none of the run root's own folders under /var/vn.
bool isRemovableDomainName(std::string_view name);

// IWDomainId gets the identifier of the list's entry named "IW". Failures: the list cannot be
// read: "findIWDomainId read_domain_file(domains)"; no entry: "findIWDomainId - there is no IW
// entry in /var/vn/cfg/clusters"; an identifier cu_get_cluster_info_1 would not read (longer
// than 63 bytes, ...): "findIWDomainId", EINVAL, nothing copied.
// The file is read as cu_get_cluster_info_1 reads it (the first line named "IW" counts), not
// through the list's reader, whose longer words would hide that line; the list form is the
// same call.
void findIWDomainId(char (&IWDomainId)[64]);
void findIWDomainId(DomainDefInfoList& list, char (&IWDomainId)[64]);

// 1 when the list holds a foreign entry, else 0; "checkForForeignDomainDefn(domains)" when the
// list cannot be read.
int checkForForeignDomainDefn(DomainDefInfoList& list);

// Appends (id, name) and writes the list. Failures: "read_domain_file(domains)"; a name or an id
// already listed: "addDomainDefn domain_name(<name>) already exists in domain def file" (or
// domain_id) with code -1, the file unchanged; the list's own write errors.
void addDomainDefn(DomainDefInfoList& list, const char* domainName, const char* domainId);

// A broken list (validate_domain_list) without a foreign entry is rebuilt from (IWDomainId, "IW")
// and the rows ("ResourceHandle" as cu_rsrc_id_to_string_1 writes it, "Name") of the class's
// resource table. Nothing to do without a table. Never throws: failures are traced.
void resyncDomainDefn(DomainDefInfoList& list, const char* IWDomainId, vorn_rmf::RMBaseTable* table);

// Drops stale entries: the one of `domainId` (when given; the one-line files naming it go back
// to IWDomainId) and every other one whose name has no domain resource (hasResource), "IW"
// kept. A dropped entry's file space ("/var/vn/<id>" removed recursively, "/var/vn/<name>")
// goes only when the id is a domain identifier, the name is removable and no kept entry still
// holds that id or name; else it is traced and left. Failures: "read_domain_file(domains)",
// the one-line files' and the list's own.
void cleanupDomainDefn(DomainDefInfoList& list, const char* domainId, const char* IWDomainId,
                       const std::function<bool(const std::string& name)>& hasResource);

// Has no effect (the broker rebuilds its class database itself).
inline void rebuildKVQcdb(const char*) {}

// ---- Auto-start markers --------------------------------------------------------------------

// An existing marker stays as it is; a missing one is created exclusively with its 72 (73)
// bytes. Failures: "open" (the folder missing, ...) or "write" with the errno, under the
// function names "PeerDomainRccp::enableAutoStart" / "PeerDomainRccp::enableOnlineAutoStart".
void enableAutoStart();
void enableOnlineAutoStart();
// Remove the marker; a failure (a missing file too) is ignored.
void disableAutoStart();
void disableOnlineAutoStart();

// ---- Test seams -----------------------------------------------------------------------------

// Called inside changeDomainFile with "replace" just before the file is replaced and with
// "replaced" after; tests end the process there (kill -9). Null in the daemon.
extern void (*changeDomainFileSeam)(const char* step);

}  // namespace pdfiles
}  // namespace domainrm

#endif
