#include "cmdexec.h"

#include <cstdlib>
#include <cstring>

namespace privrm {

CmdExec::~CmdExec() {
  release(out_);
  release(err_);
}

void CmdExec::release(Buf& b) {
  free(b.p);
  b = Buf{};
}

// From nothing to 256 bytes (twice the piece when that is more), then doubling, or the
// capacity plus twice the piece when doubling is still short.
void CmdExec::append(Buf& b, const char* piece, size_t n) {
  if (b.len + n + 1 > b.cap) {
    size_t cap;
    if (b.cap == 0)
      cap = n + 1 > 256 ? 2 * n : 256;
    else
      cap = 2 * b.cap >= b.len + n + 1 ? 2 * b.cap : b.cap + 2 * n;
    if (cap < b.len + n + 1) cap = b.len + n + 1;
    char* p = static_cast<char*>(malloc(cap));
    if (!p) throw vorn_base::CNoMemory();
    if (b.len) memcpy(p, b.p, b.len);
    free(b.p);
    b.p = p;
    b.cap = cap;
  }
  memcpy(b.p + b.len, piece, n);
  b.len += n;
  b.p[b.len] = '\0';
}

void CmdExec::outputCapture(const char* out, int outLen, const char* err, int errLen) {
  if (outLen > 0) append(out_, out, size_t(outLen));
  if (errLen > 0) append(err_, err, size_t(errLen));
}

int CmdExec::Execute(char* const* argv, uint32_t flags, char** outCopy, char** errCopy,
                     int execFd) {
  release(out_);
  release(err_);
  char path[64];
  strcpy(path, kPath);
  char* env[] = {path, nullptr};
  Run r;
  r.argv = argv;
  r.env = env;
  r.user = "root";
  r.execFd = execFd;
  r.flags = flags | kArgVector;
  int status;
  try {
    status = runCommand(r);
  } catch (std::exception&) {
    release(out_);
    release(err_);
    return kRunFailed;
  }
  // Output is data: a zero byte in it ends the text, as it would for any text answer.
  if (outCopy) *outCopy = out_.p ? strdup(out_.p) : nullptr;
  if (errCopy) *errCopy = err_.p ? strdup(err_.p) : nullptr;
  release(out_);
  release(err_);
  return status;
}

}  // namespace privrm
