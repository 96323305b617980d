// Running one PKCS#11 call: process mutex, initialisation check, state lock,
// fault rules, the handler, the call log, and the mapping of exceptions to
// return values.
#pragma once

#include "process.h"

#include <functional>

namespace softtoken {

// What the call log records of a call and what fault rules filter on.
struct CallInfo {
    std::optional<CK_SLOT_ID> slot;
    std::optional<CK_SESSION_HANDLE> session;
    std::optional<CK_OBJECT_HANDLE> object;
    std::optional<CK_MECHANISM_TYPE> mechanism;
    Bytes parameter;
    // The call's templates in argument order (C_GenerateKeyPair: public, then private).
    using Template = std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>;
    std::vector<Template> templates;

    static CallInfo forSlot(CK_SLOT_ID s) {
        CallInfo i;
        i.slot = s;
        return i;
    }
    static CallInfo forSession(CK_SESSION_HANDLE h) {
        CallInfo i;
        i.session = h;
        return i;
    }
    CallInfo& withObject(CK_OBJECT_HANDLE o) {
        object = o;
        return *this;
    }
    CallInfo& withMechanism(CK_MECHANISM_PTR m);
    // Adds a template; withTypes records only the attribute types (for reads).
    CallInfo& withTemplate(CK_ATTRIBUTE_PTR t, CK_ULONG n);
    CallInfo& withTypes(CK_ATTRIBUTE_PTR t, CK_ULONG n);
};

enum class Needs { Initialized, Nothing };

// withoutState, when given, runs instead of body when the shared state cannot
// be read or written (calls that must work regardless, like C_Finalize).
CK_RV runCall(const char* function, CallInfo info, const std::function<CK_RV(Ctx&)>& body,
              Needs needs = Needs::Initialized, const std::function<CK_RV()>& withoutState = nullptr);

}  // namespace softtoken
