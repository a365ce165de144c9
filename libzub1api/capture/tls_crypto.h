// What decrypting a TLS record takes, all of it done by OpenSSL's libcrypto:
// the AEAD ciphers (AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305) through
// EVP, the TLS 1.3 key schedule's HKDF-Expand-Label through the HKDF KDF,
// and the TLS 1.2 key expansion through the TLS1-PRF KDF. Nothing of the
// cryptography is written here; this only lays out labels, nonces and
// additional data as the protocols define them.
#ifndef WQ5_LIBZUB1API_CAPTURE_TLS_CRYPTO_H
#define WQ5_LIBZUB1API_CAPTURE_TLS_CRYPTO_H

#include <cstddef>
#include <cstdint>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace zub1sim {
namespace capture {

enum class Aead : uint8_t { AES_128_GCM, AES_256_GCM, CHACHA20_POLY1305 };

struct CipherSuite {
    uint16_t id;
    Aead aead;
    bool sha384;  // the suite's hash (TLS 1.3 key schedule, TLS 1.2 PRF): SHA-384, else SHA-256
};

// The suite with IANA number `id` when it is decrypted: TLS 1.3's three
// and TLS 1.2's AEAD suites with AES-GCM or ChaCha20-Poly1305 (ECDHE, DHE
// or RSA key exchange); null for every other (CBC, RC4, ...).
const CipherSuite* decryptedSuite(uint16_t id);

// Frees what libcrypto keeps for the calling thread (its error queue, which
// derivations fill). libcrypto does so itself when a thread ends, except
// after its own exit handler ran: a capture that ends at the process's exit
// calls this from each of its threads.
void releaseThreadState();

size_t keySize(Aead aead);
size_t hashSize(const CipherSuite& suite);

// TLS 1.3 (RFC 8446, 7.1): HKDF-Expand-Label(secret, label, "", size).
bool expandLabel(const CipherSuite& suite, const uint8_t* secret, size_t secretSize, const char* label, uint8_t* out,
                 size_t size);

// TLS 1.2 (RFC 5246, 6.3): `size` bytes of PRF(master, "key expansion",
// server random + client random).
bool keyBlock(const CipherSuite& suite, const uint8_t* master, size_t masterSize, const uint8_t* clientRandom,
              const uint8_t* serverRandom, uint8_t* out, size_t size);

// The protection of one direction of a connection: its key, its IV and
// its record sequence number.
class RecordCipher {
public:
    static constexpr size_t TAG = 16;

    RecordCipher() = default;
    ~RecordCipher();
    RecordCipher(const RecordCipher&) = delete;
    RecordCipher& operator=(const RecordCipher&) = delete;

    // TLS 1.3: the key and IV of a traffic secret; the sequence starts at 0.
    bool useSecret(const CipherSuite& suite, const uint8_t* secret, size_t size);
    // TLS 1.3 KeyUpdate: the next generation of the traffic secret.
    bool update();
    // TLS 1.2: a key and its IV (GCM: the 4-byte salt; ChaCha20: 12 bytes).
    bool useKey(const CipherSuite& suite, const uint8_t* key, const uint8_t* iv);

    bool ready() const { return m_ctx != nullptr; }

    // Opens one record: `header` its 5 bytes, `body` the `size` bytes after
    // them. The plaintext goes to `out` (room for `size` bytes), its length
    // to `length`; in TLS 1.3 the inner content type is taken off the end
    // into `type` (else `type` is the header's). False when the record
    // fails its authentication tag or cannot be a record of this cipher;
    // the sequence number moves on only for a record that opens.
    bool open(const uint8_t* header, const uint8_t* body, size_t size, uint8_t* out, size_t& length, uint8_t& type);

private:
    bool setKey(const CipherSuite& suite, const uint8_t* key);

    EVP_CIPHER_CTX* m_ctx = nullptr;
    CipherSuite m_suite{};
    bool m_tls13 = false;
    uint8_t m_iv[12] = {};
    uint8_t m_secret[48] = {};  // TLS 1.3: the current traffic secret
    size_t m_secretSize = 0;
    uint64_t m_sequence = 0;
};

}  // namespace capture
}  // namespace zub1sim

#endif
