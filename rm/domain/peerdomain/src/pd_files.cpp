#include "vn/pd_files.h"

#include "vn/rmf_errors.h"

namespace domainrm::pdfiles {

void (*changeDomainFileSeam)(const char* step) = nullptr;

namespace {
[[noreturn]] void later(const char* f) { throw vorn_rmf::RMOperError(f, __LINE__, __FILE__, "not built", ENOSYS); }
}  // namespace

void changeDomainFile(const char*, const char*) { later("changeDomainFile"); }
void readDomainFile(const char*, char**) { later("readDomainFile"); }
bool listWordReadable(std::string_view) { return false; }
bool isDomainIdentifier(std::string_view) { return false; }
bool isRemovableDomainName(std::string_view) { return false; }
void findIWDomainId(DomainDefInfoList&, char (&)[64]) { later("findIWDomainId"); }
int checkForForeignDomainDefn(DomainDefInfoList&) { later("checkForForeignDomainDefn"); }
void addDomainDefn(DomainDefInfoList&, const char*, const char*) { later("addDomainDefn"); }
void resyncDomainDefn(DomainDefInfoList&, const char*, vorn_rmf::RMBaseTable*) {}
void cleanupDomainDefn(DomainDefInfoList&, const char*, const char*, const std::function<bool(const std::string&)>&) {
  later("cleanupDomainDefn");
}

}  // namespace domainrm::pdfiles
