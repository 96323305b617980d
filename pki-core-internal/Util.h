// Small shared helpers: an owning holder for OpenSSL stacks, strict Base64
// decoding and scope guards that undo partial work.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/safestack.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "Exception.h"

namespace Openssl {

// The STACK_OF type of each element type a Stack holds.
template <typename T>
struct StackOf;
template <>
struct StackOf<X509> {
    using type = STACK_OF(X509);
};
template <>
struct StackOf<X509_EXTENSION> {
    using type = STACK_OF(X509_EXTENSION);
};
template <>
struct StackOf<POLICYINFO> {
    using type = STACK_OF(POLICYINFO);
};

// Owns an OpenSSL stack and every element pushed into it. OpenSSL calls get
// the raw stack through get(); ownership never leaves the holder.
template <typename T>
class Stack {
public:
    using Deleter = void (*)(T*);
    using RawStack = typename StackOf<T>::type;

    explicit Stack(Deleter deleter)
        : m_stack(OPENSSL_sk_new_null())
        , m_deleter(deleter) {
        if (!m_stack) BOOST_THROW_EXCEPTION(OpensslException());
    }

    ~Stack() {
        while (OPENSSL_sk_num(m_stack) > 0) m_deleter(static_cast<T*>(OPENSSL_sk_pop(m_stack)));
        OPENSSL_sk_free(m_stack);
    }

    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // Appends the element and returns the new count; the element belongs to
    // the stack whether the push succeeds or not.
    int push(T* element) {
        const int count = OPENSSL_sk_push(m_stack, element);
        if (count == 0) {
            m_deleter(element);
            BOOST_THROW_EXCEPTION(OpensslException());
        }
        return count;
    }

    RawStack* get() const { return reinterpret_cast<RawStack*>(m_stack); }

private:
    OPENSSL_STACK* m_stack;
    Deleter m_deleter;
};

// The digest of an OpenSSL object number, looked up by its short name so that
// engine digests are found; OpensslException (an unsupported algorithm when
// OpenSSL queued nothing) when there is none.
const EVP_MD* digestByNumber(int number);

}  // namespace Openssl

namespace Base64 {

// Decodes the whole text strictly; raises Base64DecodeException for anything
// that is not Base64 once line feeds, carriage returns, spaces and tabs are
// removed.
std::vector<uint8_t> decodeBytes(std::string text);

template <typename Container>
Container decode(std::string text) {
    const std::vector<uint8_t> bytes = decodeBytes(std::move(text));
    return Container(bytes.begin(), bytes.end());
}

}  // namespace Base64

namespace detail {
// Writes the text of a clean-up failure to standard error; never throws.
void reportScopeGuardError() noexcept;

// Runs a guard's clean-up; its exceptions never leave the guard.
template <typename Action>
void runCleanUp(Action& action) noexcept {
    try {
        action();
    } catch (...) {
        reportScopeGuardError();
    }
}
}  // namespace detail

// Runs its action when the scope ends, normally or by an exception.
template <typename Action>
class ScopeExit {
public:
    explicit ScopeExit(Action action)
        : m_action(std::move(action)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { detail::runCleanUp(m_action); }

private:
    Action m_action;
};

// Runs its action only when the scope is left by an exception.
template <typename Action>
class ScopeFail {
public:
    explicit ScopeFail(Action action)
        : m_action(std::move(action))
        , m_exceptions(std::uncaught_exceptions()) {}
    ScopeFail(const ScopeFail&) = delete;
    ScopeFail& operator=(const ScopeFail&) = delete;
    ~ScopeFail() {
        if (std::uncaught_exceptions() > m_exceptions) detail::runCleanUp(m_action);
    }

private:
    Action m_action;
    int m_exceptions;
};
