// Algorithm selection: integer codes of pages checked and turned into the
// device model's hash and cipher values, and the OpenSSL digest of a hash code
// for a key type.
#include "TesmondCore.h"

#include <algorithm>
#include <set>

#include <openssl/objects.h>

#include "Exception.h"

namespace {

// The OpenSSL digest of each hash code, by short name: OpenSSL resolves the
// name to its object number, so the number always fits the OpenSSL in use.
const struct {
    Pkcs11DeviceBase::HashType hash;
    const char* shortName;
} hashDigests[] = {
    {Pkcs11DeviceBase::HASH_TYPE_GOST3411_94, "md_gost94"},
    {Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256, "md_gost12_256"},
    {Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512, "md_gost12_512"},
    {Pkcs11DeviceBase::HASH_TYPE_MD5, "MD5"},
    {Pkcs11DeviceBase::HASH_TYPE_SHA1, "SHA1"},
    {Pkcs11DeviceBase::HASH_TYPE_SHA256, "SHA256"},
    {Pkcs11DeviceBase::HASH_TYPE_SHA512, "SHA512"},
};

// The value as one of the codes of the list; BadParamsException with the
// comment otherwise.
template <typename Code>
Code codeFromInt(int value, const std::vector<Code>& codes, const char* comment) {
    const auto found = std::find_if(codes.begin(), codes.end(),
                                    [value](Code code) { return static_cast<int>(code) == value; });
    if (found == codes.end()) BOOST_THROW_EXCEPTION(BadParamsException(comment));
    return *found;
}

}  // namespace

Pkcs11DeviceBase::HashType hashTypeFromInt(int value) {
    return codeFromInt(value, Pkcs11DeviceBase::hashArray, "Wrong hash algorithm");
}

Pkcs11DeviceBase::CipherAlgorithm cipherAlgFromInt(int value) {
    return codeFromInt(value, Pkcs11DeviceBase::cipherArray, "Wrong cipher algorithm");
}

int opensslHashAlgorithm(int keyType, Pkcs11DeviceBase::HashType hash) {
    typedef Pkcs11DeviceBase B;
    // The hashes each key type may sign with; built once, on the first call.
    static const std::map<int, std::set<B::HashType>> keyHashMap = {
        {NID_id_GostR3410_2001, {B::HASH_TYPE_GOST3411_94}},
        {NID_id_GostR3410_2012_256, {B::HASH_TYPE_GOST3411_12_256}},
        {NID_id_GostR3410_2012_512, {B::HASH_TYPE_GOST3411_12_512}},
        {NID_rsaEncryption, {B::HASH_TYPE_MD5, B::HASH_TYPE_SHA1, B::HASH_TYPE_SHA256, B::HASH_TYPE_SHA512}},
    };

    const auto allowed = keyHashMap.find(keyType);
    if (allowed == keyHashMap.end()) BOOST_THROW_EXCEPTION(BadParamsException("Wrong key type"));
    if (allowed->second.count(hash) == 0) BOOST_THROW_EXCEPTION(BadParamsException("Wrong hash algorithm"));

    const auto row = std::find_if(std::begin(hashDigests), std::end(hashDigests),
                                  [hash](const auto& digest) { return digest.hash == hash; });
    const int number = OBJ_sn2nid(row->shortName);
    if (number == NID_undef)
        BOOST_THROW_EXCEPTION(InternalErrorException() << tag_comment("Digest unknown to OpenSSL"));
    return number;
}
