// State shared by the daemon-support library's sources.
#ifndef VN_DAE_INTERNAL_H
#define VN_DAE_INTERNAL_H

#include <cstdint>

#include "vn/dae.h"

// Per-mode flag bits.
enum : uint8_t {
  DAE_F_PSALLOC = 0x01,
  DAE_F_LOWPS = 0x02,
  DAE_F_LOWPS_ARG = 0x04,
  DAE_F_NOZOMBIES = 0x08,
  DAE_F_CHLD_RESTART = 0x10,
  DAE_F_EXCLUSIVE = 0x20,
  DAE_F_KEEPOPEN = 0x40,
};

struct dae_mode_rec {
  int32_t psalloc[3];
  void (*lowps_handler)(int);
  void (*chld_handler)(int);
  const char* excl_path;
  uint8_t excl_project;
  uint8_t flags;
};

struct dae_prof {
  int32_t modes;
  // Controller interface.
  int kind;
  int normal_sig, forced_sig;
  dae_sig_handler_t normal_sig_handler, forced_sig_handler, term_handler;
  int restart;
  void (*stop_normal)(void);
  void (*stop_forced)(void);
  void (*trace_on)(int);
  void (*trace_off)(void);
  void (*refresh)(void);
  void (*long_status)(void);
  int (*other)(int, int, int, char*, int);
  int32_t msq_key, msq_type;
  int want_fd;
  int* fd_var;
  int block;
  dae_mode_rec mode[3];
};

extern dae_prof dae_prof__INTERNAL__;
extern int32_t dae_pid__INTERNAL__;

// True while setters may still change the profile.
inline bool dae_profile_open() { return dae_pid__INTERNAL__ == 0; }

// Calls the setter body for each mode whose bit is set in `modes`.
template <typename F>
void dae_for_modes(int modes, F f) {
  for (int m = 0; m < 3; ++m)
    if (modes & (1 << m)) f(dae_prof__INTERNAL__.mode[m]);
}

#define DAE_ERROR(id) dae_detail_error__INTERNAL__((id), __FILE__, kRevision, __LINE__)
#define DAE_ERRNO(call, e) dae_detail_errno__INTERNAL__((call), (e), __FILE__, kRevision, __LINE__)

// Controller interface (dae_SXM) and its output streams (dae_SXMout).
int dae_SXM_init__INTERNAL__(void);
int dae_SXMout_init__INTERNAL__(int with_status);
void dae_output_open__INTERNAL__(void* handle, int with_status);
const char* dae_output_close__INTERNAL__(void);
void dae_SXMout_reset__INTERNAL__(void);  // tests: back to the state before set-up

// Paging space (dae_psalloc): 0 or the dae_init result.
int dae_set_psalloc__INTERNAL__(const dae_mode_rec& m);

// The parsers of dae_getprocs over the texts of /proc/<pid>/stat (every field but the user
// id) and /proc/<pid>/status (the real user id): 1, or -1 with the failing call recorded.
int dae_parse_stat__INTERNAL__(const char* text, dae_proc_t* rec);
int dae_parse_status__INTERNAL__(const char* text, int32_t* uid);

#endif
