#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QByteArrayView>

// Noise_XX_25519_ChaChaPoly_SHA256 and Noise_XX_25519_AESGCM_SHA256, exactly as the Noise
// Protocol Framework (revision 34) defines them: the handshake over libsodium's primitives, the
// AEAD through OpenSSL's libcrypto, which is two to three times faster at bulk records. Pure: no
// sockets, no threads.
struct evp_cipher_ctx_st;

namespace glw::noise {

// The cipher of a handshake and of the transport it leads to.
enum class Cipher : std::uint8_t { CHACHAPOLY, AESGCM };
const char* protocol_name(Cipher cipher);
// AES-GCM runs only where the processor has AES instructions; ChaChaPoly runs everywhere.
bool available(Cipher cipher);

inline constexpr std::size_t DHLEN = 32;
inline constexpr std::size_t HASHLEN = 32;
inline constexpr std::size_t KEYLEN = 32;
inline constexpr std::size_t TAGLEN = 16;
// The framework's own bound on any message.
inline constexpr std::size_t MAX_MESSAGE = 65535;

using Key = std::array<std::uint8_t, KEYLEN>;
using Hash = std::array<std::uint8_t, HASHLEN>;
using PublicKey = std::array<std::uint8_t, DHLEN>;

// Initialises libsodium once; false if it cannot run here.
bool ready();

struct KeyPair {
    std::array<std::uint8_t, DHLEN> secret{};
    PublicKey public_key{};

    static KeyPair generate();
    static KeyPair from_secret(QByteArrayView secret);
    ~KeyPair();
};

// A key bound once to one cipher context: each use sets only the nonce. A context serves one
// thread at a time; threads sealing with the same key each take their own.
class Aead {
public:
    Aead(Cipher cipher, const Key& key);
    Aead(const Aead&) = delete;
    Aead& operator=(const Aead&) = delete;
    ~Aead();

    Cipher cipher() const { return _cipher; }
    // length bytes at plaintext become length bytes at out and the tag at tag, under nonce n.
    // out is plaintext itself or does not overlap it.
    bool seal(std::uint64_t n, std::uint8_t* out, std::uint8_t* tag, const std::uint8_t* plaintext,
              std::size_t length, QByteArrayView ad = {});
    // The reverse; false when the tag does not match, and out then holds zeros, never
    // plaintext that failed its check.
    bool open(std::uint64_t n, std::uint8_t* out, const std::uint8_t* ciphertext, std::size_t length,
              const std::uint8_t* tag, QByteArrayView ad = {});

private:
    void _nonce_bytes(std::uint64_t n, unsigned char out[12]) const;
    const Cipher _cipher;
    evp_cipher_ctx_st* _ctx = nullptr;
};

// One direction's key and nonce. Used by one thread only.
class CipherState {
public:
    explicit CipherState(Cipher cipher = Cipher::CHACHAPOLY)
        : _cipher(cipher) {}
    CipherState(const CipherState&) = delete;
    CipherState& operator=(const CipherState&) = delete;
    CipherState(CipherState&& other) noexcept;
    CipherState& operator=(CipherState&& other) noexcept;
    ~CipherState();

    void initialize_key(const Key& key);
    bool has_key() const { return _has_key; }
    Cipher cipher() const { return _cipher; }
    std::uint64_t nonce() const { return _n; }
    // Tests only: the framework's SetNonce.
    void set_nonce(std::uint64_t n) { _n = n; }
    // Takes count nonces at once for records sealed or opened elsewhere, and returns the
    // first; nullopt (nothing taken) without a key or when they would run past the last.
    std::optional<std::uint64_t> take_nonces(std::uint64_t count);
    // Another context with this state's key, for a thread of its own; null without a key.
    std::unique_ptr<Aead> make_aead() const;

    // Appends the ciphertext (plaintext plus the tag) to out; without a key the plaintext
    // itself. False once the nonces are used up.
    bool encrypt_with_ad(QByteArrayView ad, QByteArrayView plaintext, QByteArray& out);
    // Appends the plaintext to out; false (out unchanged, nonce unchanged) when the
    // ciphertext fails its check.
    bool decrypt_with_ad(QByteArrayView ad, QByteArrayView ciphertext, QByteArray& out);
    // The same over a caller's buffers, without a copy: length bytes of plaintext become
    // length+TAGLEN bytes of ciphertext at out. out is plaintext itself or does not overlap it.
    bool encrypt_to(std::uint8_t* out, const std::uint8_t* plaintext, std::size_t length);
    // length bytes of ciphertext (tag included) become length-TAGLEN bytes of plaintext at out,
    // which is the ciphertext itself or does not overlap it.
    bool decrypt_to(std::uint8_t* out, const std::uint8_t* ciphertext, std::size_t length);

private:
    // The AEAD itself, detached tag, for this state's cipher and nonce; the nonce moves on
    // only when it succeeds.
    bool _seal(std::uint8_t* out, std::uint8_t* tag, const std::uint8_t* plaintext, std::size_t length,
               QByteArrayView ad);
    bool _open(std::uint8_t* out, const std::uint8_t* ciphertext, std::size_t length, const std::uint8_t* tag,
               QByteArrayView ad);
    Cipher _cipher;
    Key _k{};
    bool _has_key = false;
    std::uint64_t _n = 0;
    std::unique_ptr<Aead> _aead;
};

class HandshakeState {
public:
    // e, when given, replaces a fresh ephemeral key (the published test vectors need it).
    HandshakeState(bool initiator, QByteArrayView prologue, const KeyPair& s,
                   std::optional<KeyPair> e = std::nullopt, Cipher cipher = Cipher::CHACHAPOLY);
    HandshakeState(const HandshakeState&) = delete;
    HandshakeState& operator=(const HandshakeState&) = delete;
    ~HandshakeState();

    bool initiator() const { return _initiator; }
    // Whether the next message is ours to write.
    bool my_turn() const;
    bool complete() const { return _message == 3; }
    // The next message, carrying payload; nullopt when it is not our turn or the message
    // would pass MAX_MESSAGE.
    std::optional<QByteArray> write_message(QByteArrayView payload);
    // The payload of the peer's next message; nullopt when it is malformed or fails its
    // check, after which the handshake cannot go on.
    std::optional<QByteArray> read_message(QByteArrayView message);
    bool failed() const { return _failed; }

    // Once complete: the handshake hash and the peer's static key.
    const Hash& handshake_hash() const { return _h; }
    const PublicKey& remote_static() const { return _rs; }
    const PublicKey& local_static() const { return _s.public_key; }
    // Once complete: (ours to send with, ours to receive with).
    std::pair<CipherState, CipherState> split();

private:
    void _mix_hash(QByteArrayView data);
    void _mix_key(const std::uint8_t* input, std::size_t length);
    bool _encrypt_and_hash(QByteArrayView plaintext, QByteArray& out);
    bool _decrypt_and_hash(QByteArrayView ciphertext, QByteArray& out);
    bool _dh(const KeyPair& local, const PublicKey& remote);

    const bool _initiator;
    const Cipher _cipher_kind;
    int _message = 0;
    bool _failed = false;
    KeyPair _s;
    KeyPair _e;
    PublicKey _rs{};
    PublicKey _re{};
    Hash _ck{};
    Hash _h{};
    CipherState _cipher;
};

// HKDF of the framework with two or three outputs, over HMAC-SHA256.
void hkdf(const Hash& chaining_key, QByteArrayView input, Hash& out1, Hash& out2, Hash* out3 = nullptr);

} // namespace glw::noise
