/* The trace library: components with numbered categories and levels, trace files, records.
 *
 * A process registers each of its components with a category table and a level array; from
 * then on the library keeps the array current (one byte per category, 0 = off), so a trace
 * point costs one byte test while its category is off:
 *
 *     if (tr_level(trace_levels, CAT_CCI) > 1) tr_record_id_1("_VQD", 0x123);
 *
 * Levels are set by settings "comp:cat=level,..." ("*" for every component or every
 * category; without "=level" a category takes its default level). Records go into the
 * process's trace file (tr_set_filename_1) or, per category, into files named by
 * tr_set_file_map_1. Paths are used as given: callers put fixed paths through vn_root_path.
 *
 * Every call returns 0 or a TR_E* code; the set-up calls also set the thread's error record
 * (cu_set_error_1, catalogue "vn_tr.cat" set 1). Record calls never touch the error record. */
#ifndef VN_TR_H
#define VN_TR_H

#include <stddef.h>
#include <stdint.h>

#include "vn/cu_error.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define TR_OK 0
#define TR_EINVAL 1   /* a missing or malformed argument */
#define TR_ESPEC 2    /* a level or map setting that cannot be read */
#define TR_ENOCOMP 3  /* the component is not registered */
#define TR_ENOCAT 4   /* the component has no category of that name */
#define TR_ENOMEM 5
#define TR_EFILE 6    /* the trace file cannot be opened, created or mapped */
#define TR_EBUSY 7    /* another process writes that trace file */
#define TR_ESIZE 8    /* a file size outside TR_MIN_FILE_SIZE .. TR_MAX_FILE_SIZE */
#define TR_ELIMIT 9   /* too many components, categories, files or items */

#define TR_MIN_FILE_SIZE 4096u
#define TR_MAX_FILE_SIZE 0x40000000u  /* 1 GiB */
#define TR_DEFAULT_FILE_SIZE 1048576u
#define TR_MAX_COMPONENTS 64
#define TR_MAX_CATEGORIES 64
#define TR_MAX_FILES 32
#define TR_MAX_ITEMS 256              /* values, data items or texts of one record */

/* One category of a component's table. The default level is what the category has after
 * registration and what a setting without "=level" gives; no setting sets a
 * level below the minimum. */
typedef struct tr_category_description {
  uint32_t category_id;               /* index into the level array */
  const char *category_name;
  uint32_t default_level_of_detail;
  uint32_t minimum_level_of_detail;
} tr_category_description_t;

/* A set of trace files, one bit per file of the process; 0 is the process's trace file. */
typedef uint32_t tr_file_t;

/* The level of a category, read the way the library writes it (no lock). */
static inline unsigned tr_level(const unsigned char *levels, unsigned cat) {
  return __atomic_load_n(&levels[cat], __ATOMIC_RELAXED);
}

/* Registration. `levels` has one byte per category index (largest category_id + 1 bytes);
 * the library fills it and keeps it current. Registering an id again replaces the table and
 * the array and keeps the levels in force. The _ms form also keeps `files` (one entry per
 * category index) current with the files each category is mapped to. */
int tr_register_component_1(const char *id, unsigned char *levels,
                            const tr_category_description_t *cats, int ncats);
int tr_ms_register_component_1(const char *id, unsigned char *levels,
                               const tr_category_description_t *cats, int ncats,
                               tr_file_t *files);
/* The library stops writing the component's arrays and refuses its records. */
int tr_unregister_component_1(const char *id);

/* The process's trace file and its size (default TR_DEFAULT_FILE_SIZE). The file is opened
 * and locked against other writers here and filled from the first record on. */
int tr_set_filename_1(const char *path);
int tr_set_size_1(uint32_t bytes);
/* Copies the name in force into buf; TR_EINVAL when no name is known or it does not fit. */
int tr_get_filename_1(char *buf, size_t len);
int tr_get_size_1(uint32_t *bytes);
/* The size of a named file (made known here when new). */
int tr_set_file_size_1(const char *path, uint32_t bytes);
/* Sends the categories of `spec` ("comp:cat,comp:*,...") into the file `path`. */
int tr_set_file_map_1(const char *path, const char *spec);

/* Applies a level setting. Either every item is valid and all are applied before the
 * call returns, or nothing changes. Items for components not yet registered are kept and
 * applied when they register; a category unknown to a registered component is refused. */
int tr_set_trace_levels_1(const char *spec);

/* Records into the component's trace file.
 * values_32: `count` unsigned int values; values_64: `count` uint64_t values;
 * data: `count` pairs (const void *address, unsigned int length);
 * strings: `count` texts (NULL records as ""); printf: one text record. */
int tr_record_id_1(const char *comp, uint32_t id);
int tr_record_values_32_1(const char *comp, uint32_t id, uint32_t count, ...);
int tr_record_values_64_1(const char *comp, uint32_t id, uint32_t count, ...);
int tr_record_data_1(const char *comp, uint32_t id, uint32_t count, ...);
int tr_record_strings_1(const char *comp, uint32_t id, uint32_t count, ...);
int tr_record_printf_1(const char *comp, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
int tr_record_error_1(const char *comp, uint32_t id, const char *function, uint32_t line,
                      const char *file, const cu_error_t *err);
/* Records `count` unsigned int values into the given files of the component. */
int tr_ms_record_values_32_1(const char *comp, tr_file_t files, uint32_t id, uint32_t count,
                             ...);

/* The levels in force, for status reports: one entry per registered component. */
typedef struct tr_cat_info {
  char category_name[64];
  uint32_t level;
} tr_cat_info_t;
typedef struct tr_comp_info {
  char component_id[5];
  uint32_t category_count;
  tr_cat_info_t *categories;
} tr_comp_info_t;
int tr_get_current_trace_levels_1(tr_comp_info_t **info, uint32_t *count);
int tr_release_comp_info_1(tr_comp_info_t *info, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
