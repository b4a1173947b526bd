/* The host's key pair as host tokens, and the key files that hold them.
 *
 * One format for every key file and host token (the authentication daemon, its commands, the
 * cluster configuration daemon and the host manager read it; DESIGN.md): a host token is
 *   u16 kind     1 private key, 2 public key                      (big-endian)
 *   u16 version  1: the key is PKCS#1 DER; 2: the cryptographic library's own private form
 *   u32 method   8193 rsa512, 8194 rsa1024
 *   key bytes    RSAPublicKey (kind 2) or RSAPrivateKey (kind 1), DER
 * and a key file is exactly one host token. The private key file has mode 0600 from its first
 * byte; the public one 0644.
 *
 * Paths: VNSEC_TESTING_PVTK_FILE and VNSEC_TESTING_PUBK_FILE when set, else
 * "/var/vn/cfg/vn_has.qkf" and "/var/vn/cfg/vn_has.pkf" under the run root.
 * Results: 0, 4 bad argument, 6 no memory, 12 access denied, 21 missing or unreadable file,
 * 27 not a host token of the asked kind, 37 no temporary file. */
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
/* Checks a host token's header: 0 with kind, version and method, or 27. */
int sec_parse_host_token_header(const void *token, size_t len, int *kind, int *version, int *method);
/* Writes a host token to `path` atomically: a temporary file created exclusively with `mode`
 * (so a private key is never readable by others), written, synced and renamed over `path`. */
int sec__record_hostid_token(const char *path, const void *token, size_t len, uint32_t mode);
/* The key file paths in force (for the commands). */
const char *sec__pvtk_path(char *buf, size_t len);
const char *sec__pubk_path(char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
