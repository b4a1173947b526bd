/* Table file layout: a sequence of records from offset 0, each starting with a 12-byte header
 * {length (header included), second word, type}; fields in the writer's byte order (the
 * metadata record's "end" flag says which). The committed part ends at the first commit record;
 * what follows it is a write in progress and is never read.
 *
 * Writing (one call = one transaction), under an exclusive whole-file lock:
 *   1. append the new records after the commit record C, then an unused 24-byte record U that
 *      already holds the next commit's fields; flush;
 *   2. turn C into an unused record (type 0);
 *   3. turn U into the commit record (type -1); flush.
 * A crash before 2 leaves C as the first commit: the table reads as before (the records after it
 * are cut off by the next writer). A crash between 2 and 3 leaves no commit record and U as the
 * last record: reg_filescan (and the library itself) finishes the commit, so the table reads as
 * after. */
#ifndef VN_SR_FORMAT_H
#define VN_SR_FORMAT_H

#include <stdint.h>

enum {
    SR_REC_UNUSED = 0,
    SR_REC_METADATA = 1,
    SR_REC_ROW = 2,
    SR_REC_DELETE = 3,
    SR_REC_COMMIT = -1
};

#define SR_REC_HEADER_LEN 12u
#define SR_REC_TYPE_OFF 8u
#define SR_META_FIXED_LEN 28u  /* header + end, ver, cols, vcols */
#define SR_COLUMN_DESC_LEN 28u
#define SR_ROW_FIXED_LEN 16u   /* header + rep */
#define SR_DELETE_FIXED_LEN 16u
#define SR_COMMIT_LEN 24u
#define SR_COMMIT_CML 8u
#define SR_LAYOUT_VERSION 0u

/* Column types whose value sits in the 8-byte slot itself; the others are {offset, length}. */
#define SR_FIXED_TYPE(t) ((t) >= 0 && (t) <= 7)

#endif
