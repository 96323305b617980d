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
    // The lengths and counts the call reports for buffers it was given, each
    // with the room it was given (C_GetAttributeValue: with the attribute it
    // belongs to). Length rules change them once the call succeeded.
    struct Output {
        CK_ULONG_PTR length;
        CK_ULONG room;
        std::optional<CK_ATTRIBUTE_TYPE> attribute;
    };
    std::vector<Output> outputs;
    // Every handle, length and count the call writes back, length queries included: an acting
    // fault rule puts them back as the caller passed them.
    std::vector<CK_ULONG_PTR> returned;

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
    // Adds the output of a buffer (nothing without a buffer or a length);
    // its room is what *length holds on entry unless given.
    CallInfo& withOutput(const void* buffer, CK_ULONG_PTR length,
                         std::optional<CK_ULONG> room = std::nullopt);
    // Adds the value of each attribute asked with a buffer.
    CallInfo& withValueOutputs(CK_ATTRIBUTE_PTR t, CK_ULONG n);
    // Adds a handle, length or count the call writes back (nothing without one).
    CallInfo& withReturned(CK_ULONG_PTR value);
};

enum class Needs { Initialized, Nothing };

// withoutState, when given, runs instead of body when the shared state cannot
// be read or written (calls that must work regardless, like C_Finalize).
CK_RV runCall(const char* function, CallInfo info, const std::function<CK_RV(Ctx&)>& body,
              Needs needs = Needs::Initialized, const std::function<CK_RV()>& withoutState = nullptr);

}  // namespace softtoken
