/*
 * Kalvern token module interface: the standard PKCS#11 definitions (from
 * p11-kit's pkcs11.h) plus the vendor's own key types, mechanisms, attributes,
 * return values and the extended function list.
 *
 * The vendor ships the module "libklpkcs11lum.dylib"; this header describes
 * what the module exports and what the system relies on.  Integers are
 * CK_ULONG (8 bytes on LP64) unless said otherwise.
 */
#ifndef KLPKCS11_H
#define KLPKCS11_H

#include <p11-kit/pkcs11.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- File name and entry points ---------------------------------------- */

#define KL_PKCS11_MODULE_NAME              "libklpkcs11lum.dylib"
#define KL_PKCS11_FUNCTION_LIST_SYMBOL     "C_GetFunctionList"
#define KL_PKCS11_FUNCTION_LIST_EXT_SYMBOL "C_EX_GetFunctionListExtended"

/* ---- Key types ------------------------------------------------------------ */

/* GOST R 34.10-2012 512-bit keys (2001 and 2012-256 keys are CKK_GOSTR3410). */
#define CKK_KL_GOSTR3410_512 (0xD4321003UL)

/* ---- Mechanisms ----------------------------------------------------------- */

#define CKM_KL_GOSTR3410_512_KEY_PAIR_GEN (0xD4321005UL) /* generates CKK_KL_GOSTR3410_512 pairs */
#define CKM_KL_GOSTR3410_512              (0xD4321006UL) /* raw signature with a 512-bit key */
#define CKM_KL_GOSTR3410_12_DERIVE        (0xD4321007UL) /* VKO of 2012 keys, packed parameter */
#define CKM_KL_GOSTR3410_12_256           (0xD4321008UL) /* listed: GOST R 34.10-2012 (256) support */
#define CKM_KL_GOSTR3411_12_256           (0xD4321012UL) /* GOST R 34.11-2012 256-bit digest */
#define CKM_KL_GOSTR3411_12_512           (0xD4321013UL) /* GOST R 34.11-2012 512-bit digest */

/* Key derivation function of key transport: VKO followed by the CryptoPro KEK
 * diversification of the UKM (RFC 4357). CKD_NULL gives the raw VKO value. */
#define CKD_KL_CPDIVERSIFY_KDF (0xD4321025UL)

/* ---- One-byte private-key attributes -------------------------------------- */

#define CKA_KL_NEED_PIN     (0x80002000UL) /* the key asks for the PIN on use */
#define CKA_KL_NEED_CONFIRM (0x80002001UL) /* every signature needs the user's confirmation */
#define CKA_KL_JOURNAL      (0x80002002UL) /* operations are written to the token journal */

/* ---- Vendor return values ------------------------------------------------- */

#define CKR_KL_VENDOR_FIRST         (0x80000001UL)
#define CKR_KL_VENDOR_1             (0x80000001UL)
#define CKR_KL_VENDOR_2             (0x80000002UL)
#define CKR_KL_DECRYPT_UNSUCCESSFUL (0x80000003UL)
#define CKR_KL_VENDOR_4             (0x80000004UL)
#define CKR_KL_VENDOR_5             (0x80000005UL)
#define CKR_KL_VENDOR_6             (0x80000006UL)
#define CKR_KL_VENDOR_7             (0x80000007UL)
#define CKR_KL_VENDOR_LAST          (0x80000007UL)

/* ---- The manufacturer text of vendor tokens ------------------------------- */

#define KL_TOKEN_MANUFACTURER "Vorel Co."

/* ---- Standard structure missing from pkcs11.h ----------------------------- */

/* Parameter of CKM_GOSTR3410_DERIVE (0x1204). */
typedef struct CK_GOSTR3410_DERIVE_PARAMS {
    CK_ULONG kdf;            /* CKD_NULL or CKD_KL_CPDIVERSIFY_KDF */
    CK_BYTE_PTR pPublicData; /* peer public value: x then y, little-endian, 64 bytes */
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pUKM; /* 8 bytes */
    CK_ULONG ulUKMLen;
} CK_GOSTR3410_DERIVE_PARAMS;
typedef CK_GOSTR3410_DERIVE_PARAMS* CK_GOSTR3410_DERIVE_PARAMS_PTR;

/*
 * Parameter of CKM_KL_GOSTR3410_12_DERIVE: one packed byte string, every
 * integer 4 bytes little-endian:
 *   offset 0        KDF (CKD_NULL or CKD_KL_CPDIVERSIFY_KDF)
 *   offset 4        L, the public value length (64 or 128)
 *   offset 8        the peer public value (x then y, little-endian), L bytes
 *   offset 8 + L    UKM length (8)
 *   offset 12 + L   the UKM
 * Total length L + 20 for an 8-byte UKM.
 */
#define KL_VKO12_PARAM_KDF_OFFSET           0
#define KL_VKO12_PARAM_LEN_OFFSET           4
#define KL_VKO12_PARAM_PUB_OFFSET           8
#define KL_VKO12_PARAM_SIZE(pubLen, ukmLen) (12 + (pubLen) + (ukmLen))

/* ---- Extended function list ------------------------------------------------ */

/*
 * C_EX_GetFunctionListExtended fills a pointer to an array of function
 * pointers; entry n sits at byte offset 8 * n.  Entries not listed here return
 * CKR_FUNCTION_NOT_SUPPORTED.
 */
#define KL_EXT_ENTRY_FORMAT              2  /* CK_RV (slot, soPin, soPinLen, void *block112) */
#define KL_EXT_ENTRY_TOKEN_INFO          3  /* CK_RV (slot, void *record240) */
#define KL_EXT_ENTRY_UNBLOCK_PIN         4  /* CK_RV (session) with the SO logged in */
#define KL_EXT_ENTRY_KEYPAD_CHANGE_PIN   13 /* CK_RV (slot, NULL, 0, NULL, 0, 31) */
#define KL_EXT_ENTRY_JOURNAL             22 /* CK_RV (slot, buf or NULL, CK_ULONG *len) */
#define KL_EXT_ENTRY_SIGN_INIT_NOCONFIRM 23 /* CK_RV (session, CK_MECHANISM_PTR, key) */
#define KL_EXT_ENTRY_SIGN_NOCONFIRM      24 /* CK_RV (session, data, len, sig, CK_ULONG *sigLen) */
#define KL_EXT_ENTRY_COUNT               32

typedef CK_RV (*KL_EXT_FORMAT)(CK_SLOT_ID slot, CK_UTF8CHAR_PTR soPin, CK_ULONG soPinLen, void* block);
typedef CK_RV (*KL_EXT_TOKEN_INFO)(CK_SLOT_ID slot, void* record);
typedef CK_RV (*KL_EXT_UNBLOCK_PIN)(CK_SESSION_HANDLE session);
typedef CK_RV (*KL_EXT_KEYPAD_CHANGE_PIN)(CK_SLOT_ID slot, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldPinLen,
                                          CK_UTF8CHAR_PTR newPin, CK_ULONG newPinLen, CK_ULONG mode);
typedef CK_RV (*KL_EXT_JOURNAL)(CK_SLOT_ID slot, CK_BYTE_PTR buf, CK_ULONG_PTR len);
typedef CK_RV (*KL_EXT_SIGN_INIT_NOCONFIRM)(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                            CK_OBJECT_HANDLE key);
typedef CK_RV (*KL_EXT_SIGN_NOCONFIRM)(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len,
                                       CK_BYTE_PTR sig, CK_ULONG_PTR sigLen);

typedef void* KL_EXT_FUNCTION_LIST[KL_EXT_ENTRY_COUNT];
typedef KL_EXT_FUNCTION_LIST* KL_EXT_FUNCTION_LIST_PTR;
typedef CK_RV (*KL_C_EX_GetFunctionListExtended)(KL_EXT_FUNCTION_LIST_PTR* list);

/* Reads entry n of an extended list as a function pointer of type T. */
#define KL_EXT_ENTRY(list, n) ((*(list))[(n)])

/* Mode passed to the keypad PIN change. */
#define KL_KEYPAD_CHANGE_USER_PIN_MODE 31

/*
 * The 240-byte token information record of entry 3 (word = CK_ULONG).
 * The caller zeroes it and stores 240 in word 0.
 */
#define KL_TOKEN_INFO_RECORD_SIZE      240
#define KL_TOKEN_INFO_OFF_SIZE         0
#define KL_TOKEN_INFO_OFF_TYPE         8 /* token type; 4 selects signing without confirmation */
#define KL_TOKEN_INFO_OFF_MICROCODE    24
#define KL_TOKEN_INFO_OFF_EXT_FLAGS    40
#define KL_TOKEN_INFO_OFF_USER_RETRIES 104 /* user PIN retries left */
#define KL_TOKEN_TYPE_NOCONFIRM_SIGN   4

/* Extended flags (word at offset 40). */
#define KL_TOKEN_FLAG_ADMIN_CHANGE_USER_PIN 0x1UL
#define KL_TOKEN_FLAG_USER_CHANGE_USER_PIN  0x2UL
#define KL_TOKEN_FLAG_ADMIN_PIN_NOT_DEFAULT 0x4UL
#define KL_TOKEN_FLAG_USER_PIN_NOT_DEFAULT  0x8UL
#define KL_TOKEN_FLAG_FLASH_DRIVE           0x80UL
#define KL_TOKEN_FLAG_SM                    0x100UL
#define KL_TOKEN_FLAG_JOURNAL               0x400UL

/*
 * The 112-byte formatting block of entry 2 (14 words):
 *   0 = 112, 1 = 0, 2-3 SO PIN pointer / length, 4-5 user PIN pointer / length,
 *   6 = 2, 7-8 = 6, 6, 9-10 = 10, 10, 11-12 label pointer / length, 13 = 0.
 */
#define KL_FORMAT_BLOCK_SIZE        112
#define KL_FORMAT_BLOCK_WORDS       14
#define KL_FORMAT_WORD_SO_PIN       2
#define KL_FORMAT_WORD_SO_PIN_LEN   3
#define KL_FORMAT_WORD_USER_PIN     4
#define KL_FORMAT_WORD_USER_PIN_LEN 5
#define KL_FORMAT_WORD_LABEL        11
#define KL_FORMAT_WORD_LABEL_LEN    12

#ifdef __cplusplus
}
#endif

#endif /* KLPKCS11_H */
