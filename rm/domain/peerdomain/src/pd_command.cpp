#include "vn/pd_command.h"

namespace domainrm {

lclCommand::lclCommand(uint32_t size) : CCommand(size) {}
void lclCommand::outputCapture(const char*, int, const char*, int) {}
int exec_command(const char*, ...) { return -1; }
int run_command(int, uint32_t, const char*, ...) { return -1; }
int mkdir_replace(const char*, mode_t, int) { return -1; }

}  // namespace domainrm
