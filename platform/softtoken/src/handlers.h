// The handlers behind the PKCS#11 front end, grouped by family. Each runs with
// the process mutex and the state lock held and throws RvError on failure.
#pragma once

#include "objects.h"

namespace softtoken {

// slots.cpp: slots, tokens, mechanisms, events.
CK_RV initialize(Ctx& c, CK_VOID_PTR args);
// Touches only this process, so that it works even when the state cannot be read.
CK_RV finalize(Process& p, CK_VOID_PTR reserved);
CK_RV getSlotList(Ctx& c, CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
CK_RV getSlotInfo(Ctx& c, CK_SLOT_ID slot, CK_SLOT_INFO_PTR info);
CK_RV getTokenInfo(Ctx& c, CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info);
CK_RV getMechanismList(Ctx& c, CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
CK_RV getMechanismInfo(Ctx& c, CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);
CK_RV initToken(Ctx& c, CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG len, CK_UTF8CHAR_PTR label);
// Takes the next slot event of this process, if any (CKR_NO_EVENT otherwise).
CK_RV nextSlotEvent(Ctx& c, CK_SLOT_ID_PTR slot);

// sessions.cpp: sessions, login, PINs.
CK_RV openSession(Ctx& c, CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE_PTR out);
CK_RV closeSession(Ctx& c, CK_SESSION_HANDLE h);
CK_RV closeAllSessions(Ctx& c, CK_SLOT_ID slot);
CK_RV getSessionInfo(Ctx& c, CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info);
CK_RV login(Ctx& c, CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len);
CK_RV logout(Ctx& c, CK_SESSION_HANDLE h);
CK_RV initPin(Ctx& c, CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR pin, CK_ULONG len);
CK_RV setPin(Ctx& c, CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
             CK_ULONG newLen);
// Checks a PIN against the token, using one retry on a mismatch and resetting
// the counter on a match (CKR_PIN_INCORRECT, CKR_PIN_LOCKED).
void verifyPin(Ctx& c, Token& t, CK_USER_TYPE user, const std::string& pin);
void checkPinLength(const Token& t, const std::string& pin);
std::string pinText(CK_UTF8CHAR_PTR pin, CK_ULONG len);

// keys.cpp: key-pair generation.
CK_RV generateKeyPair(Ctx& c, CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_ATTRIBUTE_PTR pubTmpl,
                      CK_ULONG pubCount, CK_ATTRIBUTE_PTR privTmpl, CK_ULONG privCount,
                      CK_OBJECT_HANDLE_PTR pub, CK_OBJECT_HANDLE_PTR priv);

// sign.cpp: signing (with or without the user's confirmation).
CK_RV signInit(Ctx& c, CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key,
               bool withoutConfirmation);
CK_RV sign(Ctx& c, CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen,
           bool withoutConfirmation);

// digest.cpp.
CK_RV digestInit(Ctx& c, CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech);
CK_RV digest(Ctx& c, CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
             CK_ULONG_PTR outLen);
CK_RV digestUpdate(Ctx& c, CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len);
CK_RV digestFinal(Ctx& c, CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen);

// derive.cpp: VKO and key unwrapping.
CK_RV deriveKey(Ctx& c, CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE base,
                CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR out);
CK_RV unwrapKey(Ctx& c, CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE unwrapping,
                CK_BYTE_PTR wrapped, CK_ULONG wrappedLen, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                CK_OBJECT_HANDLE_PTR out);

// rsa.cpp: RSA decryption.
CK_RV decryptInit(Ctx& c, CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key);
CK_RV decrypt(Ctx& c, CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
              CK_ULONG_PTR outLen);

// random.cpp.
CK_RV generateRandom(Ctx& c, CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG len);
CK_RV seedRandom(Ctx& c, CK_SESSION_HANDLE h, CK_BYTE_PTR seed, CK_ULONG len);

// extended.cpp: the vendor's extended list.
CK_RV formatToken(Ctx& c, CK_SLOT_ID slot, CK_UTF8CHAR_PTR soPin, CK_ULONG soPinLen, void* block);
CK_RV extendedTokenInfo(Ctx& c, CK_SLOT_ID slot, void* record);
CK_RV unblockPin(Ctx& c, CK_SESSION_HANDLE h);
CK_RV keypadChangePin(Ctx& c, CK_SLOT_ID slot, CK_ULONG mode);
CK_RV readJournal(Ctx& c, CK_SLOT_ID slot, CK_BYTE_PTR buf, CK_ULONG_PTR len);

// Copies a result out with the standard length query and CKR_BUFFER_TOO_SMALL.
CK_RV copyOut(const Bytes& value, CK_BYTE_PTR out, CK_ULONG_PTR outLen);

}  // namespace softtoken
