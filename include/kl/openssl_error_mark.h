// Openssl::ErrorMark: the guard of the ERR_set_mark / ERR_pop_to_mark pair.
// It sets a mark on this thread's OpenSSL error queue and, when it goes out of
// scope, drops every entry queued after the mark, so a step whose failure is
// expected leaves nothing behind on any way out. keep() instead leaves those
// entries queued and only removes the mark (ERR_clear_last_mark). Every layer
// uses it (or quietly() below) instead of writing the pair by hand.
//
// Openssl::CleanErrorQueue: empties this thread's error queue when it is made
// and again when it goes out of scope, for a unit of work that must neither
// answer with errors queued before it nor leave its own behind.
#pragma once

#include <openssl/err.h>

namespace Openssl {

class ErrorMark {
public:
    ErrorMark() { ERR_set_mark(); }
    ~ErrorMark() {
        if (m_set) ERR_pop_to_mark();
    }
    ErrorMark(const ErrorMark&) = delete;
    ErrorMark& operator=(const ErrorMark&) = delete;

    // Keeps what was queued since the mark; the guard then does nothing more.
    void keep() {
        if (m_set) ERR_clear_last_mark();
        m_set = false;
    }

private:
    bool m_set = true;
};

class CleanErrorQueue {
public:
    CleanErrorQueue() { ERR_clear_error(); }
    ~CleanErrorQueue() { ERR_clear_error(); }
    CleanErrorQueue(const CleanErrorQueue&) = delete;
    CleanErrorQueue& operator=(const CleanErrorQueue&) = delete;
};

// Runs one step under an ErrorMark and answers its result: a step whose
// failure is no error leaves nothing on the queue.
template <typename Step>
auto quietly(Step step) {
    const ErrorMark mark;
    return step();
}

}  // namespace Openssl
