// Tie-breaker back ends: one table of eight plain operations per back end, called on an
// opaque handle by the tie-breaker resource. The daemon's own are Operator, Fail, SCSI and
// EXEC; more come from loadable modules ("tblm_*" in the modules directory).
#ifndef VN_TB_H
#define VN_TB_H

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// The table a back end hands over. Modules fill it by position, so the order is fixed.
// recordLen is the table's size; a module's table shorter than ours is refused at loading.
struct tb_func_table {
  uint32_t recordLen;
  int (*p_tb_init)(void** ppHandle, const char* deviceInfo, const char* reprobeData, const char* nodeInfo);
  int (*p_tb_term)(void* handle);
  int (*p_tb_chg)(void* handle, const char* deviceInfo, const char* reprobeData, const char* nodeInfo);
  int (*p_tb_reserve)(void* handle);
  int (*p_tb_release)(void* handle);
  int (*p_tb_reserve_hb)(void* handle);
  int (*p_tb_break)(void* handle);
  int (*p_tb_validate)(const char* deviceInfo, const char* reprobeData, const char* nodeInfo);
};

extern const tb_func_table tb_operator;
extern const tb_func_table tb_fail;
extern const tb_func_table tb_scsi;
extern const tb_func_table tb_execProg;

// Message numbers of the catalogue the back ends record.
enum {
  TB_MSG_BAD_DEVICE_INFO = 106,
  TB_MSG_NO_MEMORY = 107,
  TB_MSG_DEVICE_NOT_FOUND = 108,
  TB_MSG_SUBSYSTEM_ERROR = 122,
};

// Records message msg_num of "ZRQ.DomainRM.cat" set 1 as the calling thread's error (error id
// errid; the rest are the message's arguments). Returns the recorded error id.
int tb_set_error(int errid, int msg_num, ...);
// The error callback modules receive: message 122 with the module path and its text.
extern "C" int tbdl_setError(const char* tieBreakerPath, const char* text);

int op_reserve(void* handle);
int op_release(void* handle);
int fail_reserve(void* handle);
int fail_release(void* handle);

// Kernel release as major << 16 | minor.
int get_kernel_version();
// Number of paths matching the shell pattern; the first is copied into first_matched_file
// (room for 4096 bytes).
int search_one_file_with_pattern(const char* filepattern, char* first_matched_file);
void set_tbdebug_level(int lvl);

// ---- Device-information tokenizer ------------------------------------------------------------

struct token_info {
  char* buffer;  // private copy of the text (null for a null text)
  char* curptr;  // next character to look at
  char* delims;  // private copy of the delimiters
};

// 0, or -1 when the copies cannot be made.
int init_token(token_info* tokdata, const char* str, const char* seps);
// The next word (at most maxlen - 1 characters kept, the rest of it dropped) and 1, or 0 when
// the text is used up. An empty word between two delimiters gives 1 too.
int get_token(token_info* tokdata, char* word, int maxlen, const char* skips);
void deinit_token(token_info* tokdata);

// DeviceInfo, one blank, NodeInfo (an absent text as empty): NodeInfo's items come later and
// so override DeviceInfo's.
std::string tb_join_device_info(const char* deviceInfo, const char* nodeInfo);
// Calls fn(key, value) for each KEY=VALUE item of the text, in order, with words of at most
// wordLen - 1 characters; empty items and items without an equals sign are skipped. Throws
// std::bad_alloc when the text cannot be copied.
template <class F>
void tb_for_each_item(const char* text, int wordLen, F fn);

// ---- Module loader ---------------------------------------------------------------------------

using tb_register_func = int (*)(const char* typeName, const tb_func_table* table, const char* path);
using tb_set_error_func = int (*)(const char* path, const char* text);
// What a module exports as "tbInitModule" (or under the name of its file).
using tb_init_module_func = int (*)(const char** typeName, const tb_func_table** table, tb_set_error_func setError,
                                    const char* path);

constexpr const char* kTbModulesDir = "/usr/sbin/vorn/lib/modules";

int loadAllTieBreakerModules(tb_register_func registerFunc);
// The number of entries named "tblm_*" (each counted, loaded or not), or -1.
int loadTieBreakerModulesInDirectory(tb_register_func registerFunc, const char* dirName);
// -1 when the file does not load as a shared object, else 0.
int loadTieBreakerModule(tb_register_func registerFunc, const char* dirName, const char* fileName);

// ---- Implementation of the template ------------------------------------------------------------

template <class F>
void tb_for_each_item(const char* text, int wordLen, F fn) {
  std::vector<char> word(size_t(wordLen), '\0');
  token_info tok{};
  if (init_token(&tok, text, ", ") != 0) throw std::bad_alloc();
  while (get_token(&tok, word.data(), wordLen, "  ")) {
    char* eq = std::strchr(word.data(), '=');
    if (!word[0] || !eq) continue;
    *eq = '\0';
    fn(static_cast<const char*>(word.data()), static_cast<const char*>(eq + 1));
  }
  deinit_token(&tok);
}

#endif
