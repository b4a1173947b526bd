/* Tagged fields: the one encoding of the authentication daemon's payloads, of the host-based
 * authentication records and of the start command's probe. A field is a 16-bit label, a
 * 32-bit length and the value, all big-endian; an end label is a label alone.
 *
 * Writers fill a buffer the caller owns, described by its start, capacity and write position
 * (all passed by address); with `grow` set a writer may enlarge it (exactly, no spare room).
 * Readers take a bounded reader over the record or block being read, positioned just past the
 * label of the field; no field and no skip is read beyond that reader's end (4, 2649-136).
 *
 * Results: 0; 4 malformed data (2649-136, 2649-108, 2649-109); 6 no memory or no room (2649-102);
 * 23 a null argument (2649-101), a failing library call (2649-105), or a host identity list
 * whose entries do not fit its count or whose text comes before its type (2649-136); 26 code-set
 * conversion (2649-106, 2649-107). Each failure is also the thread's error ("vnhba.cat", set 1).
 *
 * Code-set conversion: one pair of converters per process (to and from UTF-8), opened on the
 * first string under a process-wide mutex and kept open. A mutex rather than a once-only
 * initialisation, because an opening that failed must be tried again by the next string. The
 * pair is shared by all threads: each conversion goes through cu_iconv_str_1, which serialises
 * the use of one converter and resets its shift state per call, so a conversion never sees
 * another thread's state. */
#ifndef VN_CAS_FIELDS_H
#define VN_CAS_FIELDS_H

#include <stddef.h>
#include <stdint.h>

#include "vn/bytes.h"
#include "vn/cu_error.h"
#include "vn/cu_sys.h"
#include "vn/sec_types.h"

extern "C" {

/* Inner labels of the composite fields. */
#define CAS_L_SKEY_TYPE 0xCEA1
#define CAS_L_SKEY_VALUE 0xCEA2
#define CAS_L_ERR_ID 0xCEB1
#define CAS_L_ERR_FFDC 0xCEB2
#define CAS_L_ERR_CAT 0xCEB3
#define CAS_L_ERR_SET 0xCEB4
#define CAS_L_ERR_NUM 0xCEB5
#define CAS_L_ERR_DEFAULT 0xCEB6
#define CAS_L_ERR_ARGCNT 0xCEB7
#define CAS_L_ERR_ARG_INT 0xCEB8
#define CAS_L_ERR_ARG_LONG 0xCEB9
#define CAS_L_ERR_ARG_LONG_LONG 0xCEBA
#define CAS_L_ERR_ARG_DOUBLE 0xCEBB
#define CAS_L_ERR_ARG_CHAR_STR 0xCEBC
#define CAS_L_ERR_ARG_VOID_PTR 0xCEBD
#define CAS_L_IDL_COUNT 0xB0F1
#define CAS_L_IDL_TYPE 0xB0F2
#define CAS_L_IDL_TEXT 0xB0F3
#define CAS_L_IDL_END 0xB0FF

#define HBA_C_IDV_TYPE_HOSTNAME 1
#define HBA_C_IDV_TYPE_IPADDR 2
#define HBA_C_IDV_TYPE_NODEID 4

/* A typed session key. */
typedef struct hba_skey_s {
  uint32_t type;  /* key-type code, e.g. SEC_C_KEYTYPE_DES_MD5 */
  int32_t length; /* key bytes */
  unsigned char *value;
} hba_skey_desc, *hba_skey_t;

/* One host identity and a list of them: count 0 exactly when there is no array. */
typedef struct hba_hostid_s {
  uint32_t type;   /* HBA_C_IDV_TYPE_* */
  uint32_t length; /* text length plus one */
  char *text;
} hba_hostid_desc, *hba_hostid_t;

typedef struct hba_hostidlist_s {
  uint32_t count;
  hba_hostid_desc *ids;
} hba_hostidlist_desc, *hba_hostidlist_t;

/* ---- Byte order (null addresses: 23) ------------------------------------------------- */
int cas__encode_16int(const uint16_t *value, unsigned char *out);
int cas__unencode_16int(const unsigned char *in, uint16_t *value);
int cas__encode_32int(const uint32_t *value, unsigned char *out);
int cas__unencode_32int(const unsigned char *in, uint32_t *value);
int cas__encode_64int(const uint64_t *value, unsigned char *out);
int cas__unencode_64int(const unsigned char *in, uint64_t *value);
/* The float encodings: a single as one word; a double as two words, high word first. */
int cas__encode_32flt(const float *value, unsigned char *out);
int cas__unencode_32flt(const unsigned char *in, float *value);
int cas__encode_64flt(const double *value, unsigned char *out);
int cas__unencode_64flt(const unsigned char *in, double *value);

/* The text and its 0 byte in UTF-8, in a new buffer whose length counts the 0 byte. */
int cas__encode_string(const char *text, sec_buffer_t out);
/* UTF-8 bytes (`in`, up to its first 0 byte, which must lie within its length) in the
 * process's code set, in a new buffer whose length counts the 0 byte. */
int cas__unencode_string(const sec_buffer_desc *in, sec_buffer_t out);
int cas__encode_bytestream(const void *bytes, uint32_t length, sec_buffer_t out);
int cas__unencode_bytestream(const void *bytes, uint32_t length, sec_buffer_t out);

/* ---- Writers ------------------------------------------------------------------------- */
int cas__marshal_grow_mem(unsigned char **start, unsigned char **pos, int grow,
                          uint32_t *capacity, uint32_t needed, const char *caller);
int cas__marshal_16label(uint16_t label, int grow, uint32_t *capacity, unsigned char **start,
                         unsigned char **pos);
int cas__marshal_32int(uint16_t label, uint32_t value, int grow, uint32_t *capacity,
                       unsigned char **start, unsigned char **pos);
int cas__marshal_64int(uint16_t label, uint64_t value, int grow, uint32_t *capacity,
                       unsigned char **start, unsigned char **pos);
int cas__marshal_string(uint16_t label, const char *text, int grow, uint32_t *capacity,
                        unsigned char **start, unsigned char **pos);
int cas__marshal_bytestream(uint16_t label, const void *bytes, uint32_t length, int grow,
                            uint32_t *capacity, unsigned char **start, unsigned char **pos);
int cas__marshal_errblock(uint16_t label, const cu_error_t *err, int grow, uint32_t *capacity,
                          unsigned char **start, unsigned char **pos);
int cas__marshal_seckey(uint16_t label, const hba_skey_desc *key, int grow, uint32_t *capacity,
                        unsigned char **start, unsigned char **pos);
int cas__marshal_hostidlist(uint16_t label, const hba_hostidlist_desc *list, int grow,
                            uint32_t *capacity, unsigned char **start, unsigned char **pos);

/* Inner sizes, without the outer label and length. A null host identity list is written as a
 * count of 0, so it is sized like an empty one (12). */
uint32_t cas__marshal_errblock_memcalc(const cu_error_t *err);
uint32_t cas__marshal_seckey_memcalc(const hba_skey_desc *key);
uint32_t cas__marshal_hostidlist_memcalc(const hba_hostidlist_desc *list);

int cas__encode_errblock(const cu_error_t *err, sec_buffer_t out);
int cas__encode_seckey(const hba_skey_desc *key, sec_buffer_t out);

/* ---- Readers (the reader stands just past the field's label) -------------------------- */
int cas__unmarshal_16label(vn::Reader *pos, uint16_t *label);
int cas__unmarshal_32int(vn::Reader *pos, uint32_t *value);
int cas__unmarshal_64int(vn::Reader *pos, uint64_t *value);
/* Length 0 gives 0 and null; otherwise a new text, *length counting its 0 byte. A value
 * without a 0 byte is refused (4). */
int cas__unmarshal_string(vn::Reader *pos, uint32_t *length, char **text);
int cas__unmarshal_bytestream(vn::Reader *pos, uint32_t *length, unsigned char **bytes);
/* The same two into a record's buffer: its length and the new value (null for length 0);
 * on a failure the buffer is left as it was. */
int cas__unmarshal_string_buffer(vn::Reader *pos, sec_buffer_desc *buffer);
int cas__unmarshal_bytestream_buffer(vn::Reader *pos, sec_buffer_desc *buffer);
/* A block of length 0 (a missing error) gives a null error. Release with cu_rel_error_1. At
 * most CU_ERROR_MAX_ARGS arguments are accepted: a reserved argument writes no field, so no
 * byte count can bound the argument count. */
int cas__unmarshal_errblock(vn::Reader *pos, uint32_t *length, cu_error_t **err);
/* The key record is cleared first; its bytes are new (release with cas__safe_free). */
int cas__unmarshal_seckey(vn::Reader *pos, uint32_t *length, hba_skey_desc *key);
/* The list must be empty; it receives a new array and texts. The count is accepted only when
 * the bytes left could hold that many entries (16 bytes each). */
int cas__unmarshal_hostidlist(vn::Reader *pos, hba_hostidlist_desc *list);
/* The unrecognised-label rule: a 32-bit integer field whose value counts further bytes. */
int cas__unmarshal_skip(vn::Reader *pos);

void cas__release_hostidlist(hba_hostidlist_desc *list, int free_list);
void cas__safe_free(void *bytes, uint32_t length);

/* ---- Code-set conversion ------------------------------------------------------------- */
int cas__setup_utf8_hdls(cu_iconv_t **to_utf8, cu_iconv_t **from_utf8);
int cas__open_utf8_hdl(const char *codeset, int direction, cu_iconv_t **handle);
void cas__close_utf8_hdls(cu_iconv_t **to_utf8, cu_iconv_t **from_utf8);
int cas__conv_str_to_utf8(cu_iconv_t *handle, const char *in, size_t in_len, char **out,
                          size_t *out_len);
int cas__conv_utf8_to_str(cu_iconv_t *handle, const char *in, size_t in_len, char **out,
                          size_t *out_len);

}  // extern "C"

#endif
