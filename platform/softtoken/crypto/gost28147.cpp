// GOST 28147-89 (RFC 5830) as the key wrap of RFC 4357 needs it: the block
// cipher (ECB), CFB for the KEK diversification and the MAC
// ("imitovstavka"). Byte order is the usual one: each 32-bit half and each
// key word little-endian.
#include "internal.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>

namespace softtoken {
namespace crypto {
namespace detail {

// k[i] substitutes the i-th 4-bit group, counting from the least significant.
struct Gost28147Sbox {
    const unsigned char* oid;  // DER with tag and length
    // Length of the whole DER encoding, which gost28147Sbox compares in full.
    std::size_t oidLen;
    unsigned char k[8][16];
};

namespace {

const unsigned char kOidCryptoProA[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01};
const unsigned char kOidTc26Z[] = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01};

// id-Gost28147-89-CryptoPro-A-ParamSet (RFC 4357) and id-tc26-gost-28147-param-Z (RFC 7836).
const Gost28147Sbox kSboxes[] = {
    {kOidCryptoProA,
     sizeof kOidCryptoProA,
     {{0x9, 0x6, 0x3, 0x2, 0x8, 0xB, 0x1, 0x7, 0xA, 0x4, 0xE, 0xF, 0xC, 0x0, 0xD, 0x5},
      {0x3, 0x7, 0xE, 0x9, 0x8, 0xA, 0xF, 0x0, 0x5, 0x2, 0x6, 0xC, 0xB, 0x4, 0xD, 0x1},
      {0xE, 0x4, 0x6, 0x2, 0xB, 0x3, 0xD, 0x8, 0xC, 0xF, 0x5, 0xA, 0x0, 0x7, 0x1, 0x9},
      {0xE, 0x7, 0xA, 0xC, 0xD, 0x1, 0x3, 0x9, 0x0, 0x2, 0xB, 0x4, 0xF, 0x8, 0x5, 0x6},
      {0xB, 0x5, 0x1, 0x9, 0x8, 0xD, 0xF, 0x0, 0xE, 0x4, 0x2, 0x3, 0xC, 0x7, 0xA, 0x6},
      {0x3, 0xA, 0xD, 0xC, 0x1, 0x2, 0x0, 0xB, 0x7, 0x5, 0x9, 0x4, 0x8, 0xF, 0xE, 0x6},
      {0x1, 0xD, 0x2, 0x9, 0x7, 0xA, 0x6, 0x0, 0x8, 0xC, 0x4, 0x5, 0xF, 0x3, 0xB, 0xE},
      {0xB, 0xA, 0xF, 0x5, 0x0, 0xC, 0xE, 0x8, 0x6, 0x2, 0x3, 0x9, 0x1, 0x7, 0xD, 0x4}}},
    {kOidTc26Z,
     sizeof kOidTc26Z,
     {{0xC, 0x4, 0x6, 0x2, 0xA, 0x5, 0xB, 0x9, 0xE, 0x8, 0xD, 0x7, 0x0, 0x3, 0xF, 0x1},
      {0x6, 0x8, 0x2, 0x3, 0x9, 0xA, 0x5, 0xC, 0x1, 0xE, 0x4, 0x7, 0xB, 0xD, 0x0, 0xF},
      {0xB, 0x3, 0x5, 0x8, 0x2, 0xF, 0xA, 0xD, 0xE, 0x1, 0x7, 0x4, 0xC, 0x9, 0x6, 0x0},
      {0xC, 0x8, 0x2, 0x1, 0xD, 0x4, 0xF, 0x6, 0x7, 0x0, 0xA, 0x5, 0x3, 0xE, 0x9, 0xB},
      {0x7, 0xF, 0x5, 0xA, 0x8, 0x1, 0x6, 0xD, 0x0, 0x9, 0x3, 0xE, 0xB, 0x4, 0x2, 0xC},
      {0x5, 0xD, 0xF, 0x6, 0x9, 0x2, 0xC, 0xA, 0xB, 0x7, 0x8, 0x1, 0x4, 0x3, 0xE, 0x0},
      {0x8, 0xE, 0x2, 0x5, 0x6, 0x9, 0x1, 0xC, 0xF, 0x4, 0xB, 0x0, 0xD, 0xA, 0x3, 0x7},
      {0x1, 0x7, 0xE, 0xD, 0x0, 0x5, 0x8, 0x3, 0x4, 0xF, 0xA, 0x6, 0x9, 0xC, 0xB, 0x2}}},
};

}  // namespace

// An empty OID selects the first table. Otherwise the DER must match a table's encoding byte for
// byte, and anything else fails with CKR_MECHANISM_PARAM_INVALID.
const Gost28147Sbox& gost28147Sbox(const Bytes& cipherParamsOid) {
    if (cipherParamsOid.empty()) return kSboxes[0];
    for (const Gost28147Sbox& sbox : kSboxes)
        if (cipherParamsOid.size() == sbox.oidLen &&
            std::equal(cipherParamsOid.begin(), cipherParamsOid.end(), sbox.oid))
            return sbox;
    fail(CKR_MECHANISM_PARAM_INVALID, "unknown GOST 28147-89 parameter set");
}

}  // namespace detail

using namespace detail;

namespace {

constexpr std::size_t kBlock = 8;
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kUkmLen = 8;
// The MAC keeps the first four bytes of the final state.
constexpr std::size_t kMacLen = 4;

uint32_t load32(const unsigned char* p) {
    // Little-endian: the bytes 01 02 03 04 load as 0x04030201.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store32(uint32_t v, unsigned char* p) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

class Gost28147 {
public:
    // Reads exactly 32 bytes, so callers check the length first with requireKey or an equal test.
    // The words are copied, so later changes to key do not reach the cipher.
    Gost28147(const Bytes& key, const Gost28147Sbox& sbox)
        : sbox_(sbox) {
        for (int i = 0; i < 8; ++i) key_[i] = load32(key.data() + 4 * i);
    }
    // Clears the copied key words on destruction.
    ~Gost28147() { OPENSSL_cleanse(key_, sizeof key_); }

    // 32 rounds: key words 0..7 three times, then 7..0 (encryption) or the reverse order (decryption).
    void encrypt(const unsigned char* in, unsigned char* out) const { crypt(in, out, true); }
    void decrypt(const unsigned char* in, unsigned char* out) const { crypt(in, out, false); }

    // The MAC's 16 rounds (key words 0..7 twice) on the running state.
    void macRounds(unsigned char* state) const {
        uint32_t n1 = load32(state), n2 = load32(state + 4);
        for (int r = 0; r < 16; ++r) round(n1, n2, key_[r % 8]);
        store32(n1, state);
        store32(n2, state + 4);
    }

private:
    uint32_t f(uint32_t x) const {
        uint32_t y = 0;
        // Each 4-bit group i of x passes through row k[i], and the assembled word is then rotated
        // left by 11 bits.
        for (int i = 0; i < 8; ++i) y |= uint32_t(sbox_.k[i][(x >> (4 * i)) & 0xF]) << (4 * i);
        return y << 11 | y >> 21;
    }
    void round(uint32_t& n1, uint32_t& n2, uint32_t k) const {
        const uint32_t t = n1;
        // The addition wraps mod 2^32 before substitution, and the old n1 becomes the new n2, as
        // in a Feistel step.
        n1 = n2 ^ f(n1 + k);
        n2 = t;
    }
    void crypt(const unsigned char* in, unsigned char* out, bool forward) const {
        uint32_t n1 = load32(in), n2 = load32(in + 4);
        for (int r = 0; r < 32; ++r) {
            // Encryption takes key words in ascending order for rounds 0..23 and descending for
            // 24..31; decryption ascends only for rounds 0..7. For example, forward round 25 uses
            // key_[7 - 1] = key_[6].
            const bool ascending = forward ? r < 24 : r < 8;
            round(n1, n2, key_[ascending ? r % 8 : 7 - r % 8]);
        }
        // The last round does not swap the halves.
        store32(n2, out);
        store32(n1, out + 4);
    }

    uint32_t key_[8];
    // Held by reference; every table it can point at is static.
    const Gost28147Sbox& sbox_;
};

void requireKey(const Bytes& key) {
    if (key.size() != kKeyLen) fail(CKR_KEY_SIZE_RANGE, "GOST 28147-89 keys are 32 bytes");
}

void requireUkm(const Bytes& ukm) {
    if (ukm.size() != kUkmLen) fail(CKR_MECHANISM_PARAM_INVALID, "UKM must be 8 bytes");
}

// MAC of whole blocks with the UKM as initial state (RFC 4357, gost28147IMIT).
Bytes mac(const Gost28147& cipher, const Bytes& iv, const unsigned char* data, std::size_t len) {
    unsigned char state[kBlock];
    // The IV is copied into an 8-byte state, so it must be exactly 8 bytes; requireUkm ensures
    // this for both callers here.
    std::copy(iv.begin(), iv.end(), state);
    // len must be a multiple of 8, and each block is XORed into the state before 16 rounds. Both
    // callers pass a 32-byte key, which is four blocks.
    for (std::size_t off = 0; off < len; off += kBlock) {
        for (std::size_t i = 0; i < kBlock; ++i) state[i] ^= data[off + i];
        cipher.macRounds(state);
    }
    return Bytes(state, state + kMacLen);
}

}  // namespace

// Makes eight passes, one per UKM byte, each turning the current 32-byte key into the next; the
// last result replaces the KEK.
Bytes kekDiversify(const Bytes& kek, const Bytes& ukm, const Bytes& cipherParamsOid) {
    const Openssl::ErrorMark guard;
    requireKey(kek);
    requireUkm(ukm);
    const Gost28147Sbox& sbox = gost28147Sbox(cipherParamsOid);
    Bytes k = kek;
    for (std::size_t i = 0; i < kUkmLen; ++i) {
        // IV = (sum of key words whose UKM bit is set) || (sum of the others), mod 2^32 each.
        uint32_t s1 = 0, s2 = 0;
        for (int j = 0; j < 8; ++j) {
            const uint32_t word = load32(k.data() + 4 * j);
            // Bit j of the UKM byte selects word j, so a byte of 0x05 puts words 0 and 2 into s1
            // and the other six into s2.
            if ((ukm[i] >> j) & 1)
                s1 += word;
            else
                s2 += word;
        }
        unsigned char iv[kBlock];
        store32(s1, iv);
        store32(s2, iv + 4);
        // K(i+1) = CFB encryption of K(i) under K(i) with that IV.
        const Gost28147 cipher(k, sbox);
        for (std::size_t off = 0; off < kKeyLen; off += kBlock) {
            unsigned char gamma[kBlock];
            cipher.encrypt(iv, gamma);
            // In CFB, each ciphertext block is written into k and also becomes the IV for the next
            // block.
            for (std::size_t b = 0; b < kBlock; ++b) iv[b] = k[off + b] ^= gamma[b];
        }
    }
    return k;
}

// The output is 36 bytes: the 32-byte key encrypted block by block under the KEK, followed by a
// 4-byte MAC of the plaintext key with the UKM as its initial state.
Bytes gost28147Wrap(const Bytes& kek, const Bytes& ukm, const Bytes& key, const Bytes& cipherParamsOid) {
    const Openssl::ErrorMark guard;
    requireKey(kek);
    requireUkm(ukm);
    if (key.size() != kKeyLen) fail(CKR_KEY_SIZE_RANGE, "only 32-byte keys can be wrapped");
    const Gost28147 cipher(kek, gost28147Sbox(cipherParamsOid));
    Bytes wrapped(kKeyLen);
    for (std::size_t off = 0; off < kKeyLen; off += kBlock)
        cipher.encrypt(key.data() + off, wrapped.data() + off);
    const Bytes tag = mac(cipher, ukm, key.data(), key.size());
    wrapped.insert(wrapped.end(), tag.begin(), tag.end());
    return wrapped;
}

Bytes gost28147Unwrap(const Bytes& kek, const Bytes& ukm, const Bytes& wrapped,
                      const Bytes& cipherParamsOid) {
    const Openssl::ErrorMark guard;
    requireKey(kek);
    requireUkm(ukm);
    // Anything other than 32 bytes of ciphertext plus a 4-byte MAC is rejected before decryption.
    if (wrapped.size() != kKeyLen + kMacLen) fail(CKR_WRAPPED_KEY_INVALID, "wrapped key must be 36 bytes");
    const Gost28147 cipher(kek, gost28147Sbox(cipherParamsOid));
    Bytes key(kKeyLen);
    for (std::size_t off = 0; off < kKeyLen; off += kBlock)
        cipher.decrypt(wrapped.data() + off, key.data() + off);
    const Bytes tag = mac(cipher, ukm, key.data(), key.size());
    // The MAC is recomputed over the decrypted key and compared in constant time. On a mismatch,
    // the decrypted key is wiped before the failure is raised.
    if (CRYPTO_memcmp(tag.data(), wrapped.data() + kKeyLen, kMacLen) != 0) {
        OPENSSL_cleanse(key.data(), key.size());
        fail(CKR_WRAPPED_KEY_INVALID, "wrapped key MAC does not match");
    }
    return key;
}

}  // namespace crypto
}  // namespace softtoken
