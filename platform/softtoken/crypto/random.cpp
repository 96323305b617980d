// Random bytes from OpenSSL's default generator.
#include "internal.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace softtoken {
namespace crypto {

using namespace detail;

Bytes randomBytes(size_t count) {
    const Openssl::ErrorMark guard;
    Bytes out(count);
    for (size_t done = 0; done < count;) {
        // RAND_bytes takes an int length, so larger requests are filled in INT_MAX-sized chunks;
        // count 0 skips the loop and returns an empty vector.
        const size_t chunk = std::min<size_t>(count - done, INT_MAX);
        check(RAND_bytes(out.data() + done, static_cast<int>(chunk)) == 1, "RAND_bytes");
        done += chunk;
    }
    return out;
}

}  // namespace crypto
}  // namespace softtoken
