/*
 * Checks AES payload encryption at three levels: the cipher wrapper against known answers, the
 * table that picks algorithm and key from an encryption type and a backend, and the derivation of
 * session keys from a name. Ciphers are built either directly from key bytes or through the table,
 * so the first kind serves as reference for the second. The default texts are shared by the whole
 * process, so the test that replaces them restores them at its end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zelt/zelt.h"
#include "zelt/zelt_cipher.h"
#include "zsys/evpossl.h"
#include "zsys/payload_cipher.h"

namespace {

// Reads two digits per byte, so 2b7e becomes 0x2b and 0x7e; a leftover odd digit at the end is
// dropped.
std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

struct EvpDeleter {
    void operator()(EVPOSSL* e) const { EVPOSSL_Destroy(e); }
};
using Cipher = std::unique_ptr<EVPOSSL, EvpDeleter>;

// ECB takes no IV, hence nullptr and 0. The key may be longer than the type needs: the test of the
// tails gives 32 bytes to AES-128 as well.
Cipher keyed(int32_t type, int32_t direction, const std::vector<uint8_t>& key) {
    Cipher c(EVPOSSL_Create(type, direction));
    EXPECT_NE(nullptr, c);
    EXPECT_EQ(0, EVPOSSL_SetKey(c.get(), key.data(), static_cast<int32_t>(key.size()), nullptr, 0));
    return c;
}

// Works in place on its own copy. The direction was fixed when the cipher was made, so the same
// call also decrypts. The returned count must include a tail that stays clear.
std::vector<uint8_t> run(EVPOSSL* c, std::vector<uint8_t> data) {
    EXPECT_EQ(static_cast<int32_t>(data.size()),
              EVPOSSL_Encrypt(c, data.data(), static_cast<int32_t>(data.size()), data.data()));
    return data;
}

// Known-answer vectors: FIPS-197 appendix C and SP 800-38A F.1.1 / F.1.5 (ECB).
struct Vector {
    int32_t evpType;
    const char* key;
    const char* plain;
    const char* cipher;
};
const Vector kVectors[] = {
    {EVP_TYPE_AES128_ECB, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {EVP_TYPE_AES256_ECB, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {EVP_TYPE_AES128_ECB, "2b7e151628aed2a6abf7158809cf4f3c",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {EVP_TYPE_AES256_ECB, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
};

// A session key buffer holding the given bytes, zero-filled to 64.
std::vector<uint8_t> key_buffer(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> buf(kSessionKeyBytes, 0);
    std::copy(bytes.begin(), bytes.end(), buf.begin());
    return buf;
}

Cipher from_table(int32_t type, int32_t backend, const std::vector<uint8_t>& keyBuf,
                  int32_t direction) {
    // A start value that is not null shows whether the call stores its result: for clear data it
    // must write null and still return 0, which the callers check.
    EVPOSSL* out = reinterpret_cast<EVPOSSL*>(1);
    EXPECT_EQ(0, zelt_payload_cipher_create(type, backend, keyBuf.data(), direction, &out));
    return Cipher(out);
}

}  // namespace

TEST(Cipher, KnownAnswersThroughTheWrapperAndTheTypeTable) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.key);
        const auto key = hex(v.key), plain = hex(v.plain), want = hex(v.cipher);
        Cipher enc = keyed(v.evpType, EVP_DIR_ENCRYPT, key);
        EXPECT_EQ(want, run(enc.get(), plain));
        Cipher dec = keyed(v.evpType, EVP_DIR_DECRYPT, key);
        EXPECT_EQ(plain, run(dec.get(), want));

        // The same key in a session buffer: WebSocket type 1 takes its first 16 bytes as an
        // AES-128 key, type 5 its first 32 bytes as an AES-256 key, on either backend.
        const bool aes128 = v.evpType == EVP_TYPE_AES128_ECB;
        const auto buf = key_buffer(key);
        // The first two vector keys begin with a zero byte, so they also tell raw bytes from text:
        // type 1 on UDP would take such a buffer for an empty key.
        Cipher viaTable = aes128 ? from_table(1, ZELT_BACKEND_WS, buf, EVP_DIR_ENCRYPT)
                                 : from_table(5, ZELT_BACKEND_UDP, buf, EVP_DIR_ENCRYPT);
        ASSERT_NE(nullptr, viaTable);
        EXPECT_EQ(want, run(viaTable.get(), plain));
    }
}

TEST(Cipher, TailsStayClearAndGroupingDoesNotMatter) {
    const auto key = hex(kVectors[3].key);
    std::vector<uint8_t> data(1316);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 3);

    for (int32_t type : {EVP_TYPE_AES128_ECB, EVP_TYPE_AES256_ECB}) {
        Cipher c = keyed(type, EVP_DIR_ENCRYPT, key);
        const std::vector<uint8_t> fifteen(data.begin(), data.begin() + 15);
        EXPECT_EQ(fifteen, run(c.get(), fifteen));

        const std::vector<uint8_t> seventeen(data.begin(), data.begin() + 17);
        const auto out17 = run(c.get(), seventeen);
        EXPECT_NE(0, std::memcmp(out17.data(), seventeen.data(), 16));
        EXPECT_EQ(seventeen[16], out17[16]);

        const auto whole = run(c.get(), data);
        EXPECT_TRUE(std::equal(data.end() - 4, data.end(), whole.end() - 4));  // 1316 % 16
        std::vector<uint8_t> pieces(data.size());
        size_t at = 0;
        // The first four pieces add up to 1312 bytes, which is 82 blocks, and the last 4 bytes are
        // the tail. A cut inside a block would leave a clear tail in the middle. ECB carries
        // nothing from block to block, so one cipher can serve all calls.
        for (size_t piece : {16u, 48u, 800u, 448u, 4u}) {
            ASSERT_EQ(static_cast<int32_t>(piece),
                      EVPOSSL_Encrypt(c.get(), data.data() + at, static_cast<int32_t>(piece),
                                      pieces.data() + at));
            at += piece;
        }
        EXPECT_EQ(whole, pieces);
    }
}

TEST(Cipher, RefusesWhatItCannotDo) {
    // An unknown type still yields an object; the refusal comes at SetKey, and a cipher that has
    // no key refuses data as well.
    Cipher unknown(EVPOSSL_Create(9, EVP_DIR_ENCRYPT));
    ASSERT_NE(nullptr, unknown);
    const uint8_t key[32] = {};
    EXPECT_EQ(-1, EVPOSSL_SetKey(unknown.get(), key, 32, nullptr, 0));
    uint8_t data[32] = {};
    EXPECT_EQ(-1, EVPOSSL_Encrypt(unknown.get(), data, 32, data));  // never keyed
    EXPECT_EQ(-1, EVPOSSL_Encrypt(nullptr, data, 32, data));
    EXPECT_EQ(0, EVPOSSL_Destroy(nullptr));
}

TEST(KeyDerivation, WritesTheDigestAndIvForTypesOneTwoAndFive) {
    const auto digest = hex("aac038da554e024b121d555ed57a6d8e");  // MD5("seg-00042" + salt)
    for (int32_t type : {1, 2, 5}) {
        uint8_t key[kSessionKeyBytes], iv[kSessionKeyBytes];
        // The defaults go in first: derivation replaces the first 16 bytes of the key, and the
        // check of key[16] relies on what the default text left behind them.
        zelt_default_session_keys(key, iv);
        ASSERT_EQ(0, zelt_generate_encrypt_key(type, "seg-00042", key, iv));
        EXPECT_EQ(digest, std::vector<uint8_t>(key, key + 16)) << type;
        EXPECT_EQ(0, key[16]);  // the rest of the default key text was shorter than 16
        EXPECT_STREQ("Ws5eKt2yBn7Hc4Mz", reinterpret_cast<char*>(iv));
        EXPECT_EQ(0, iv[63]);
    }
}

TEST(KeyDerivation, LeavesTheBuffersAloneOtherwise) {
    struct Case {
        int32_t type;
        const char* name;
        int32_t rc;
    };
    // Types 0 and 3 succeed without deriving anything, 4 and 6 are refused, and 1 and 2 are
    // refused for an empty or null name. Both buffers keep the default texts throughout.
    const Case cases[] = {{0, "n", 0},
                          {3, "n", 0},
                          {4, "n", ZELT_E_BAD_ARG},
                          {6, "n", ZELT_E_BAD_ARG},
                          {1, "", ZELT_E_BAD_ARG},
                          {2, nullptr, ZELT_E_BAD_ARG}};
    for (const auto& c : cases) {
        uint8_t key[kSessionKeyBytes], iv[kSessionKeyBytes];
        zelt_default_session_keys(key, iv);
        EXPECT_STREQ("pulmavrixtoqsed", reinterpret_cast<char*>(key));
        EXPECT_STREQ("gandolirwesbut", reinterpret_cast<char*>(iv));
        EXPECT_EQ(c.rc, zelt_generate_encrypt_key(c.type, c.name, key, iv)) << c.type;
        EXPECT_STREQ("pulmavrixtoqsed", reinterpret_cast<char*>(key)) << c.type;
        EXPECT_STREQ("gandolirwesbut", reinterpret_cast<char*>(iv)) << c.type;
    }
}

TEST(PayloadCipher, EachTypeSelectsItsKeyOnEachBackend) {
    // "name29" derives a digest whose byte 2 is zero; "name102" one whose first byte is.
    uint8_t iv[kSessionKeyBytes];
    std::vector<uint8_t> cutKey(kSessionKeyBytes), emptyKey(kSessionKeyBytes),
        builtin(kSessionKeyBytes);
    zelt_default_session_keys(builtin.data(), iv);
    zelt_default_session_keys(cutKey.data(), iv);
    ASSERT_EQ(0, zelt_generate_encrypt_key(2, "name29", cutKey.data(), iv));
    // Guards the premise of the table below: without a zero at this place, its rows could not tell
    // a key read as text from one read as raw bytes.
    ASSERT_EQ(0, cutKey[2]);
    zelt_default_session_keys(emptyKey.data(), iv);
    ASSERT_EQ(0, zelt_generate_encrypt_key(2, "name102", emptyKey.data(), iv));
    ASSERT_EQ(0, emptyKey[0]);

    // The key expected when the buffer is read as a C string: the bytes before the first zero,
    // then zeros up to n. For cutKey that is at most two digest bytes.
    auto text = [](const std::vector<uint8_t>& buf, size_t n) {
        std::vector<uint8_t> k(n, 0);
        for (size_t i = 0; i < n && buf[i]; i++) k[i] = buf[i];
        return k;
    };
    auto first = [](const std::vector<uint8_t>& buf, size_t n) {
        return std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(n));
    };
    const std::vector<uint8_t> none;
    struct Case {
        int32_t type;
        int32_t backend;
        const std::vector<uint8_t>* buf;
        int32_t evpType;
        std::vector<uint8_t> key;  // empty: the data travels clear
    };
    // Types 1 and 2 read the key as text on UDP but raw on WebSocket, so cutKey gives different
    // keys on the two. The rows of types 3, 4 and 5 expect raw bytes. An empty text key means no
    // cipher, yet the same buffer read raw still gives one.
    const Case cases[] = {
        {0, ZELT_BACKEND_UDP, &builtin, 0, none},
        {1, ZELT_BACKEND_UDP, &cutKey, EVP_TYPE_AES128_ECB, text(cutKey, 16)},
        {1, ZELT_BACKEND_WS, &cutKey, EVP_TYPE_AES128_ECB, first(cutKey, 16)},
        {2, ZELT_BACKEND_UDP, &cutKey, EVP_TYPE_AES256_ECB, text(cutKey, 32)},
        {2, ZELT_BACKEND_WS, &cutKey, EVP_TYPE_AES256_ECB, first(cutKey, 32)},
        {5, ZELT_BACKEND_UDP, &cutKey, EVP_TYPE_AES256_ECB, first(cutKey, 32)},
        {3, ZELT_BACKEND_WS, &builtin, EVP_TYPE_AES256_ECB, first(builtin, 32)},
        {4, ZELT_BACKEND_UDP, &builtin, EVP_TYPE_AES256_ECB, first(builtin, 32)},
        {4, ZELT_BACKEND_WS, &builtin, EVP_TYPE_AES256_ECB, first(builtin, 32)},
        // An empty text key: clear on both ends of a UDP transfer.
        {1, ZELT_BACKEND_UDP, &emptyKey, 0, none},
        {2, ZELT_BACKEND_UDP, &emptyKey, 0, none},
        {2, ZELT_BACKEND_WS, &emptyKey, EVP_TYPE_AES256_ECB, first(emptyKey, 32)},
    };
    // 992 bytes are 62 whole blocks, so no clear tail takes part in the comparison.
    std::vector<uint8_t> block(992);
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<uint8_t>(i);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " backend " << c.backend);
        Cipher enc = from_table(c.type, c.backend, *c.buf, EVP_DIR_ENCRYPT);
        Cipher dec = from_table(c.type, c.backend, *c.buf, EVP_DIR_DECRYPT);
        if (c.key.empty()) {
            EXPECT_EQ(nullptr, enc);
            EXPECT_EQ(nullptr, dec);
            continue;
        }
        ASSERT_NE(nullptr, enc);
        ASSERT_NE(nullptr, dec);
        // A round trip alone would pass with any key the two ends share. Comparing with a cipher
        // keyed directly shows which key and algorithm the table chose.
        Cipher reference = keyed(c.evpType, EVP_DIR_ENCRYPT, c.key);
        const auto sent = run(enc.get(), block);
        EXPECT_EQ(run(reference.get(), block), sent);
        EXPECT_EQ(block, run(dec.get(), sent));
    }
    EVPOSSL* out = nullptr;
    EXPECT_EQ(ZELT_E_BAD_ARG,
              zelt_payload_cipher_create(6, ZELT_BACKEND_UDP, builtin.data(), 0, &out));
    EXPECT_EQ(nullptr, out);
}

TEST(CipherConstants, ASettingReplacesTheBuiltInTextsUntilReset) {
    ZeltCipherConstants defaults;
    zelt_getCipherConstants(&defaults);
    EXPECT_STREQ("m4TzWc7Rb2XsNh8Ke5YgDv1Lf6Ju3PaHq9Bx0Ei7So2Gn5Ct", defaults.keySalt);

    // Short texts make each use visible: the first two fill the default buffers, the third follows
    // the name in the digest, the fourth becomes the derived IV.
    ZeltCipherConstants custom = {"k-text", "iv-text", "salt", "derived-iv"};
    ASSERT_EQ(0, zelt_setCipherConstants(&custom));
    uint8_t key[kSessionKeyBytes], iv[kSessionKeyBytes];
    zelt_default_session_keys(key, iv);
    EXPECT_STREQ("k-text", reinterpret_cast<char*>(key));
    EXPECT_STREQ("iv-text", reinterpret_cast<char*>(iv));
    ASSERT_EQ(0, zelt_generate_encrypt_key(5, "seg-00042", key, iv));
    EXPECT_EQ(hex("0cc92bb4f2998ade4ce4bbf390a03fb8"),  // MD5("seg-00042salt")
              std::vector<uint8_t>(key, key + 16));
    EXPECT_STREQ("derived-iv", reinterpret_cast<char*>(iv));

    ZeltCipherConstants unterminated = custom;
    // A text that fills its whole array has no terminating zero, so the setting is refused and the
    // one before it stays in force.
    std::memset(unterminated.keySalt, 'x', sizeof unterminated.keySalt);
    EXPECT_EQ(ZELT_E_BAD_ARG, zelt_setCipherConstants(&unterminated));
    ZeltCipherConstants now;
    zelt_getCipherConstants(&now);
    EXPECT_STREQ("salt", now.keySalt);

    // nullptr brings back the built-in texts, which the digests expected by other tests depend on.
    // The memcmp also covers the bytes after each terminator.
    ASSERT_EQ(0, zelt_setCipherConstants(nullptr));
    zelt_getCipherConstants(&now);
    EXPECT_EQ(0, std::memcmp(&defaults, &now, sizeof now));
}
