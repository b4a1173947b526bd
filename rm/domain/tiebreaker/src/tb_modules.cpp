// Loadable tie-breaker modules: shared objects named "tblm_*" that hand their own table over
// through their entry point. A module stays loaded for the life of the process: its table and
// type name are used from the registry long after loading.
#include <dirent.h>
#include <dlfcn.h>

#include <cstring>
#include <string>

#include "vn/domainrm_core.h"
#include "vn/root.h"
#include "vn/tb.h"

using domainrm::debugf;

int loadTieBreakerModule(tb_register_func registerFunc, const char* dirName, const char* fileName) {
  if (!fileName) return -1;
  std::string dir = dirName ? dirName : "";
  std::string path = dir.empty() ? std::string(fileName) : dir + "/" + fileName;
  if (path.size() >= 4096) return -1;
  void* so = dlopen(path.c_str(), RTLD_LAZY);
  if (!so) return -1;
  auto entry = reinterpret_cast<tb_init_module_func>(dlsym(so, "tbInitModule"));
  if (!entry) {
    // A module may export a function named like its file without the extension; the dot is
    // looked for in the file name only, never in a directory of the path.
    size_t slash = path.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    if (dot != std::string::npos && dot >= base) path.resize(dot);
    entry = reinterpret_cast<tb_init_module_func>(dlsym(so, path.c_str() + base));
    if (!entry) {
      dlclose(so);
      return 0;
    }
  }
  const char* name = nullptr;
  const tb_func_table* table = nullptr;
  if (entry(&name, &table, tbdl_setError, path.c_str()) != 0) {
    dlclose(so);
    return 0;
  }
  if (!name || !table) {
    debugf(0, "tie-breaker module %s gave no type name or table; not registered\n", path.c_str());
    dlclose(so);
    return 0;
  }
  // Slots past a shorter table's end would be read from whatever follows it in the module.
  if (table->recordLen < sizeof(tb_func_table)) {
    debugf(0, "tie-breaker module %s: table of %u bytes, %zu expected; not registered\n", path.c_str(),
           table->recordLen, sizeof(tb_func_table));
    dlclose(so);
    return 0;
  }
  registerFunc(name, table, path.c_str());
  return 0;
}

int loadTieBreakerModulesInDirectory(tb_register_func registerFunc, const char* dirName) {
  DIR* d = opendir(dirName ? dirName : "");
  if (!d) return -1;
  int count = 0;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, "tblm_", 5) != 0) continue;
    loadTieBreakerModule(registerFunc, dirName, e->d_name);
    ++count;
  }
  closedir(d);
  return count;
}

int loadAllTieBreakerModules(tb_register_func registerFunc) {
  return loadTieBreakerModulesInDirectory(registerFunc, vn::root_path(kTbModulesDir).c_str());
}
