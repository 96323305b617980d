// The error model: every failure of the device model, the core and the request
// translation is an Exception with a code that pages test and a short text.
#pragma once

#include <exception>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include "ErrorCode.h"
#include "ExceptionTable.h"

// Diagnostic values carried beside the code and text; they show only in
// boost::diagnostic_information and never change what() or errorCode().
typedef boost::error_info<struct tag_comment_, std::string> tag_comment;
typedef boost::error_info<struct tag_cert_handle_, std::string> tag_cert_handle;

class Exception : public virtual std::exception, public virtual boost::exception {
public:
    ~Exception() override = default;
    const char* what() const noexcept override = 0;
    virtual int errorCode() const noexcept = 0;

    // The code of a failure that has no code of its own.
    static int defaultErrorCode() { return KL_PC_DEFAULT_ERROR; }

protected:
    Exception() = default;
    explicit Exception(const char* comment);
};

#define KL_ERROR_CTORS_PLAIN(Name)
#define KL_ERROR_CTORS_COMMENTED(Name)                                                                       \
    explicit Name(const char* comment)                                                                       \
        : Exception(comment) {}

#define KL_DECLARE_FIXED_ERROR(Name, code, text, ctors)                                                      \
    class Name : public Exception {                                                                          \
    public:                                                                                                  \
        Name() = default;                                                                                    \
        KL_ERROR_CTORS_##ctors(Name) const char* what() const noexcept override { return text; }             \
        int errorCode() const noexcept override { return code; }                                             \
    };
#define KL_DECLARE_X509_ERROR(result, Name, code, text) KL_DECLARE_FIXED_ERROR(Name, code, text, PLAIN)

KL_FIXED_ERRORS(KL_DECLARE_FIXED_ERROR)
KL_X509_ERRORS(KL_DECLARE_X509_ERROR)

#undef KL_DECLARE_X509_ERROR
#undef KL_DECLARE_FIXED_ERROR
#undef KL_ERROR_CTORS_COMMENTED
#undef KL_ERROR_CTORS_PLAIN

// An error taken from OpenSSL's error queue: its text is OpenSSL's string of
// the error and its code comes from OpensslErrorHandler.
class OpensslException : public Exception {
public:
    // Takes (and removes) the earliest entry of this thread's error queue.
    OpensslException();
    explicit OpensslException(unsigned long error);

    const char* what() const noexcept override { return m_text; }
    int errorCode() const noexcept override { return m_code; }
    // The token (through the token library or the GOST engine) answered that
    // an object the call named, a key or another object, is not there.
    bool objectGone() const noexcept;
    // The failure may come from a login the token ended: the token library
    // found it lost, or the token answered that an object is not there (a
    // session without its login sees no private object) or that no user is
    // logged in.
    bool loginMayBeLost() const noexcept;

private:
    // The token answered one of these PKCS#11 results, through the token
    // library or the GOST engine.
    bool tokenAnswered(std::initializer_list<unsigned long> answers) const noexcept;

    unsigned long m_error;
    int m_code;
    char m_text[256];
};

// Raises the earliest error of this thread's OpenSSL error queue as an
// OpensslException.
[[noreturn]] void raiseOpensslError();

// Maps an OpenSSL error (library, reason) to an error code; built once per
// process and only read afterwards.
class OpensslErrorHandler {
public:
    // One row of the mapping: an error library (the run-time number for the
    // token library and KLGE), one of its reasons (0: every reason of the
    // library without a row of its own), the name of the constant the row is
    // written with, and the code.
    struct Row {
        int library;
        unsigned long reason;
        const char* name;
        kl_pc_error_code code;
    };
    // The rows in table order, with run-time library numbers and reasons.
    static std::vector<Row> rows();

    static const OpensslErrorHandler& instance();
    kl_pc_error_code lookup(unsigned long error) const;

private:
    OpensslErrorHandler();
    std::map<int, std::map<unsigned long, kl_pc_error_code>> m_codes;
};

// Raises the certificate-verification error of a failed chain check's result
// (X509_V_ERR_*); results without a class of their own raise
// CertificateVerificationException.
[[noreturn]] void processX509Error(int error);
