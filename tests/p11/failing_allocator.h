// A test program whose OpenSSL allocator can be made to fail: the token
// library then has to report an allocation failure as its own error entry.
// OpenSSL's allocator can only be replaced before its first allocation, so
// these tests run in a program of their own (failing_allocator.cpp holds its
// main).
#pragma once

#include "libp11-int.h"

#include <utility>

namespace p11test {

// While set, every allocation through OpenSSL's allocator fails.
extern bool failAllocations;

// The library and reason of the earliest queued entry; the queue is cleared.
// (OpenSSL keeps no function text for an entry queued while allocations fail.)
std::pair<int, int> takeError();

// The token library's entry of a reason, as takeError() gives it.
std::pair<int, int> tokenError(int reason);

// Takes the library number and the thread's error state before allocations fail.
void warmUp();

}  // namespace p11test
