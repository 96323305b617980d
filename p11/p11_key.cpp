// Key objects: the per-token key cache, the OpenSSL keys of token keys, key
// pair generation, deletion, sizes and the GOST public key value.

#include "libp11-int.h"

#include <openssl/ec.h>

#include <initializer_list>

namespace {

bool sameId(const PKCS11_KEY& k, const unsigned char* id, size_t len) {
    return k.id_len == len && (len == 0 || std::memcmp(k.id, id, len) == 0);
}

void destroyKey(PKCS11_KEY* key) {
    OPENSSL_free(key->label);
    OPENSSL_free(key->subject);
    if (key->evp_key != nullptr) {
        // Take the key data record back so that OpenSSL's free finds none.
        int type = EVP_PKEY_base_id(key->evp_key);
        kl_ge_key_data* kd = nullptr;
        if (type == EVP_PKEY_RSA) {
            RSA* rsa = const_cast<RSA*>(EVP_PKEY_get0_RSA(key->evp_key));
            if (rsa != nullptr) {
                kd = static_cast<kl_ge_key_data*>(RSA_get_ex_data(rsa, 0));
                RSA_set_ex_data(rsa, 0, nullptr);
            }
        } else if (type == NID_id_GostR3410_2001 || type == NID_id_GostR3410_2012_256 ||
                   type == NID_id_GostR3410_2012_512) {
            auto* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(key->evp_key));
            if (ec != nullptr) {
                kd = static_cast<kl_ge_key_data*>(EC_KEY_get_ex_data(ec, 0));
                EC_KEY_set_ex_data(ec, 0, nullptr);
            }
        }
        pkcs11_free_kl_ge_key_data(kd);
        EVP_PKEY_free(key->evp_key);
    }
    OPENSSL_free(key->id);
    OPENSSL_free(key->_private);
    std::memset(key, 0, sizeof *key);
}

// What choosing the reader of a key object gives: a reader, an object the
// cache leaves out (a key type it does not hold, or an object the token no
// longer holds), or a failure that fails the whole search.
enum class OpsChoice { Chosen, Skipped, Failed };

// Chooses the reader of a key type.
OpsChoice chooseOps(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_KEY_TYPE type,
                    const PKCS11_key_ops** ops) {
    static const unsigned char kHash2012_256[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
    static const unsigned char kHash2001[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
    if (type == CKK_RSA) {
        *ops = &pkcs11_rsa_ops;
        return OpsChoice::Chosen;
    }
    if (type == CKK_KL_GOSTR3410_512) {
        *ops = &pkcs11_gost2012_512_ops;
        return OpsChoice::Chosen;
    }
    if (type != CKK_GOSTR3410) return OpsChoice::Skipped;
    unsigned char buf[100];
    size_t len = sizeof buf;
    switch (pkcs11_getattr_req(token, object, CKA_GOSTR3411_PARAMS, buf, &len)) {
        case AttrRead::Read:
            break;
        case AttrRead::Gone:
            return OpsChoice::Skipped;
        default:
            return OpsChoice::Failed;
    }
    if (len == sizeof kHash2012_256 && std::memcmp(buf, kHash2012_256, len) == 0) {
        *ops = &pkcs11_gost2012_256_ops;
        return OpsChoice::Chosen;
    }
    if (len == sizeof kHash2001 && std::memcmp(buf, kHash2001, len) == 0) {
        *ops = &pkcs11_gost2001_ops;
        return OpsChoice::Chosen;
    }
    return OpsChoice::Failed;
}

// What building the record of a key object gave.
enum class KeyRecord {
    Added,
    LeftOut, /* a key type the cache does not hold, or an object the token no longer holds */
    Failed,  /* queued */
};

// Builds the record of one key object and adds it to the cache: private keys
// go to the front, public keys to the end.
KeyRecord addKey(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_OBJECT_CLASS cls) {
    CK_KEY_TYPE type = 0;
    size_t typeSize = sizeof type;
    switch (pkcs11_getattr_req(token, object, CKA_KEY_TYPE, &type, &typeSize)) {
        case AttrRead::Read:
            break;
        case AttrRead::Gone:
            return KeyRecord::LeftOut;
        default:
            return KeyRecord::Failed;
    }
    const PKCS11_key_ops* ops = nullptr;
    switch (chooseOps(token, object, type, &ops)) {
        case OpsChoice::Chosen:
            break;
        case OpsChoice::Skipped:
            return KeyRecord::LeftOut;
        case OpsChoice::Failed:
            return KeyRecord::Failed;
    }

    // A key without a label, a subject or an id gets none; a read the device
    // failed fails the search, so that no key is cached without what it has.
    // A key the token no longer holds is left out.
    PKCS11_KEY rec;
    std::memset(&rec, 0, sizeof rec);
    rec.isPrivate = cls == CKO_PRIVATE_KEY;
    auto* kpriv = static_cast<PKCS11_key_private*>(pkcs11_malloc(sizeof(PKCS11_key_private)));
    rec._private = kpriv;
    AttrRead read = kpriv != nullptr ? AttrRead::Read : AttrRead::Failed;
    if (read != AttrRead::Failed) read = pkcs11_getattr_text(token, object, CKA_LABEL, &rec.label);
    if (read != AttrRead::Failed && read != AttrRead::Gone)
        read = pkcs11_getattr_text(token, object, CKA_SUBJECT, &rec.subject);
    if (read != AttrRead::Failed && read != AttrRead::Gone) {
        size_t idLen = 0;
        read = pkcs11_getattr_alloc(token, object, CKA_ID, &rec.id, &idLen);
        rec.id_len = idLen;
    }
    if (read == AttrRead::Gone) {
        destroyKey(&rec);
        return KeyRecord::LeftOut;
    }
    const bool ok = read != AttrRead::Failed;
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    int n = tpriv->nkeys < 0 ? 0 : tpriv->nkeys;
    PKCS11_KEY* grown = nullptr;
    if (ok) grown = static_cast<PKCS11_KEY*>(OPENSSL_realloc(tpriv->keys, (n + 1) * sizeof(PKCS11_KEY)));
    if (grown == nullptr) {
        destroyKey(&rec);
        if (ok) pkcs11_destroy_keys(token);
        return KeyRecord::Failed;
    }
    kpriv->token = token;
    kpriv->object = object;
    kpriv->ops = ops;
    tpriv->keys = grown;
    if (rec.isPrivate && n > 0) {
        std::memmove(&grown[1], &grown[0], n * sizeof(PKCS11_KEY));
        grown[0] = rec;
    } else {
        grown[n] = rec;
    }
    tpriv->nkeys = n + 1;
    return KeyRecord::Added;
}

int findKeys(PKCS11_TOKEN* token, CK_OBJECT_CLASS cls) {
    PKCS11_SLOT* slot = TOKEN2SLOT(token);
    if (pkcs11_ensure_session(slot) != 0) return -1;
    CK_FUNCTION_LIST_PTR funcs = SLOT_FUNCS(slot);
    CK_SESSION_HANDLE session = PRIVSLOT(slot)->session;
    CK_ATTRIBUTE templ = {CKA_CLASS, &cls, sizeof cls};
    CK_RV rv = pkcs11_find_objects_init(funcs, session, &templ, 1);
    if (rv != CKR_OK) {
        pkcs11_session_failed(slot, PKCS11_F_ENUM_KEYS, rv);
        return -1;
    }
    int result = 0;
    for (;;) {
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        CK_ULONG count = 0;
        rv = funcs->C_FindObjects(session, &object, 1, &count);
        rv = Pkcs11::checkOutput(rv, count, 1);
        if (rv != CKR_OK) {
            P11err_rv(PKCS11_F_ENUM_KEYS, rv);
            result = -1;
            break;
        }
        if (count == 0) break;
        if (addKey(token, object, cls) == KeyRecord::Failed) {
            result = -1;
            break;
        }
    }
    funcs->C_FindObjectsFinal(session);
    return result;
}

// Destroys one key object (one the token is proven to hold no longer counts
// as destroyed: a search by its class and id does not find it) and its record.
int removeKey(PKCS11_TOKEN* token, int index) {
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    PKCS11_KEY* key = &tpriv->keys[index];
    const CK_OBJECT_HANDLE object = PRIVKEY(key)->object;
    const auto confirmGone = [&] {
        CK_OBJECT_CLASS cls = key->isPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
        // A key without an id is looked for among every key of its class.
        CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, key->id, key->id_len}};
        return pkcs11_confirm_gone(TOKEN2SLOT(token), object, find, key->id_len != 0 ? 2 : 1,
                                   PKCS11_F_DELETE_KEY);
    };
    if (pkcs11_destroy_object(TOKEN2SLOT(token), object, PKCS11_F_DELETE_KEY, confirmGone) != 0) return -1;
    destroyKey(&tpriv->keys[index]);
    return pkcs11_remove_entry(tpriv->keys, tpriv->nkeys, index, PKCS11_F_DELETE_KEY);
}

// One key's template of a key-pair generation.
using KeyTemplate = pkcs11_template<32>;

// Fills the two key-pair templates with the entries every key kind shares.
void commonTemplates(const PKCS11_keygen_attr_st* attr, KeyTemplate& pub, KeyTemplate& priv) {
    pub.add_ulong(CKA_CLASS, CKO_PUBLIC_KEY);
    priv.add_ulong(CKA_CLASS, CKO_PRIVATE_KEY);
    pub.add_bool(CKA_TOKEN, true);
    priv.add_bool(CKA_TOKEN, true);
    pub.add_bool(CKA_VERIFY, true);
    priv.add_bool(CKA_SIGN, true);
    pub.add_bool(CKA_PRIVATE, false);
    priv.add_bool(CKA_PRIVATE, true);
    priv.add_bool(CKA_KL_NEED_PIN, (attr->flags & PKCS11_KEYGEN_NEED_PIN) != 0);
    priv.add_bool(CKA_KL_NEED_CONFIRM, (attr->flags & PKCS11_KEYGEN_NEED_CONFIRM) != 0);
    if (attr->label != nullptr) {
        pub.add_s(CKA_LABEL, attr->label);
        priv.add_s(CKA_LABEL, attr->label);
    }
    if (attr->subject != nullptr) {
        pub.add_s(CKA_SUBJECT, attr->subject);
        priv.add_s(CKA_SUBJECT, attr->subject);
    }
    if (attr->id != nullptr && attr->id_len != 0) {
        pub.add(CKA_ID, attr->id, attr->id_len);
        priv.add(CKA_ID, attr->id, attr->id_len);
    }
    const bool journal = (attr->flags & PKCS11_KEYGEN_JOURNAL) != 0;
    pub.add_bool(CKA_KL_JOURNAL, journal);
    priv.add_bool(CKA_KL_JOURNAL, journal);
}

// Generates the pair and adds both records to the cache (a cache not loaded
// before holds only the two new keys). A template that could not be built
// fails before the module is called. Once the token made the pair it is
// generated, whatever reading it back gives: when a record cannot be built
// the cache is dropped, so the next listing reads the token, new keys
// included, instead of a cache marked loaded that lacks them.
int generatePair(PKCS11_TOKEN* token, CK_MECHANISM_TYPE mechType, KeyTemplate& pub, KeyTemplate& priv) {
    if (pub.check(PKCS11_F_GENERATE_KEY) != 0 || priv.check(PKCS11_F_GENERATE_KEY) != 0) return -1;
    PKCS11_SLOT* slot = TOKEN2SLOT(token);
    int result = -1;
    CK_OBJECT_HANDLE pubObj = 0, privObj = 0;
    if (pkcs11_ensure_session(slot) == 0) {
        CK_MECHANISM mech = {mechType, nullptr, 0};
        CK_RV rv =
            SLOT_FUNCS(slot)->C_GenerateKeyPair(PRIVSLOT(slot)->session, &mech, pub.attrs(), pub.count(),
                                                priv.attrs(), priv.count(), &pubObj, &privObj);
        if (rv != CKR_OK) {
            // The token may have made the pair all the same, its answer lost:
            // the next listing reads the token.
            pkcs11_reread_keys(token);
            P11err_rv(PKCS11_F_GENERATE_KEY, rv);
        } else {
            result = 0;
        }
    }
    if (result != 0) return -1;

    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    if (tpriv->nkeys < 0) {
        tpriv->nkeys = 0;
        tpriv->nprkeys = 0;
    }
    Openssl::quietly([&] {
        if (addKey(token, privObj, CKO_PRIVATE_KEY) == KeyRecord::Added) {
            tpriv->nprkeys = (tpriv->nprkeys < 0 ? 0 : tpriv->nprkeys) + 1;
            if (addKey(token, pubObj, CKO_PUBLIC_KEY) == KeyRecord::Added) return 0;
        }
        pkcs11_destroy_keys(token);
        return -1;
    });
    return 0;
}

}  // namespace

void pkcs11_destroy_keys(PKCS11_TOKEN* token) {
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    for (int i = tpriv->nkeys - 1; i >= 0; --i) destroyKey(&tpriv->keys[i]);
    OPENSSL_free(tpriv->keys);
    tpriv->keys = nullptr;
    tpriv->nkeys = -1;
    tpriv->nprkeys = -1;
    tpriv->rereadKeys = 0;
}

void pkcs11_reread_keys(PKCS11_TOKEN* token) {
    PRIVTOKEN(token)->rereadKeys = 1;
}

kl_ge_key_data* get_kl_ge_key_data(PKCS11_KEY* key) {
    PKCS11_SLOT* slot = KEY2SLOT(key);
    kl_ge_p11_session* s = kl_ge_p11_session_wrap(SLOT_FUNCS(slot), SLOT_EXT(slot), PRIVSLOT(slot)->session);
    if (s == nullptr) return nullptr;
    auto* kd = static_cast<kl_ge_key_data*>(pkcs11_malloc(sizeof(kl_ge_key_data)));
    if (kd == nullptr) {
        pkcs11_free_kl_ge_session(s);
        return nullptr;
    }
    kd->session = s;
    kd->object = PRIVKEY(key)->object;
    return kd;
}

// Frees a wrapper directly, without dropping a reference and without closing
// the session: the session belongs to the slot.
void pkcs11_free_kl_ge_session(kl_ge_p11_session* s) {
    if (s == nullptr) return;
    CRYPTO_THREAD_lock_free(s->lock);
    OPENSSL_free(s);
}

void pkcs11_free_kl_ge_key_data(kl_ge_key_data* kd) {
    if (kd == nullptr) return;
    pkcs11_free_kl_ge_session(kd->session);
    OPENSSL_free(kd);
}

int pkcs11_get_sig_size(const kl_ge_key_data* kd) {
    CK_KEY_TYPE type = 0;
    size_t len = sizeof type;
    if (pkcs11_getattr2(kd, CKA_KEY_TYPE, &type, &len) != 0) return 0;
    if (type == CKK_GOSTR3410) return 64;
    if (type == CKK_KL_GOSTR3410_512) return 128;
    BIGNUM* n = nullptr;
    if (pkcs11_getattr2_bn(kd, CKA_MODULUS, &n) != 0) return 0;
    int size = BN_num_bytes(n);
    BN_free(n);
    return size;
}

extern "C" {

int PKCS11_enumerate_keys(PKCS11_TOKEN* token, PKCS11_KEY** keys, unsigned int* count) {
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    if (tpriv->rereadKeys) pkcs11_destroy_keys(token);
    if (tpriv->nkeys < 0) {
        tpriv->nkeys = 0;
        int r = findKeys(token, CKO_PRIVATE_KEY);
        tpriv->nprkeys = tpriv->nkeys;
        // A session whose login ended sees no private key: a listing is
        // only complete when the login stood to its end.
        if (r != 0 || findKeys(token, CKO_PUBLIC_KEY) != 0 ||
            pkcs11_check_login(TOKEN2SLOT(token), PKCS11_F_ENUM_KEYS) != 0) {
            pkcs11_destroy_keys(token);
            return -1;
        }
    }
    *keys = tpriv->keys;
    *count = static_cast<unsigned int>(tpriv->nprkeys);
    return 0;
}

PKCS11_KEY* PKCS11_find_key_by_id(PKCS11_TOKEN* token, unsigned char* id, int id_len) {
    PKCS11_KEY* keys = nullptr;
    unsigned int n = 0;
    if (id_len < 0 || PKCS11_enumerate_keys(token, &keys, &n) != 0) return nullptr;
    PKCS11_KEY* found = nullptr;
    for (unsigned int i = 0; i < n; ++i) {
        if (!sameId(keys[i], id, static_cast<size_t>(id_len))) continue;
        if (found != nullptr) {
            P11err(PKCS11_F_FIND_KEY_BY_ID, PKCS11_KEY_DUPLICATE_ID);
            return nullptr;
        }
        found = &keys[i];
    }
    if (found == nullptr) P11err(PKCS11_F_FIND_KEY_BY_ID, PKCS11_KEY_NOT_FOUND);
    return found;
}

EVP_PKEY* PKCS11_get_private_key(PKCS11_KEY* key) {
    if (key->evp_key != nullptr) return key->evp_key;
    EVP_PKEY* pkey = EVP_PKEY_new();
    if (pkey == nullptr) return nullptr;
    if (PRIVKEY(key)->ops->get_key(key, pkey) != 0) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    key->evp_key = pkey;
    return pkey;
}

EVP_PKEY* PKCS11_get_public_key(PKCS11_KEY* key) {
    return PKCS11_get_private_key(key);
}

int PKCS11_generate_GOST_key(PKCS11_TOKEN* token, const PKCS11_keygen_attr_st* attr) {
    CK_MECHANISM_TYPE mech;
    if (attr->key_type == CKK_GOSTR3410)
        mech = CKM_GOSTR3410_KEY_PAIR_GEN;
    else if (attr->key_type == CKK_KL_GOSTR3410_512)
        mech = CKM_KL_GOSTR3410_512_KEY_PAIR_GEN;
    else
        return -1;
    if (!pkcs11_is_vendor_token(token)) return -1;

    KeyTemplate pub, priv;
    commonTemplates(attr, pub, priv);
    for (KeyTemplate* t : {&pub, &priv}) {
        t->add_ulong(CKA_KEY_TYPE, attr->key_type);
        t->add(CKA_GOSTR3410_PARAMS, attr->gost_params, attr->gost_params_len);
        if (attr->hash_params != nullptr)
            t->add(CKA_GOSTR3411_PARAMS, attr->hash_params, attr->hash_params_len);
    }
    priv.add_bool(CKA_DERIVE, (attr->flags & (PKCS11_KEYGEN_NEED_CONFIRM | PKCS11_KEYGEN_JOURNAL)) == 0);
    return generatePair(token, mech, pub, priv);
}

int PKCS11_generate_RSA_key(PKCS11_TOKEN* token, unsigned int bits, const PKCS11_keygen_attr_st* attr) {
    if (!pkcs11_is_vendor_token(token)) return -1;
    KeyTemplate pub, priv;
    commonTemplates(attr, pub, priv);
    pub.add_ulong(CKA_KEY_TYPE, CKK_RSA);
    pub.add_bool(CKA_ENCRYPT, true);
    pub.add_ulong(CKA_MODULUS_BITS, bits);
    priv.add_ulong(CKA_KEY_TYPE, CKK_RSA);
    priv.add_bool(CKA_DECRYPT, true);
    return generatePair(token, CKM_RSA_PKCS_KEY_PAIR_GEN, pub, priv);
}

int PKCS11_delete_key(PKCS11_KEY* key) {
    PKCS11_TOKEN* token = KEY2TOKEN(key);
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    size_t idLen = key->id_len;
    unsigned char* id = static_cast<unsigned char*>(OPENSSL_memdup(key->id, idLen));
    if (id == nullptr && idLen != 0) {
        P11err(PKCS11_F_DELETE_KEY, PKCS11_MEM_ERROR);
        return -1;
    }
    // The record of the pair's key of one kind (private or public), or -1.
    const auto indexOf = [&](bool isPrivate) {
        int index = -1;
        for (int i = 0; i < tpriv->nkeys; ++i)
            if (sameId(tpriv->keys[i], id, idLen) && (tpriv->keys[i].isPrivate != 0) == isPrivate) index = i;
        return index;
    };
    int privCount = 0, pubCount = 0;
    for (int i = 0; i < tpriv->nkeys; ++i)
        if (sameId(tpriv->keys[i], id, idLen)) ++(tpriv->keys[i].isPrivate ? privCount : pubCount);
    int result = -1;
    if (privCount >= 2 || pubCount >= 2) {
        P11err(PKCS11_F_DELETE_KEY, PKCS11_KEY_DUPLICATE_ID);
    } else if (privCount == 0) {
        P11err(PKCS11_F_DELETE_KEY, PKCS11_KEY_NOT_FOUND);
    } else {
        // The public key goes first: a deletion that fails half-way leaves
        // the private key, by which the pair is found and deleted again. A key
        // the token is proven to hold no longer counts as deleted.
        const int pubIndex = indexOf(false);
        result = pubIndex < 0 ? 0 : removeKey(token, pubIndex);
        if (result == 0) {
            result = removeKey(token, indexOf(true));
            if (result == 0) --tpriv->nprkeys;
        }
        // The token may have deleted a key all the same, its answer lost.
        if (result != 0) pkcs11_reread_keys(token);
    }
    OPENSSL_free(id);
    return result;
}

int PKCS11_get_key_size(PKCS11_KEY* key) {
    PKCS11_TOKEN* token = KEY2TOKEN(key);
    CK_OBJECT_HANDLE object = PRIVKEY(key)->object;
    CK_KEY_TYPE type = 0;
    if (pkcs11_getattr(token, object, CKA_KEY_TYPE, &type, sizeof type) != 0) return 0;
    if (type == CKK_GOSTR3410) return key->isPrivate ? 32 : 64;
    BIGNUM* n = nullptr;
    if (pkcs11_getattr_bn(token, object, CKA_MODULUS, &n) != 0) return 0;
    int size = (BN_num_bits(n) + 7) / 8;
    BN_free(n);
    return size;
}

int PKCS11_get_GOST_public_key_value(PKCS11_KEY* key, unsigned char* buf, unsigned long len) {
    PKCS11_TOKEN* token = KEY2TOKEN(key);
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    PKCS11_KEY* pub = nullptr;
    for (int i = tpriv->nprkeys < 0 ? 0 : tpriv->nprkeys; i < tpriv->nkeys && pub == nullptr; ++i)
        if (sameId(tpriv->keys[i], key->id, key->id_len)) pub = &tpriv->keys[i];
    if (pub == nullptr) {
        P11err(PKCS11_F_GOST_PUBLIC_KEY, PKCS11_KEY_NOT_FOUND);
        return 0;
    }
    if (pkcs11_ensure_session(TOKEN2SLOT(token)) != 0) return 0;
    CK_OBJECT_HANDLE object = PRIVKEY(pub)->object;
    CK_KEY_TYPE type = 0;
    if (pkcs11_getattr(token, object, CKA_KEY_TYPE, &type, sizeof type) != 0) return 0;
    unsigned long need;
    if (type == CKK_GOSTR3410) {
        need = 64;
    } else if (type == CKK_KL_GOSTR3410_512) {
        need = 128;
    } else {
        P11err(PKCS11_F_GOST_PUBLIC_KEY, PKCS11_WRONG_KEY_TYPE);
        return 0;
    }
    if (len < need) {
        P11err(PKCS11_F_GOST_PUBLIC_KEY, PKCS11_BUFFER_TOO_SMALL);
        return 0;
    }
    size_t size = len;
    return pkcs11_getattr_var(token, object, CKA_VALUE, buf, &size) == 0 ? 1 : 0;
}

}  // extern "C"
