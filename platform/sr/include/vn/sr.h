/* The registry library: trees of mounted local directories holding tables, one table per file
 * (record layout in sr_format.h). Plain functions with integer return codes; every failure also
 * leaves an error record for cu_get_error_1 of the calling thread.
 *
 * Values: columns hold vn_value_t of the column's type. Values handed in are copied; values
 * handed out (sr_get_field_*) are one malloc block each, owned by the caller (free()).
 *
 * Concurrency: every call is atomic against other processes and threads using the same table
 * file (whole-file lock); a handle may be shared between threads. */
#ifndef VN_SR_H
#define VN_SR_H

#include <stdint.h>
#include <stdio.h>

#include "vn/cu_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes. */
enum {
    SR_SUCCESS = 0,
    SR_INVALID_ARGUMENT = 1,      /* a null or out-of-range argument */
    SR_NO_MEMORY = 2,
    SR_IO_ERROR = 3,              /* a system call on a table file failed */
    SR_INVALID_HANDLE = 4,
    SR_NOT_MOUNTED = 5,           /* no mount point of the tree covers the path */
    SR_MOUNT_EXISTS = 6,
    SR_FILESYSTEM_FULL = 13,      /* ENOSPC / EDQUOT */
    SR_TABLE_UNREADABLE = 14,     /* the table file is damaged */
    SR_TABLE_TOO_LARGE = 15,      /* the file would pass the 32-bit offsets of its records */
    SR_INVALID_PATH = 102,        /* the path or table name is not valid */
    SR_INVALID_SELECTION = 103,   /* the selection string does not compile */
    SR_COLUMN_NOT_FOUND = 104,
    SR_INVALID_COLUMN = 105,      /* a column definition or column list is not valid */
    SR_DUPLICATE_COLUMN = 106,
    SR_NO_PRIMARY_KEY = 107,      /* no primary key column, or no value for it */
    SR_DUPLICATE_KEY = 108,       /* a second primary key column, or a duplicate key value */
    SR_INVALID_PARAM_TYPE = 109,  /* a value of the selection has a type its column cannot take */
    SR_TABLE_NOT_FOUND = 200,
    SR_TABLE_EXISTS = 201,
    SR_KEY_NOT_FOUND = 202,
    SR_INVALID_ROW_INDEX = 203,
    SR_NO_ROWS_FOUND = 205,
    SR_PERMISSION_DENIED = 206    /* file permissions, or a write on a table opened for reading */
};

/* Open modes: bit 1 read, bit 2 write (3 = both; a write mode can read). */
enum { SR_READ = 1, SR_WRITE = 2, SR_READ_WRITE = 3 };

typedef enum sr_qualifier {
    SR_UNKNOWN_QUALIFIER = 0,
    SR_SYSTEM = 1,
    SR_STANDARD = 2,
    SR_PRIMARY_KEY = 3,
    SR_PRIMARY_KEY_NOCHECK = 4,
    /* flag bits that may be added to the above */
    SR_PROTECTED = 16,
    SR_INVISIBLE = 32,
    SR_SET_TO_DEFAULT_WHEN_UNSPECIFIED = 64
} sr_qualifier_t;

typedef struct sr_sd_field {
    vn_data_type_t type;
    char *name;
} sr_sd_field_t;

/* Structured-data definition: field count, then the fields. */
typedef struct sr_sd_def {
    uint32_t count;
    sr_sd_field_t fields[];
} sr_sd_def_t;
typedef sr_sd_def_t sr_sd_def_struct_t;

typedef struct sr_column {
    char *name;
    vn_data_type_t type;
    sr_qualifier_t qualifier;
    int32_t properties;
    sr_sd_def_t *sd_def;       /* null when none */
    vn_value_t default_value;  /* null pointer types mean the empty value */
} sr_column_t;

typedef struct sr_table_metadata {
    char *name;                /* the table's path in the tree, e.g. "/SR/a/b" */
    uint32_t num_rows;
    uint32_t num_columns;
    uint64_t change_counter;   /* the table change counter ("tcc") */
    int32_t properties;
    sr_column_t *columns;      /* null when the columns were not asked for */
} sr_table_metadata_t;

typedef struct sr_tree sr_tree_t;
typedef struct sr_table sr_table_t;

/* Trees and mounts. The three integers of sr_open_tree_1 are reserved (pass 0). A local tree is
 * a directory; it is created when missing. The literal "/var/vn/IW/registry/local_tree" stands
 * for the registry home: $VN_SR_FS_HOME when set, else that path under the run root. flags is
 * reserved. */
int sr_open_tree_1(sr_tree_t **tree, int r1, int r2, int r3);
int sr_close_tree_1(sr_tree_t *tree);
int sr_mount_local_tree_1(sr_tree_t *tree, const char *mount_point, const char *directory, int flags);
int sr_unmount_local_tree_1(sr_tree_t *tree, const char *mount_point);

/* Tables. A table path is the mount point followed by "/" and the table's name inside it; the
 * name's file is the name with every "/" turned into ",". A table handle stays usable after
 * its tree is unmounted or closed; close it with sr_close_table_1. */
int sr_create_table_1(sr_tree_t *tree, const char *path, const sr_column_t *columns,
                      uint32_t column_count, int mode, sr_table_t **table);
int sr_open_table_1(sr_tree_t *tree, const char *path, int mode, sr_table_t **table);
int sr_close_table_1(sr_table_t *table);
int sr_delete_table_1(sr_tree_t *tree, const char *path);
int sr_add_columns_1(sr_table_t *table, const sr_column_t *columns, uint32_t column_count);

/* with_columns 0 leaves md->columns null. */
int sr_get_table_metadata_1(sr_table_t *table, int with_columns, sr_table_metadata_t **md);
int sr_free_table_metadata_1(sr_table_metadata_t *md);

/* Names of the tables whose path begins with `prefix` (a full path such as "/SR/ZRQ"), in
 * name order. */
int sr_list_tables_1(sr_tree_t *tree, const char *prefix, char ***names, uint32_t *count);
int sr_free_table_list_1(char **names, uint32_t count);

/* Rows. A selection string is an expression over the column names (null or "" = every row).
 * sr_select_1 gives a read-only result table holding the matching rows (in table order) and
 * the named columns (column_count 0: all), closed with sr_close_table_1. */
int sr_select_1(sr_table_t *table, const char *const *columns, uint32_t column_count,
                sr_table_t **result, const char *selection);
/* The values of one column in the rows that match `selection` (as sr_select_1), in table order,
 * each handed to fn as it is in the table, without a copy and with the table locked: valid only
 * during the call, and fn must not call the registry. A non-zero return of fn ends the walk
 * (the call then returns SR_SUCCESS). */
typedef int (*sr_value_fn_t)(void *arg, const vn_value_t *value);
int sr_i_select_column(sr_table_t *table, const char *column, const char *selection, sr_value_fn_t fn,
                       void *arg);
int sr_get_field_by_index_1(sr_table_t *table, uint32_t row, const char *column, vn_value_t *value);
/* flags is reserved (pass 0). */
int sr_get_field_by_key_1(sr_table_t *table, vn_value_t key, int flags, const char *column,
                          vn_value_t *value);
/* Several columns of one row with one look at the file. With SR_GET_AS_SEEN the file is not
 * looked at again: the values are those the table's last call saw (a reader that has
 * revalidated the table once for a whole command). On failure no value is left allocated. */
enum { SR_GET_AS_SEEN = 1 };
int sr_get_fields_by_index_1(sr_table_t *table, uint32_t row, int flags, const char *const *columns,
                             uint32_t count, vn_value_t *values);
int sr_get_fields_by_key_1(sr_table_t *table, vn_value_t key, int flags, const char *const *columns,
                           uint32_t count, vn_value_t *values);
/* As sr_get_fields_by_key_1, but the values are handed to fn (one array, in the order of
 * `columns`) as the table holds them, without a copy and with the table locked: valid only
 * during the call, and fn must not call the registry. */
typedef void (*sr_values_fn_t)(void *arg, const vn_value_t *values);
int sr_i_get_fields_in_place(sr_table_t *table, vn_value_t key, int flags, const char *const *columns,
                             uint32_t count, sr_values_fn_t fn, void *arg);
/* As sr_i_get_fields_in_place for the rows of several keys under one lock of the table: fn gets
 * the index of the key in `keys` and that row's values, in the order of `keys`; a key with no
 * row is passed over (fn is not called for it). A non-zero return of fn ends the walk (the call
 * then returns SR_SUCCESS). Fails as a single read fails for a column not found or a table
 * without a primary key, before fn is called at all. */
typedef int (*sr_rows_fn_t)(void *arg, uint32_t k, const vn_value_t *values);
int sr_i_get_rows_in_place(sr_table_t *table, const vn_value_t *keys, uint32_t nkeys, int flags,
                           const char *const *columns, uint32_t count, sr_rows_fn_t fn, void *arg);
int sr_set_field_by_key_1(sr_table_t *table, vn_value_t key, const char *column,
                          const vn_value_t *value);
int sr_set_fields_by_key_1(sr_table_t *table, vn_value_t key, const char *const *columns,
                           const vn_value_t *const *values, uint32_t count);
/* Columns not named take their defaults. */
int sr_add_row_1(sr_table_t *table, const char *const *columns, const vn_value_t *const *values,
                 uint32_t count);
int sr_delete_rows_1(sr_table_t *table, const char *selection);

/* Prints the table's definition and rows on `out`; first_row and row_count -1 mean all. */
int sr_i_dump_table(sr_table_t *table, FILE *out, int first_row, int row_count);

/* The registry home: $VN_SR_FS_HOME when set and not empty, else the run-root form of
 * "/var/vn/IW/registry/local_tree". Returns buf, or null when it does not fit. */
char *sr_local_tree_home(char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
