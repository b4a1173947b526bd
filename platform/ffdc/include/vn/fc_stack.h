/* Error stack files: header, records, and the printer that reads them under the file's lock.
 *
 * Layout (integers in the node's byte order):
 *   0  version code (0; 8..56 in steps of 8 are later versions read as version 1)
 *   4  records_start   8 write_pos   12 earliest_rec   16 file_size   20 has_wrapped (1 byte)
 *   24 records: a 4-byte length word, then that many bytes of body; a length word of 0 ends
 *      a stretch. */
#ifndef VN_FC_STACK_H
#define VN_FC_STACK_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "vn/cu_error.h"
#include "vn/fc_util.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FC_STACK_HDR_LEN 24
#define FC_STACK_MIN_SIZE 8192
#define FC_STACK_MAX_SIZE 16384
#define FC_STACK_BUF 2048        /* a length word and the largest body the printer reads */
#define FC_STACK_BODY_MAX 2044
#define FC_STACK_VIEW_MAX 1024   /* the largest body the report views take, and the writer writes */
#define FC_STACK_STR_MAX 1024

typedef struct fc_estack_v1_hdr_info {
  int32_t records_start;
  int32_t write_pos;
  int32_t earliest_rec;
  int32_t file_size;
  char has_wrapped;
} fc_estack_v1_hdr_info;

/* 1 when v is a version code that readers accept (0, 8, ..., 56). */
int fc_stack_version_ok(int32_t v);

/* Default texts of set 6 (stackreport and the record printer), entries 0 to 47. */
extern const char *const fc_mesgtbl_stackreport_cmd[];
#define FC_MESGTBL_STACKREPORT_COUNT 48

int fc_read_header(int debug_active, const char *debug_file, int fildes, int32_t *stack_version,
                   fc_estack_v1_hdr_info *hbuf);
int fc_dump_header(int debug_active, const char *debug_file, int fildes, const fc_cat_t *catfd,
                   int32_t stack_version, fc_estack_v1_hdr_info cbuf);
int fc_dump_stack(int debug_active, const char *debug_file, int dump_header, int all,
                  const char *fid, int searching, int fildes, const fc_cat_t *catfd);
/* `record` points at a record's length word, followed by `record_len` bytes in all (the
 * length word included); the printers never read past them. */
int fc_print_brief_stack_record(int debug_active, const char *debug_file,
                                const char *fid_to_display, int searching, const fc_cat_t *catfd,
                                const unsigned char *record, size_t record_len);
int fc_print_full_stack_record(int debug_active, const char *debug_file,
                               const char *fid_to_display, const fc_cat_t *catfd,
                               const unsigned char *record, size_t record_len);
int fc_get_description(int debug_active, const char *debug_file, char **descript,
                       const unsigned char **buffer, int *remaining_len);
int fc_print_description(int debug_active, const char *debug_file, const fc_cat_t *catfd,
                         const unsigned char **buffer, int *remaining_len);
int fc_extract_arg_values(int debug_active, const char *debug_file, const unsigned char **buffer,
                          int *remaining_len, int *num_args, cu_error_arg_t **args);
int fc_get_rec_substring(int debug_active, const char *debug_file, const unsigned char **buffer,
                         char *substring, int *remaining_len);
int fc_print_rec_substring(int debug_active, const char *debug_file, const fc_cat_t *catfd,
                           int display_msgnum, const unsigned char **buffer, int *remaining_len);
int fc_obtain_strlen(const unsigned char *buffer, int buflen);
int fc_scan_files_for_fid(int debug_active, const char *debug_file, const char *fid,
                          char *stack_file_list, int stack_list_limit, int *fildes_to_use,
                          char **correct_file, const fc_cat_t *catfd);

/* Reads one record at the file's position into buf (FC_STACK_BUF bytes): 1 and *len the
 * record's whole length (length word included); 0 for a length word of 0 or the end of the
 * file; -1 for a length over FC_STACK_BODY_MAX or a short body. */
int fc_read_stack_record(int fildes, unsigned char *buf, size_t *len);

/* The next record in reading order: like fc_read_stack_record, but a length word of 0 with
 * *wrap_pending set clears it and goes on from records_start. 1 a record, 0 the end of the
 * stack, -1 an unreadable record, -2 records_start cannot be reached. */
int fc_next_stack_record(int fildes, const fc_estack_v1_hdr_info *hdr, int *wrap_pending,
                         unsigned char *buf, size_t *len);

/* The fields of a record, decoded (strings point into the record). */
typedef struct fc_stack_fields {
  int32_t version;
  char fid[FC_EID_LEN + 1];
  char assoc[FC_EID_LEN + 1];
  int32_t timestamp;
  const char *pname;
  int32_t pid;
  int32_t ppid;
  uint32_t tid;
} fc_stack_fields;

/* Decodes the head of a record up to the thread identifier: 0, or FFDC_INV_RECLEN,
 * FFDC_INV_RECVERSN, FFDC_REC_CORRUPT. */
int fc_stack_record_head(const unsigned char *record, size_t record_len, fc_stack_fields *out);

#ifdef __cplusplus
}
#endif

#endif
