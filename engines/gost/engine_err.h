/*
 * Error libraries of the klgost engine.
 *
 * KLGE: the engine's token errors (PKCS#11 return values and digest failures).
 * GOST: the GOST algorithm errors that token decryption reports.
 *
 * Both libraries take their numbers from OpenSSL on first use. OpenSSL 3 keeps
 * no function code in an error value, so the function text of an entry travels
 * as the entry's function name (shown by ERR_print_errors and ERR_get_error_all).
 */
#ifndef KLGOST_ENGINE_ERR_H
#define KLGOST_ENGINE_ERR_H

#include <klpkcs11.h>

#ifdef __cplusplus
extern "C" {
#endif

/* KLGE function codes. */
#define KLGE_F_SIGN           103
#define KLGE_F_DERIVE         104
#define KLGE_F_UNWRAP         105
#define KLGE_F_DIGEST_INIT    106
#define KLGE_F_DIGEST_UPDATE  107
#define KLGE_F_DIGEST_FINAL   108
#define KLGE_F_DIGEST_CLEANUP 109
#define KLGE_F_DIGEST_COPY    110

/* KLGE reasons of the engine itself; 101-188 are PKCS#11 return values. */
#define KLGE_R_UNKNOWN_OID      119
#define KLGE_R_WRONG_BIG_NUMBER 189
#define KLGE_R_UNKNOWN_KEY_TYPE 190
#define KLGE_R_NO_SESSION       191 /* "unable to find any session" */
#define KLGE_R_NO_DIGEST_CTX    192 /* no digest state in the context */
#define KLGE_R_NO_DIGEST_DATA   193 /* no digest data area */
#define KLGE_R_DIGEST_CTX_ALLOC 194 /* the digest state could not be allocated */
#define KLGE_R_DIGEST_TOO_LONG  195 /* a digest longer than its room (at most 64 bytes) */
#define KLGE_R_DIGEST_BAD_STATE 196 /* a digest state neither open nor finished */

/* GOST function and reasons reported by token decryption. */
#define GOST_F_PKEY_GOST_ECCP_DECRYPT           118
#define GOST_R_ERROR_PARSING_KEY_TRANSPORT_INFO 105
#define GOST_R_WRONG_KEY_TYPE                   128
#define GOST_R_ERROR_PARSING_CIPHER_NID         129

int get_KLGE_lib_error_code(void);
int ERR_load_KLGE_strings(void);
void ERR_unload_KLGE_strings(void);
void ERR_KLGE_error(int function, int reason, const char* file, int line);
/* The KLGE reason of a PKCS#11 return value; OpenSSL's ERR_R_INTERNAL_ERROR for unknown values. */
int kl_ge_convert_p11_err(CK_RV rv);

int get_GOST_lib_error_code(void);
int ERR_load_GOST_strings(void);
void ERR_unload_GOST_strings(void);
void ERR_GOST_error(int function, int reason, const char* file, int line);

#define KLGEerr(f, r) ERR_KLGE_error((f), (r), __FILE__, __LINE__)
#define GOSTerr(f, r) ERR_GOST_error((f), (r), __FILE__, __LINE__)

#ifdef __cplusplus
}
#endif

#endif /* KLGOST_ENGINE_ERR_H */
