// Exceptions of the framework layer.
#pragma once

#include <exception>
#include <string>

namespace FB {

// Raised from a scripting member to throw a script exception whose message is the text.
class script_error : public std::exception {
public:
    explicit script_error(const std::string& text)
        : m_text(text) {}
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};

// Wrong arguments of a scripting call: the argument conversion texts, or "Invalid Arguments".
class invalid_arguments : public script_error {
public:
    invalid_arguments()
        : script_error("Invalid Arguments") {}
    explicit invalid_arguments(const std::string& text)
        : script_error(text) {}
};

// A script value of the wrong kind for the conversion asked for. The two names say which
// kinds were involved; the message is always "bad cast".
class bad_variant_cast : public std::exception {
public:
    bad_variant_cast(const std::string& from, const std::string& to)
        : m_from(from)
        , m_to(to) {}
    const char* what() const noexcept override { return "bad cast"; }
    const std::string& from() const { return m_from; }
    const std::string& to() const { return m_to; }

private:
    std::string m_from;
    std::string m_to;
};

}  // namespace FB
