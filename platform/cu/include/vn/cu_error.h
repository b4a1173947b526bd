/* Error records of the common utilities: a numbered catalogue message with typed arguments,
 * carried from the layer that failed to whoever prints it. Each thread has one current error.
 *
 * A record made here (packaging, cu_get_error_1, cu_dup_error_1) is one allocation holding
 * the record, its texts and its arguments; release it with cu_rel_error_1. A record that a
 * caller fills by hand (its own texts) may be passed to every function taking a const record.
 *
 * Packaging functions take the message arguments the way printf would, typed by the
 * conversions of the default text ("%1$s" a string, "%2$d" an int, "%3$lld" a long long, ...).
 * The stored arguments are typed, so a catalogue text can put them in a different order. */
#ifndef VN_CU_ERROR_H
#define VN_CU_ERROR_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum cu_error_arg_type {
  CU_ERROR_ARG_INT = 0,       /* int */
  CU_ERROR_ARG_LONG = 1,      /* long */
  CU_ERROR_ARG_LONG_LONG = 2, /* long long */
  CU_ERROR_ARG_DOUBLE = 3,    /* double */
  CU_ERROR_ARG_RESERVED = 4,  /* carries nothing; no conversion may use it */
  CU_ERROR_ARG_CHAR_STR = 5,  /* NUL-terminated text (may be NULL) */
  CU_ERROR_ARG_VOID_PTR = 6   /* pointer, printed with %p */
} cu_error_arg_type_t;

typedef union cu_error_arg_value {
  int32_t cu_arg_int;
  long cu_arg_long;
  long long cu_arg_long_long;
  double cu_arg_double;
  const char *cu_arg_char_str;
  void *cu_arg_void_ptr;
} cu_error_arg_value_t;

typedef struct cu_error_arg {
  cu_error_arg_type_t cu_arg_type;
  cu_error_arg_value_t cu_arg_value;
} cu_error_arg_t;

/* At most this many arguments are kept in a record. */
#define CU_ERROR_MAX_ARGS 64
/* A first-failure identifier has at most this many characters (what encoders carry). */
#define CU_FFDC_ID_MAX 42

typedef struct cu_error {
  int32_t cu_error_id;        /* error code; 0 means no error */
  const char *cu_ffdc_id;     /* first-failure identifier, or NULL */
  const char *cu_msg_cat;     /* catalogue name ("vnhba.cat"), or NULL */
  int32_t cu_msg_set;
  int32_t cu_msg_num;
  const char *cu_msg_default; /* built-in text, also the format of the arguments; or NULL */
  uint32_t cu_arg_cnt;
  cu_error_arg_t *cu_args;    /* cu_arg_cnt arguments, or NULL */
} cu_error_t;

/* Packaging: *err receives a new record. Returns 0, or -1 (errno EINVAL for a null err,
 * a default text whose conversions cannot be read or leave an argument out (%1$s %3$s),
 * more than CU_ERROR_MAX_ARGS arguments, an argument type outside 0..6; ENOMEM) with *err
 * left as it was. */
int cu_pkg_error_1(cu_error_t **err, int32_t error_id, const char *ffdc_id, const char *msg_cat,
                   int32_t msg_set, int32_t msg_num, const char *msg_default, ...);
int cu_vpkg_error_1(cu_error_t **err, int32_t error_id, const char *ffdc_id, const char *msg_cat,
                    int32_t msg_set, int32_t msg_num, const char *msg_default, va_list args);
/* Arguments already typed (copied, strings too). */
int cu_apkg_error_1(cu_error_t **err, int32_t error_id, const char *ffdc_id, const char *msg_cat,
                    int32_t msg_set, int32_t msg_num, const char *msg_default,
                    const cu_error_arg_t *args, uint32_t arg_cnt);

/* The calling thread's current error. The setters return error_id, so a routine can
 * `return cu_set_error_1(...)`. When the arguments cannot be packaged the error is still
 * recorded, without arguments. */
int32_t cu_set_error_1(int32_t error_id, const char *ffdc_id, const char *msg_cat, int32_t msg_set,
                       int32_t msg_num, const char *msg_default, ...);
int32_t cu_vset_error_1(int32_t error_id, const char *ffdc_id, const char *msg_cat,
                        int32_t msg_set, int32_t msg_num, const char *msg_default, va_list args);
/* Clears the thread's error (cu_get_error_1 then gives a record with cu_error_id 0). */
void cu_set_no_error_1(void);
/* *err receives a copy of the thread's error (cu_error_id 0 when there is none); the caller
 * releases it. Returns 0, or -1 (EINVAL, ENOMEM). */
int cu_get_error_1(cu_error_t **err);
/* Makes err (a record made by this library) the thread's error; the thread takes it over,
 * so the caller must not release it. NULL clears the error. */
void cu_pset_error_1(cu_error_t *err);

/* *dst receives a new copy of src. Returns 0, or -1 (EINVAL, ENOMEM). */
int cu_dup_error_1(const cu_error_t *src, cu_error_t **dst);
/* Releases a record made by this library; NULL does nothing. */
void cu_rel_error_1(cu_error_t *err);

/* The record's text: the message (set, number) of its catalogue opened in the process's
 * message locale, else its default text, with the arguments put in. *msg receives a new text
 * (release with cu_rel_errmsg_1, or free). A catalogue text that cannot be formatted with the
 * arguments falls back to the default text; a default that cannot be formatted either is
 * given as it stands. Returns 0, or -1 (EINVAL for null arguments, ENOMEM). */
int cu_get_errmsg_1(const cu_error_t *err, char **msg);
void cu_rel_errmsg_1(char *msg);

#ifdef __cplusplus
}

#include <string>

/* The text of the thread's current error, as cu_get_errmsg_1 gives it; empty when there is no
 * record or no text. */
inline std::string cu_current_errmsg() {
  cu_error_t *err = nullptr;
  std::string text;
  if (cu_get_error_1(&err) == 0 && err) {
    char *msg = nullptr;
    if (cu_get_errmsg_1(err, &msg) == 0 && msg) {
      text = msg;
      cu_rel_errmsg_1(msg);
    }
    cu_rel_error_1(err);
  }
  return text;
}
#endif

#endif
