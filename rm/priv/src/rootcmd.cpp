// The resource actions: RunRootCommand and ReCalCheckSum. A command and its filter run as
// argument vectors without a shell, from the descriptors of the files that were checked.
#include <sys/time.h>

#include <cstdlib>
#include <cstring>

#include "clparams.h"
#include "cmdexec.h"
#include "privrm.h"
#include "vn/rmf_errors.h"
#include "vn/rmf_values.h"

using namespace vorn_rmf;
using namespace vorn_rmf3v;

namespace privrm {

namespace {

// The error id that goes with 2667-008.
constexpr uint32_t kInvalidArgsErrorId = 6;
constexpr size_t kRecordStderr = 64 << 10;

void answer_error(RMActionResponse* rsp, uint32_t action, cu_error_t* e) {
  rsp->sendError(action, e);
  cu_rel_error_1(e);
  rsp->complete();
}

// The result, or the common error 0x18001 ("malloc") when it could not be built.
void answer_result(RMActionResponse* rsp, uint32_t action, vn_structured_data_t* out, const char* fn) {
  if (!out) {
    cu_error_t* e = nullptr;
    RMPkgCommonError(RM_EINTERNAL, fn, &e, "malloc", 0);
    return answer_error(rsp, action, e);
  }
  rsp->actionResponse(action, out);
  free(out);
  rsp->complete();
}

std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> v;
  for (std::string& w : words) v.push_back(w.data());
  v.push_back(nullptr);
  return v;
}

}  // namespace

int LPCommandsRcp::containsInvalidChars(const char* text) {
  size_t pos = 0;
  if (!text || !hasRefusedChar(text, &pos)) return 0;
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c >= 0x20 && c < 0x7f) privrminfo_trace("Invalid char in input args %c", c);
  else privrminfo_trace("Invalid char in input args 0x%02x", c);
  return 1;
}

void LPCommandsRcp::invokeAction(RMActionResponse* rsp, uint32_t actionId, const vn_structured_data_t* in) {
  privrminfo_trace("LPCommandsRcp::invokeAction %u", actionId);
  if (actionId == kRunRootCommand) return runRootCommand(rsp, in);
  if (actionId == kReCalCheckSum) return reCalCheckSum(rsp);
  cu_error_t* e = nullptr;
  RMPkgCommonError(RM_EBADACTION, "LPCommandsRcp::invokeAction", &e, int(actionId), kClassName);
  answer_error(rsp, actionId, e);
}

void LPCommandsRcp::runRootCommand(RMActionResponse* rsp, const vn_structured_data_t* in) {
  const uint32_t act = kRunRootCommand;
  if (!in || in->element_count != 1 || in->elements[0].data_type != VN_CHAR_PTR)
    return answer_error(rsp, act, pkg_error(1, 5, "RunRootCommand", nullptr));
  const char* params = in->elements[0].value.ptr_char ? in->elements[0].value.ptr_char : "";
  if (containsInvalidChars(params))
    return answer_error(rsp, act, pkg_error(kInvalidArgsErrorId, 8, "RunRootCommand", nullptr));
  // A run that cannot be recorded is not made.
  LPAuditLog* audit = cls_->audit();
  if (!audit) return answer_error(rsp, act, pkg_error(RM_EINTERNAL, 2, "RunRootCommand", nullptr, kClassName));

  Fields f = fields();
  bool filter = f.hasFilterScript && !isBlank(f.filterScript.c_str());
  FileFd cmdFd, filterFd;
  if (f.controlFlags == 2 || f.controlFlags == 3) {
    int v = validateCheckSum(&cmdFd, &filterFd);
    if (v < 0) return answer_error(rsp, act, pkg_error(4, 3, "RunRootCommand", nullptr));
    if (v > 0) return answer_error(rsp, act, pkg_error(5, 4, "RunRootCommand", nullptr));
  }
  if (cmdFd.get() < 0) cmdFd = FileFd(openRegularFile(f.commandPath.c_str()));
  if (filter && filterFd.get() < 0) filterFd = FileFd(openRegularFile(f.filterScript.c_str()));

  CmdExec exec;
  if (filter) {
    std::vector<std::string> words = {f.filterScript, f.hasFilterArg ? f.filterArg : std::string(), params};
    std::vector<char*> argv = argv_of(words);
    int st = filterFd.get() < 0 ? CmdExec::kRunFailed : exec.Execute(argv.data(), 0, nullptr, nullptr, filterFd.get());
    if (st != 0) return answer_error(rsp, act, pkg_error(10, 16, "RunRootCommand", nullptr, st));
  }

  std::vector<std::string> words = {f.commandPath};
  for (std::string& a : splitArgs(params)) words.push_back(std::move(a));
  std::vector<char*> argv = argv_of(words);
  std::string line = commandLine(f.commandPath.c_str(), params);

  const void* sec = nullptr;
  uint32_t secLen = 0;
  if (rsp->getClientSecurityInfo(&sec, &secLen) != 0 || !sec)
    privrminfo_trace("invokeAction: no security information of the caller");
  // The caller's identity is not decoded from that buffer here: the record carries it empty.
  std::string mech, user, mapped;

  char *out = nullptr, *err = nullptr;
  int status = cmdFd.get() < 0 ? CmdExec::kRunFailed : exec.Execute(argv.data(), 3, &out, &err, cmdFd.get());
  struct Free {
    char*& o;
    char*& e;
    ~Free() {
      free(o);
      free(e);
    }
  } freeCopies{out, err};

  timeval tv{};
  gettimeofday(&tv, nullptr);
  long long when = (long long)tv.tv_sec * 1000000 + tv.tv_usec;
  size_t slash = f.commandPath.rfind('/');
  std::string name = slash == std::string::npos ? f.commandPath : f.commandPath.substr(slash + 1);
  std::string node = cls_->nodeName();
  // The record keeps the first 64 KiB of standard error: a run is recorded even when its
  // errors would not fit the audit log.
  std::string errText = err ? err : "";
  if (errText.size() > kRecordStderr) errText.resize(kRecordStderr);
  vn_structured_data_t* record =
      RMMakeSdImm(12, VN_INT64, when, VN_UINT32, 0, VN_UINT32, 2, VN_UINT32, 1, VN_CHAR_PTR, line.c_str(),
                  VN_CHAR_PTR, name.c_str(), VN_CHAR_PTR, mech.c_str(), VN_CHAR_PTR, user.c_str(), VN_CHAR_PTR,
                  mapped.c_str(), VN_INT32, status, VN_CHAR_PTR, errText.c_str(), VN_CHAR_PTR, node.c_str());
  if (record) {
    audit->addAuditRecord(record);
    free(record);
  } else {
    privrminfo_trace("RunRootCommand: no memory for the history record");
  }

  answer_result(rsp, act, RMMakeSdImm(3, VN_CHAR_PTR, out ? out : "", VN_CHAR_PTR, err ? err : "", VN_UINT32, status),
                "RunRootCommand");
}

void LPCommandsRcp::reCalCheckSum(RMActionResponse* rsp) {
  const uint32_t act = kReCalCheckSum;
  Fields f = fields();
  uint32_t crc = 0;
  int rc = calcSecCRC32(f.commandPath.c_str(), f.hasFilterScript ? f.filterScript.c_str() : nullptr, &crc,
                        LPCommandsRccp::checksumOptions());
  try {
    RMVerUpd* vu = cls_->getVerUpd();
    rm_attribute_value a{kCheckSum, VN_UINT32, {}};
    a.rm_value.val_uint32 = crc;
    RMVerUpdWrLock w(vu);
    vu->chgResource(vu->getObjectId(255, kClassName), getResourceHandle(), &a, 1, nullptr);
    vu->doUpdates(0);
  } catch (const std::exception& e) {
    cu_error_t* err = RMMapExceptionToError(e);
    privrmerr_trace("doUpdates", err);
    return answer_error(rsp, act, err);
  }
  vn_structured_data_t* answer = RMMakeSdImm(2, VN_UINT32, rc, VN_CHAR_PTR, "");
  bool ok = answer != nullptr;
  answer_result(rsp, act, answer, "ReCalCheckSum");
  if (!ok) return;
  int32_t pers = kCheckSum, dyn = 0;
  reportPersAttributeValues(&pers, 1, nullptr);
  reportDynAttributeValues(&dyn, 1, nullptr);
}

}  // namespace privrm
