/* First-failure utilities shared by every first-failure tool: return codes, the debug trace
 * file, file tests, sized file creation, dump copies, the detecting-file field, event-type
 * priorities, screen-width cutting and the tools' message catalogue. */
#ifndef VN_FC_UTIL_H
#define VN_FC_UTIL_H

#include <nl_types.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes of every first-failure routine. */
#define FFDC_SUCCESS 0
#define FFDC_FAILURE (-1)
#define FFDC_INV_PARAM1 (-2)
#define FFDC_INV_PARAM2 (-3)
#define FFDC_INV_PARAM3 (-4)
#define FFDC_INV_PARAM4 (-5)
#define FFDC_INV_PARAM5 (-6)
#define FFDC_INV_PARAM6 (-7)
#define FFDC_INV_PARAM7 (-8)
#define FFDC_INV_PARAM8 (-9)
#define FFDC_INV_PARAM9 (-10)
#define FFDC_INV_PARAMCOMBO (-11)
#define FFDC_DIR_ACCESS (-13)
#define FFDC_DIR_MISSING (-14)
#define FFDC_STALE_FILE (-15)
#define FFDC_NOT_WRITABLE (-16)
#define FFDC_NOT_DIR (-17)
#define FFDC_NO_SPACE (-18)
#define FFDC_NO_MEMORY (-19)
#define FFDC_NO_RESOURCE (-20)
#define FFDC_LINK_LOOP (-21)
#define FFDC_NAME_TOO_LONG (-22)
#define FFDC_IS_DIR (-23)
#define FFDC_FILE_MISSING (-24)
#define FFDC_FILE_ACCESS (-25)
#define FFDC_FILE_CORRUPT (-26)
#define FFDC_FILE_EXIST (-27)
#define FFDC_LOCK (-28)
#define FFDC_UNLOCK (-29)
#define FFDC_IO_ERROR (-30)
#define FFDC_INV_ENV (-31)
#define FFDC_INV_STACKNAME (-32)
#define FFDC_INV_RECLEN (-33)
#define FFDC_INV_RECVERSN (-34)
#define FFDC_REC_CORRUPT (-35)
#define FFDC_INV_FID (-36)
#define FFDC_REMOTE_FID (-37)
#define FFDC_UNSUPPORTED (-99)

/* Event types. */
#define FFDC_EMERG 0
#define FFDC_ERROR 1
#define FFDC_STATE 2
#define FFDC_PERF 3
#define FFDC_TRACE 4
#define FFDC_RECOV 5
#define FFDC_DEBUG 6

/* A failure identifier: 42 characters and a NUL. */
#define FC_EID_LEN 42
typedef char fc_eid_t[FC_EID_LEN + 1];

/* Fixed directories (taken through the run root). */
#define FC_STACK_DIR "/var/adm/ffdc/stacks"
#define FC_DUMP_DIR "/var/adm/ffdc/dumps"
#define FC_PATH_MAX 4096

/* Debug trace file. */
#define FC_DEBUG_CTRL_LEN 36
#define FC_DEBUG_ENTRY_MAX 1024
#define FC_DEBUG_TEXT_MAX 255
#define FC_DEBUG_FILE_SIZE 16384
#define FC_DEBUG_FILE_MIN 8192

/* The name of a return code ("FFDC_FILE_MISSING"), "FFDC_UNKNOWN" for others. */
const char *fc_code_name(int code);

int fc_is_debug_file_set(char *trace_filename);
int fc_create_debug_file(const char *debug_file);
int fc_debug(const char *trace_filename, const char *interface_name, const char *debug_info_fmt,
             ...) __attribute__((format(printf, 3, 4)));
int fc_vdebug(const char *trace_filename, const char *interface_name, const char *debug_info_fmt,
              va_list ap) __attribute__((format(printf, 3, 0)));
/* Start-up of every tool: 1 when debugging is on (the file exists or was created). */
int fc_debug_setup(char *trace_filename);

long fclear(int fildes, long offset);
int fc_test_for_file(int debug_active, const char *debug_file, const char *check_file);
int fc_test_for_dir(int debug_active, const char *debug_file, const char *check_dir);
int fc_make_dump_file_copy(int debug_active, const char *debug_file, const char *dump_input_file,
                           char *dump_output_file);
int fc_make_file_info_msg(int debug_active, const char *debug_file, char *buffer,
                          const char *lpp_name, const char *detecting_file, const char *sid_level,
                          int line_pos, const int *error_flags);
int fc_determine_max_fsize(int debug_active, const char *debug_file, const char *filename,
                           long requested_size, long min_size, long *file_size);
/* The size search of fc_determine_max_fsize on given file system figures (blocks, blocks
 * available to unprivileged users, block size). */
int fc_fsize_from_stats(uint64_t total, uint64_t avail, uint64_t bsize, long requested_size,
                        long min_size, long *file_size);
int fc_allocate_file(int debug_active, const char *debug_file, const char *filename,
                     long requested_size, long min_size, long *actual_size);
void fc_determine_bsd_priority(int debug_active, const char *debug_file, int event_type,
                               int *bsd_pri, int track_errors, int *error_flags);
void fc_truncate_description(char *descript, int start);
char *fc_get_msgcat_name(char *dstring, const char *catstring);

/* The tools' message catalogue: one set with its built-in default table. */
typedef struct fc_cat {
  nl_catd catd;
  int set;
  const char *const *tbl;
  int count;
} fc_cat_t;

/* Opens "ffdc.cat" (locale flag first, then without) for one set. */
void fc_cat_open(fc_cat_t *cat, int set, const char *const *tbl, int count);
void fc_cat_close(fc_cat_t *cat);
/* The text of entry num (catalogue, else default). */
const char *fc_cat_text(const fc_cat_t *cat, int num);
/* Prints entry num with its inserts, typed by the default text's conversions. A catalogue
 * text that does not suit the inserts falls back to the default. */
void fc_cat_print(FILE *out, const fc_cat_t *cat, int num, ...);
void fc_cat_vprint(FILE *out, const fc_cat_t *cat, int num, va_list ap);
/* The formatted text of entry num, to be released with free (NULL without memory). */
char *fc_cat_format(const fc_cat_t *cat, int num, ...);

/* The error number of the calling thread's current error (its cu_error_id), or dflt when
 * it cannot be read. */
int fc_thread_error_number(int dflt);

#ifdef __cplusplus
}

#include <string>
#include <vector>

/* The pieces of a comma-separated list; empty pieces are skipped, at most `most` are kept. */
std::vector<std::string> fc_split_commas(const std::string &list, size_t most = SIZE_MAX);
#endif

#endif
