#include "calls.h"

#include <algorithm>
#include <cstring>

namespace softtoken {

CallInfo& CallInfo::withMechanism(CK_MECHANISM_PTR m) {
    if (!m) return *this;
    mechanism = m->mechanism;
    if (!m->pParameter) return *this;
    const auto* p = static_cast<const unsigned char*>(m->pParameter);
    if (m->mechanism == CKM_GOSTR3410_DERIVE && m->ulParameterLen == sizeof(CK_GOSTR3410_DERIVE_PARAMS)) {
        // The structure holds pointers: record kdf, public value and UKM instead.
        const auto* d = static_cast<const CK_GOSTR3410_DERIVE_PARAMS*>(m->pParameter);
        parameter = ulongBytes(d->kdf);
        if (d->pPublicData)
            parameter.insert(parameter.end(), d->pPublicData, d->pPublicData + d->ulPublicDataLen);
        if (d->pUKM) parameter.insert(parameter.end(), d->pUKM, d->pUKM + d->ulUKMLen);
    } else {
        parameter.assign(p, p + m->ulParameterLen);
    }
    return *this;
}

CallInfo& CallInfo::withTemplate(CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    Template& tmpl = templates.emplace_back();
    for (CK_ULONG i = 0; t && i < n; ++i) {
        const auto* p = static_cast<const unsigned char*>(t[i].pValue);
        tmpl.emplace_back(t[i].type, p && t[i].ulValueLen != CK_UNAVAILABLE_INFORMATION
                                         ? Bytes(p, p + t[i].ulValueLen)
                                         : Bytes());
    }
    return *this;
}

CallInfo& CallInfo::withTypes(CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    Template& tmpl = templates.emplace_back();
    for (CK_ULONG i = 0; t && i < n; ++i) tmpl.emplace_back(t[i].type, Bytes());
    return *this;
}

CallInfo& CallInfo::withOutput(const void* buffer, CK_ULONG_PTR length, std::optional<CK_ULONG> room) {
    if (buffer && length) outputs.push_back({length, room.value_or(*length), std::nullopt});
    return withReturned(length);
}

CallInfo& CallInfo::withValueOutputs(CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    for (CK_ULONG i = 0; t && i < n; ++i) {
        if (t[i].pValue) outputs.push_back({&t[i].ulValueLen, t[i].ulValueLen, t[i].type});
        returned.push_back(&t[i].ulValueLen);
    }
    return *this;
}

CallInfo& CallInfo::withReturned(CK_ULONG_PTR value) {
    if (value) returned.push_back(value);
    return *this;
}

namespace {

bool holdsAttribute(const CallInfo& info, CK_ATTRIBUTE_TYPE type) {
    for (const CallInfo::Template& tmpl : info.templates)
        for (const auto& entry : tmpl)
            if (entry.first == type) return true;
    return false;
}

// Whether a length rule changes an output: every output, or those of its attribute.
bool changedBy(const FaultRule& rule, const CallInfo::Output& output) {
    return !rule.attribute || output.attribute == rule.attribute;
}

std::optional<FaultRule> firedFault(Ctx& c, const std::string& function, const CallInfo& info) {
    auto& faults = c.st.faults;
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->function != function) continue;
        if (it->slot && it->slot != info.slot) continue;
        if (it->mechanism && it->mechanism != info.mechanism) continue;
        if (it->attribute && !holdsAttribute(info, *it->attribute)) continue;
        if (it->length && std::none_of(info.outputs.begin(), info.outputs.end(),
                                       [&](const CallInfo::Output& o) { return changedBy(*it, o); }))
            continue;
        c.changed();
        if (it->skip > 0) {
            // A matching call the rule lets pass; a later rule may still take it.
            --it->skip;
            continue;
        }
        FaultRule fired = *it;
        if (it->times > 0 && --it->times == 0) faults.erase(it);
        return fired;
    }
    return std::nullopt;
}

// An acting rule: the call does its work and keeps it, whatever it answers, and the caller is told
// the rule's rv with every handle, length and count as it passed them, as from any failed call. An
// operation the call started stays under way, and one that a failure ends still ends.
CK_RV actThenFail(const FaultRule& rule, const CallInfo& info, Ctx& c,
                  const std::function<CK_RV(Ctx&)>& body) {
    std::vector<CK_ULONG> passed;
    for (CK_ULONG_PTR p : info.returned) passed.push_back(*p);
    try {
        body(c);
    } catch (const RvError&) {
        // the work failed: its answer is lost all the same
    } catch (const crypto::CryptoError&) {}
    for (size_t i = 0; i < passed.size(); ++i) *info.returned[i] = passed[i];
    return rule.rv;
}

// A logout rule: every process's login to the call's token ends, as by `drop-logins`; a call that
// names no slot ends the logins to every token.
void endLogins(Ctx& c, const std::optional<CK_SLOT_ID>& slot) {
    for (CK_SLOT_ID id = 0; id < c.st.slots.size(); ++id)
        if (!slot || *slot == id) ++c.st.slots[id].token.loginEpoch;
    c.changed();
}

// A length rule on a call that succeeded: its outputs report the rule's length.
CK_RV reportLengths(const FaultRule& rule, const CallInfo& info) {
    for (const CallInfo::Output& output : info.outputs)
        if (changedBy(rule, output)) *output.length = rule.length->of(output.room);
    return rule.rv;
}

std::string logLine(const std::string& function, const CallInfo& info, CK_RV rv) {
    std::string line = function + " rv=" + numberText(rv);
    auto field = [&](const char* name, const std::optional<CK_ULONG>& v) {
        if (v) line += std::string(" ") + name + "=" + numberText(*v);
    };
    field("slot", info.slot);
    field("session", info.session);
    field("object", info.object);
    field("mechanism", info.mechanism);
    if (!info.parameter.empty()) line += " param=" + toHex(info.parameter);
    // "template=" for the first template, "template2=" for a second one.
    for (size_t n = 0; n < info.templates.size(); ++n) {
        const CallInfo::Template& tmpl = info.templates[n];
        if (tmpl.empty()) continue;
        line += n ? " template" + std::to_string(n + 1) + "=" : std::string(" template=");
        for (size_t i = 0; i < tmpl.size(); ++i)
            line += (i ? "," : "") + numberText(tmpl[i].first) + ":" + toHex(tmpl[i].second);
    }
    return line;
}

// The calls of an operation under way that end it when they fail, as a module ends it: every
// answer but success and CKR_BUFFER_TOO_SMALL, an injected fault included. (A successful call
// ends it in its handler unless it only asked for the length.)
struct EndedByFailure {
    const char* function;
    void (*end)(Session& s);
};
void endSign(Session& s) {
    s.sign = SignOp();
}
void endDigest(Session& s) {
    s.digest.reset();
}
void endDecrypt(Session& s) {
    s.decrypt = DecryptOp();
}
const EndedByFailure endedByFailure[] = {
    {"C_Sign", endSign},          {"EX_SignWithoutConfirmation", endSign},
    {"C_Digest", endDigest},      {"C_DigestUpdate", endDigest},
    {"C_DigestFinal", endDigest}, {"C_Decrypt", endDecrypt},
};

void endOperationOnFailure(Process& proc, const std::string& function, const CallInfo& info, CK_RV rv) {
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL || !info.session) return;
    auto session = proc.sessions.find(*info.session);
    if (session == proc.sessions.end()) return;
    for (const auto& call : endedByFailure)
        if (function == call.function) call.end(session->second);
}

}  // namespace

CK_RV runCall(const char* function, CallInfo info, const std::function<CK_RV(Ctx&)>& body, Needs needs,
              const std::function<CK_RV()>& withoutState) {
    std::lock_guard<std::recursive_mutex> guard(processMutex());
    Process& proc = process();
    if (needs == Needs::Initialized && !proc.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_RV rv = CKR_OK;
    try {
        StateLock lock;
        if (lock.folderChanged()) proc.switchFolder(lock.state());
        Ctx c{proc, lock, lock.state()};
        if (info.session && !info.slot) {
            auto it = proc.sessions.find(*info.session);
            if (it != proc.sessions.end()) info.slot = it->second.slot;
        }
        try {
            const std::optional<FaultRule> fault = firedFault(c, function, info);
            if (fault && fault->logout) endLogins(c, info.slot);
            if (fault && fault->acted) {
                rv = actThenFail(*fault, info, c, body);
            } else if (fault && !fault->length && !fault->logout) {
                rv = fault->rv;
            } else {
                rv = body(c);
                if (fault && fault->length && rv == CKR_OK) rv = reportLengths(*fault, info);
            }
        } catch (const RvError& e) {
            rv = e.rv();
        } catch (const crypto::CryptoError& e) {
            rv = e.rv();
        } catch (const std::bad_alloc&) {
            lock.discard();  // an unforeseen failure: keep nothing of it
            rv = CKR_HOST_MEMORY;
        } catch (...) {
            lock.discard();
            rv = CKR_GENERAL_ERROR;
        }
        // Counters and scripts used by a failing call stay used.
        lock.commit();
        if (c.st.callLog) appendCallLog(lock.folder(), logLine(function, info, rv));
    } catch (const RvError& e) {
        rv = e.rv();
        if (withoutState) {
            try {
                rv = withoutState();
            } catch (const RvError& inner) {
                rv = inner.rv();
            }
        }
    } catch (const std::bad_alloc&) {
        rv = CKR_HOST_MEMORY;
    } catch (...) {
        rv = CKR_GENERAL_ERROR;
    }
    endOperationOnFailure(proc, function, info, rv);
    return rv;
}

}  // namespace softtoken
