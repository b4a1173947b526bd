// The EXEC tie breaker: each operation runs the administrator's program and takes its exit code
// as the answer; what it writes to standard error becomes the error text.
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vn/domainrm_core.h"
#include "vn/tb_exec.h"
#include "vn/vorn_base.h"

extern char** environ;

using domainrm::debugf;

namespace tbexec {

const char* const operationName[8] = {"initialize", "terminate ", "change    ", "reserve   ",
                                      "release   ", "heartbeat ", "break     ", "validate  "};

namespace {

Limits currentLimits;

// The program's standard error, its first kErrTextMax bytes kept.
class ExecRun : public vorn_base::CCommand {
 public:
  ExecRun() : CCommand(4096) {}
  void outputCapture(const char*, int, const char* err, int errLen) override {
    if (errLen > 0 && text.size() < size_t(kErrTextMax))
      text.append(err, std::min(size_t(errLen), size_t(kErrTextMax) - text.size()));
  }
  std::string text;
};

int bad_info(const char* deviceInfo, const char* nodeInfo) {
  return tb_set_error(-1, TB_MSG_BAD_DEVICE_INFO, deviceInfo ? deviceInfo : "", nodeInfo ? nodeInfo : "");
}

std::string path_of(const execProg_track* t) {
  if (!*t->cmdStart) return "";
  return std::string(t->cmdStart, size_t(t->cmdLine + kPathEnd + 1 - t->cmdStart));
}

std::string items_of(const execProg_track* t) {
  return std::string(t->cmdLine + kItemsStart, size_t(t->argEnd - (t->cmdLine + kItemsStart)));
}

// Builds the line of the joined texts into a zeroed track; -2 when memory ran out.
int parse_joined(execProg_track* t, const char* deviceInfo, const char* nodeInfo) {
  try {
    return execProg_parseDeviceInfo(t, tb_join_device_info(deviceInfo, nodeInfo).c_str());
  } catch (const std::bad_alloc&) {
    return -2;
  }
}

}  // namespace

Limits limits() { return currentLimits; }
void setLimits(const Limits& l) { currentLimits = l; }

int execProg_parseDeviceInfo(execProg_track* t, const char* deviceInfo) {
  char* L = t->cmdLine;
  t->argStart = L + kArgStart;
  L[kPathEnd + 1] = ' ';
  L[kPathEnd] = '\0';
  std::memset(L + kArgStart, ' ', OPERATION_NAME_LEN);
  int pathStart = kPathEnd;
  int w = kItemsStart;
  bool tooLong = false;
  tb_for_each_item(deviceInfo, kWordLen, [&](const char* key, const char* value) {
    if (!strcasecmp(key, "PATHNAME")) {
      size_t n = std::min(std::strlen(value), size_t(kPathEnd));
      if (n == 0) {
        pathStart = kPathEnd;
        L[kPathEnd] = '\0';
        return;
      }
      pathStart = kPathEnd + 1 - int(n);
      std::memcpy(L + pathStart, value, n);
      return;
    }
    // A line cut short would hand the program other arguments than the ones given.
    size_t need = std::strlen(key) + std::strlen(value) + 4;  // " K \"V\""
    if (tooLong || size_t(w) + need > size_t(kCmdLineLen - 1)) {
      tooLong = true;
      return;
    }
    w += std::snprintf(L + w, size_t(kCmdLineLen - w), " %s \"%s\"", key, value);
  });
  L[w] = '\0';
  t->argEnd = L + w;
  t->cmdStart = L + pathStart;
  if (tooLong || execProg_argv(t).size() + (*t->cmdStart ? 0 : 1) > size_t(kMaxWords)) return PARSE_TOO_LONG;
  return *t->cmdStart ? PARSE_PATH : PARSE_NO_PATH;
}

std::vector<std::string> execProg_argv(const execProg_track* t) {
  std::vector<std::string> words;
  const char* p = t->cmdStart;
  const char* end = t->argEnd;
  while (p < end) {
    while (p < end && (std::isspace(static_cast<unsigned char>(*p)) || !*p)) ++p;
    const char* s = p;
    while (p < end && *p && !std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (p > s) words.emplace_back(s, size_t(p - s));
  }
  return words;
}

RunResult invokeOperation(OPERATION_INDEX op, execProg_track* t) {
  std::memcpy(t->argStart, operationName[op], OPERATION_NAME_LEN);
  const char* line = t->cmdStart;
  RunResult res{-1, false};
  std::string text;
  try {
    // Everything the child needs is made here, before it starts.
    std::vector<std::string> words = execProg_argv(t);
    std::vector<char*> argv;
    for (std::string& s : words) argv.push_back(s.data());
    argv.push_back(nullptr);
    ExecRun run;
    run.setSoftTimeLimit(currentLimits.budgetMs);
    run.setTimeLimit(currentLimits.budgetMs + currentLimits.graceMs);
    run.setOutputLimit(size_t(kErrTextMax));
    vorn_base::CCommand::Run r;
    r.argv = argv.data();
    r.env = environ;
    r.flags = vorn_base::CCommand::kStderr;
    try {
      run.runCommand(r);
      int st = run.getExitStatus();
      if (WIFEXITED(st)) {
        res.result = WEXITSTATUS(st);
      } else {
        res.result = st;
        res.signalled = true;
      }
      text = run.text;
    } catch (const vorn_base::CException& e) {
      if (!std::strcmp(e.what(), "execve")) {
        // What a child that cannot exec its program reports.
        res.result = 255;
        text = words.empty() ? "" : words[0];
        text += ": ";
        text += std::strerror(e.getErrorCode());
        text += "\n";
      } else {
        res.result = -1;
        text = std::string(e.what()) + ": " + std::strerror(e.getErrorCode()) + "\n";
      }
    }
  } catch (const std::bad_alloc&) {
    tb_set_error(-2, TB_MSG_NO_MEMORY);
    return RunResult{-1, false};
  }
  if (!text.empty()) {
    debugf(5, "* EXEC %s\n* reported %s", line, text.c_str());
    tb_set_error(-1, TB_MSG_SUBSYSTEM_ERROR, line, text.c_str());
  } else if (res.result != 0) {
    char b[64];
    std::snprintf(b, sizeof b, "exit() = %d\n", res.result);
    tb_set_error(-1, TB_MSG_SUBSYSTEM_ERROR, line, b);
  }
  return res;
}

}  // namespace tbexec

using namespace tbexec;

int execProg_init(void** ppHandle, const char* deviceInfo, const char* /*reprobeData*/, const char* nodeInfo) {
  if ((!deviceInfo && !nodeInfo) || !ppHandle) return tb_set_error(-1, TB_MSG_BAD_DEVICE_INFO, "", "");
  auto* t = static_cast<execProg_track*>(calloc(1, sizeof(execProg_track)));
  if (!t) return tb_set_error(-2, TB_MSG_NO_MEMORY);
  int p = parse_joined(t, deviceInfo, nodeInfo);
  if (p == -2) {
    free(t);
    return tb_set_error(-2, TB_MSG_NO_MEMORY);
  }
  if (p != PARSE_PATH) {
    free(t);
    return bad_info(deviceInfo, nodeInfo);
  }
  RunResult r = invokeOperation(OP_INITIALIZE, t);
  if (r.result != 0) {
    debugf(5, " * execProg_init: EXEC path %s failed\n", t->cmdStart);
    free(t);
    return r.result;
  }
  *ppHandle = t;
  return 0;
}

int execProg_term(void* handle) {
  auto* t = static_cast<execProg_track*>(handle);
  if (!t) return 0;
  int rc = invokeOperation(OP_TERMINATE, t).result;
  free(t);
  return rc;
}

int execProg_reserve(void* handle) {
  auto* t = static_cast<execProg_track*>(handle);
  if (!t) return 1;
  if (!*t->cmdStart) {
    debugf(5, "* execProg_reserve: No EXEC pathname was set\n");
    t->be_reserved = 0;
    return 1;
  }
  RunResult r = invokeOperation(OP_RESERVE, t);
  // A signal is no answer of the program's: denied, whatever number its status makes.
  if (!r.signalled && r.result == 0) {
    debugf(5, "execProg_reserve is granted\n");
    t->be_reserved = 1;
    return 0;
  }
  t->be_reserved = 0;
  if (!r.signalled && r.result == 2) {
    debugf(5, "* execProg_reserve undetermined. exit=%d\n", r.result);
    return 2;
  }
  debugf(5, "* execProg_reserve denied because exec() failed. exit=%d\n", r.result);
  return 1;
}

int execProg_release(void* handle) {
  auto* t = static_cast<execProg_track*>(handle);
  if (!t) return 0;
  t->be_reserved = 0;
  return invokeOperation(OP_RELEASE, t).result;
}

int execProg_reserve_hb(void* handle) {
  auto* t = static_cast<execProg_track*>(handle);
  if (!t) return -1;
  if (!*t->cmdStart) {
    t->be_reserved = 0;
    return -1;
  }
  RunResult r = invokeOperation(OP_HEARTBEAT, t);
  if (!r.signalled && r.result == 0) {
    debugf(5, "execProg_reserve_hb is granted\n");
    t->be_reserved = 1;
    return 0;
  }
  debugf(5, "* execProg_reserve_hb denied because exec() failed. exit=%d\n", r.result);
  t->be_reserved = 0;
  return -1;
}

int execProg_break(void* handle) {
  auto* t = static_cast<execProg_track*>(handle);
  if (!t) return -1;
  RunResult r = invokeOperation(OP_BREAK, t);
  if (!r.signalled && r.result == 0) return 0;
  debugf(5, " * EXEC device %s could not be broken exit=%d\n", t->cmdStart, r.result);
  return -1;
}

int execProg_validate(const char* deviceInfo, const char* /*reprobeData*/, const char* nodeInfo) {
  if (!deviceInfo && !nodeInfo) return tb_set_error(-1, TB_MSG_BAD_DEVICE_INFO, "", "");
  execProg_track t;
  std::memset(&t, 0, sizeof t);
  int p = parse_joined(&t, deviceInfo, nodeInfo);
  if (p == -2) return tb_set_error(-2, TB_MSG_NO_MEMORY);
  if (p != PARSE_PATH) return bad_info(deviceInfo, nodeInfo);
  return invokeOperation(OP_VALIDATE, &t).result;
}

int execProg_chg(void* handle, const char* deviceInfo, const char* /*reprobeData*/, const char* nodeInfo) {
  auto* t = static_cast<execProg_track*>(handle);
  if (!t) return -1;
  if (!deviceInfo && !nodeInfo) return tb_set_error(-1, TB_MSG_BAD_DEVICE_INFO, "", "");
  auto* n = static_cast<execProg_track*>(calloc(1, sizeof(execProg_track)));
  if (!n) return tb_set_error(-2, TB_MSG_NO_MEMORY);
  int rc = 0;
  int p = parse_joined(n, deviceInfo, nodeInfo);
  if (p == -2) {
    rc = tb_set_error(-2, TB_MSG_NO_MEMORY);
  } else if (p == PARSE_TOO_LONG) {
    rc = bad_info(deviceInfo, nodeInfo);
  } else if (path_of(n) == path_of(t) && items_of(n) == items_of(t)) {
    debugf(5, "No change in device names\n");
  } else if (p == PARSE_NO_PATH) {
    rc = bad_info(deviceInfo, nodeInfo);
  } else if (invokeOperation(OP_CHANGE, t).result != 0) {
    debugf(5, "* tb execProg_chg: failed %s\n", t->cmdStart);
    rc = -1;
  } else {
    int reserved = t->be_reserved;
    if (reserved) execProg_release(t);
    std::memcpy(t->cmdLine, n->cmdLine, sizeof t->cmdLine);
    t->cmdStart = t->cmdLine + (n->cmdStart - n->cmdLine);
    t->argStart = t->cmdLine + (n->argStart - n->cmdLine);
    t->argEnd = t->cmdLine + (n->argEnd - n->cmdLine);
    t->be_reserved = reserved;
    if (reserved) execProg_reserve(t);
  }
  free(n);
  return rc;
}

const tb_func_table tb_execProg = {sizeof(tb_func_table), execProg_init,      execProg_term,  execProg_chg,
                                   execProg_reserve,      execProg_release,   execProg_reserve_hb,
                                   execProg_break,        execProg_validate};
