/* The host's key pair as host tokens, and the key files that hold them.
 *
 * One format for every key file and host token (the authentication daemon, its commands, the
 * cluster configuration daemon and the host manager read it; DESIGN.md): a host token is
 *   u16 kind     1 private key, 2 public key                      (big-endian)
 *   u16 version  1: the key is DER; 2: the private key in the message-security layer's own
 *                form (vn/mss_rsa.h: 0x11, modulus bits, p, q, dP, dQ)
 *   u32 method   8193 rsa512, 8194 rsa1024
 *   key bytes    version 1: SubjectPublicKeyInfo (kind 2) or PKCS#8 PrivateKeyInfo (kind 1),
 *                the DER forms the RSA block routines take directly and other tools load
 * so the first big-endian word's low 16 bits are the version. A key file is exactly one host
 * token (a private key file holds the version-1 form; the version-2 form is made from it on
 * request). Key files are replaced whole (vn/sec_hbafiles.h): the private key file has mode
 * 0400 from its first byte, the public one 0444.
 *
 * Paths: VNSEC_TESTING_PVTK_FILE and VNSEC_TESTING_PUBK_FILE when set, else
 * "/var/vn/cfg/vn_has.qkf" and "/var/vn/cfg/vn_has.pkf" under the run root.
 * Results: 0, 1 not in the asked version, 4 bad argument, 6 no memory, 12 access denied,
 * 21 missing or unreadable file (or no space), 23 internal, 27 not a host token of the asked
 * kind, 37 no temporary file. */
#ifndef VN_SEC_HOSTKEY_H
#define VN_SEC_HOSTKEY_H

#include <stddef.h>
#include <stdint.h>

#include "vn/sec_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SEC_HOSTKEY_PRIVATE 1
#define SEC_HOSTKEY_PUBLIC 2
#define SEC_HOSTKEY_RSA512 8193
#define SEC_HOSTKEY_RSA1024 8194
#define SEC_HOSTKEY_HEADER 8
#define SEC_HOSTKEY_MAX 65536 /* a key file larger than this is not read */

/* The local host's key (type 1 private, 2 public) as a host token in a new buffer (release
 * with sec_release_buffer). */
int sec_get_localhost_token(int type, sec_buffer_t out);
/* The public key in printable form (the token's bytes in hexadecimal, "0x" first) and the
 * name of its method ("rsa512", "rsa1024"); both new strings, released with free. */
int sec_print_localhost_token(char **value, char **type);
/* A host token's bytes in printable form ("0x", two digits a byte) and its method name. */
int sec__format_host_token(const sec_buffer_desc *token, char **value, char **method);
/* Checks a host token's header: 0 with kind, version and method, or 27. */
int sec_parse_host_token_header(const void *token, size_t len, int *kind, int *version, int *method);
/* Writes a host token to `path` atomically: a temporary file created exclusively with `mode`
 * (so a private key is never readable by others), written, synced and renamed over `path`. */
int sec__write_hostid_file(const char *path, const void *token, size_t len, uint32_t mode);

/* Writers into a descriptor the caller opened exclusively (and locked): the token's bytes
 * from the start of the file, the file cut to them and synced before returning, since the
 * caller renames the file itself. `path` names the file in diagnostics. flags must be 0; a
 * version-2 private token is written in its version-1 form. Results 0, 4, 6, 21 (no space),
 * 23 (any other write failure), 27. */
int sec__record_pvttoken_zoltv1_pkcs(int flags, const sec_buffer_desc *token, const char *path, int fd);
int sec__record_hostid_token(const sec_buffer_desc *token, const char *path, int fd);

/* A new key pair: method 8193 (RSA-512) or 8194 (RSA-1024), format 16 (the only one: both
 * tokens in version 1), public exponent 65537, from a generator seeded by getrandom. Results
 * 0, 4, 6, 23. Release both tokens with sec_release_host_token. */
#define SEC_HOSTKEY_FORMAT_V1 16
int sec_generate_rsa_localhost_token(int method, int format, sec_buffer_t pvt, sec_buffer_t pub);

/* The local key of `kind` in token `version` (1 or 2; version 2 exists for private keys only).
 * A key file in the other version gives 1 with `convert` 0, and the converted token with
 * `convert` 1 (the file is not changed). */
int sec__get_localhost_token(int kind, int version, int convert, sec_buffer_t out);

/* The key file path of kind 1 or 2 in a new string (free it). */
int sec__get_keyfile_name(int kind, char **name);

/* A token checked whole (header and key bytes): *parsed receives a copy of the token (the key
 * material from its byte 8 on) and *length the key material's length. 27 for anything that is
 * not a host token. Release the copy with sec_release_parsed_token. */
int sec_parse_host_token(const sec_buffer_desc *token, int32_t *length, sec_buffer_t parsed);
/* Wipe and free a token or a parsed token; the buffer is left empty. A null one gives 4. */
int sec_release_host_token(sec_buffer_t token);
int sec_release_parsed_token(sec_buffer_t parsed);
/* The key file paths in force (for the commands). */
const char *sec__pvtk_path(char *buf, size_t len);
const char *sec__pubk_path(char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
