/*
 * Runs the three-message XX handshake and then encrypts records under the keys it yields.
 * HandshakeState drives everything: write_message and read_message walk the same token order on
 * both sides, feeding transmitted bytes into _h and Diffie-Hellman results into _ck, from which
 * hkdf derives each new cipher key. CipherState pairs a key with its nonce counter and hands the
 * byte work to Aead, a reusable OpenSSL context. After the third message split() turns _ck into
 * two CipherStates, one per direction. A failure inside a handshake message is final, because _h
 * and _ck may already have moved on.
 */
#include "net/noise.h"

#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include <openssl/evp.h>
#include <sodium.h>

namespace glw::noise {

namespace {

// The fixed-size arrays of the header are handed to libsodium as raw output pointers, so a size
// mismatch would write out of bounds; it stops the build instead.
static_assert(crypto_scalarmult_curve25519_BYTES == DHLEN);
static_assert(crypto_hash_sha256_BYTES == HASHLEN);
// The header forward-declares the struct behind EVP_CIPHER_CTX to avoid including OpenSSL; this
// checks that both names mean the same type.
static_assert(std::is_same_v<EVP_CIPHER_CTX, evp_cipher_ctx_st>);

// The framework reserves the last nonce value.
constexpr std::uint64_t NONCE_LIMIT = std::numeric_limits<std::uint64_t>::max();

const unsigned char* bytes(QByteArrayView v) {
    return reinterpret_cast<const unsigned char*>(v.data());
}

QByteArrayView view(const std::uint8_t* data, std::size_t n) {
    return QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(n));
}

// HMAC-SHA256 over a followed by b, as if they were joined. The two pieces let hkdf append its
// counter byte without building a buffer.
void hmac(const std::uint8_t* key, std::size_t key_length, QByteArrayView a, QByteArrayView b,
          std::uint8_t out[HASHLEN]) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key, key_length);
    crypto_auth_hmacsha256_update(&state, bytes(a), std::size_t(a.size()));
    crypto_auth_hmacsha256_update(&state, bytes(b), std::size_t(b.size()));
    crypto_auth_hmacsha256_final(&state, out);
    sodium_memzero(&state, sizeof state);
}

} // namespace

bool ready() {
    // sodium_init returns 0 the first time, 1 if it was already done and -1 on failure, hence >=
    // 0. The static runs it once, even with several threads calling.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

const char* protocol_name(Cipher cipher) {
    return cipher == Cipher::AESGCM ? "Noise_XX_25519_AESGCM_SHA256" : "Noise_XX_25519_ChaChaPoly_SHA256";
}

bool available(Cipher cipher) {
    // libsodium detects the processor's features during its initialisation, so the AES probe below
    // has to come after it.
    if (!ready()) return false;
    return cipher == Cipher::CHACHAPOLY || crypto_aead_aes256gcm_is_available() == 1;
}

// Extract, then expand: temp_key = HMAC(chaining_key, input), out1 = HMAC(temp_key, 0x01), out2 =
// HMAC(temp_key, out1 then 0x02), and out3 likewise from out2 with 0x03. chaining_key is not read
// again once temp_key exists, so out1 may be the same array, as _mix_key relies on.
void hkdf(const Hash& chaining_key, QByteArrayView input, Hash& out1, Hash& out2, Hash* out3) {
    std::uint8_t temp_key[HASHLEN];
    hmac(chaining_key.data(), HASHLEN, input, {}, temp_key);
    const char one = 0x01, two = 0x02, three = 0x03;
    hmac(temp_key, HASHLEN, QByteArrayView(&one, 1), {}, out1.data());
    hmac(temp_key, HASHLEN, view(out1.data(), HASHLEN), QByteArrayView(&two, 1), out2.data());
    if (out3) hmac(temp_key, HASHLEN, view(out2.data(), HASHLEN), QByteArrayView(&three, 1), out3->data());
    sodium_memzero(temp_key, sizeof temp_key);
}

KeyPair KeyPair::generate() {
    ready();
    KeyPair pair;
    randombytes_buf(pair.secret.data(), pair.secret.size());
    // X25519 clamps the scalar itself, so plain random bytes serve as a secret.
    crypto_scalarmult_curve25519_base(pair.public_key.data(), pair.secret.data());
    return pair;
}

KeyPair KeyPair::from_secret(QByteArrayView secret) {
    ready();
    KeyPair pair;
    std::memcpy(pair.secret.data(), secret.data(), std::min<std::size_t>(DHLEN, std::size_t(secret.size())));
    crypto_scalarmult_curve25519_base(pair.public_key.data(), pair.secret.data());
    return pair;
}

KeyPair::~KeyPair() {
    sodium_memzero(secret.data(), secret.size());
}

Aead::Aead(Cipher cipher, const Key& key)
    : _cipher(cipher)
    , _ctx(EVP_CIPHER_CTX_new()) {
    // The key schedule is made here once; a record only sets its nonce.
    const EVP_CIPHER* kind = cipher == Cipher::AESGCM ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
    // On failure _ctx becomes null, which is how seal and open learn of it: a constructor cannot
    // return false, so they do.
    if (_ctx && EVP_EncryptInit_ex(_ctx, kind, nullptr, key.data(), nullptr) != 1) {
        EVP_CIPHER_CTX_free(_ctx);
        _ctx = nullptr;
    }
}

Aead::~Aead() {
    // Frees and wipes the key schedule.
    EVP_CIPHER_CTX_free(_ctx);
}

void Aead::_nonce_bytes(std::uint64_t n, unsigned char out[12]) const {
    // 32 bits of zeros, then the counter: little-endian for ChaChaPoly, big-endian for AES-GCM.
    std::memset(out, 0, 4);
    // For n = 0x0102 ChaChaPoly gets out[4] = 02 and out[5] = 01, while AES-GCM gets out[10] = 01
    // and out[11] = 02.
    for (int i = 0; i < 8; ++i)
        out[_cipher == Cipher::AESGCM ? 11 - i : 4 + i] = std::uint8_t(n >> (8 * i));
}

bool Aead::seal(std::uint64_t n, std::uint8_t* out, std::uint8_t* tag, const std::uint8_t* plaintext,
                std::size_t length, QByteArrayView ad) {
    // EVP takes lengths as int, so a longer record is refused before the cast could change its
    // value.
    if (!_ctx || length > std::size_t(std::numeric_limits<int>::max())) return false;
    unsigned char nonce[12];
    _nonce_bytes(n, nonce);
    int written = 0, last = 0;
    // A null cipher and key keep those set in the constructor; only the nonce is new.
    if (EVP_EncryptInit_ex(_ctx, nullptr, nullptr, nullptr, nonce) != 1) return false;
    // With a null output pointer EVP treats the input as associated data: authenticated, not
    // encrypted. It has to go in before the plaintext.
    if (!ad.empty() && EVP_EncryptUpdate(_ctx, nullptr, &written, bytes(ad), int(ad.size())) != 1)
        return false;
    if (length > 0 && EVP_EncryptUpdate(_ctx, out, &written, plaintext, int(length)) != 1) return false;
    // The tag exists only once Final has closed the record, so the order of these two calls
    // matters.
    return EVP_EncryptFinal_ex(_ctx, out + written, &last) == 1 &&
           EVP_CIPHER_CTX_ctrl(_ctx, EVP_CTRL_AEAD_GET_TAG, int(TAGLEN), tag) == 1;
}

// When out is the ciphertext itself, a failed check wipes that too, so the record cannot be tried
// again.
bool Aead::open(std::uint64_t n, std::uint8_t* out, const std::uint8_t* ciphertext, std::size_t length,
                const std::uint8_t* tag, QByteArrayView ad) {
    if (!_ctx || length > std::size_t(std::numeric_limits<int>::max())) return false;
    unsigned char nonce[12];
    _nonce_bytes(n, nonce);
    // OpenSSL's tag argument is not const, though it only reads it.
    unsigned char expected[TAGLEN];
    std::memcpy(expected, tag, TAGLEN);
    int written = 0, last = 0;
    // The Decrypt call also turns the context round, since the constructor set it up for
    // encryption and seal may have used it last. Each step runs only if the one before it
    // succeeded.
    bool ok = EVP_DecryptInit_ex(_ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
              EVP_CIPHER_CTX_ctrl(_ctx, EVP_CTRL_AEAD_SET_TAG, int(TAGLEN), expected) == 1 &&
              (ad.empty() || EVP_DecryptUpdate(_ctx, nullptr, &written, bytes(ad), int(ad.size())) == 1) &&
              (length == 0 || EVP_DecryptUpdate(_ctx, out, &written, ciphertext, int(length)) == 1);
    ok = ok && EVP_DecryptFinal_ex(_ctx, out + written, &last) == 1;
    // The check comes after the bytes are written: what failed it is not left for anyone to read.
    if (!ok && length > 0) sodium_memzero(out, length);
    return ok;
}

// The key is copied and then wiped at the source. other is left keyless with a null _aead, so
// _has_key still implies a context; until it gets a new key, its encrypt_with_ad appends plain
// bytes.
CipherState::CipherState(CipherState&& other) noexcept
    : _cipher(other._cipher)
    , _k(other._k)
    , _has_key(other._has_key)
    , _n(other._n)
    , _aead(std::move(other._aead)) {
    sodium_memzero(other._k.data(), KEYLEN);
    other._has_key = false;
}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
    // Without this test, moving a state onto itself would wipe its own key.
    if (this != &other) {
        _cipher = other._cipher;
        _k = other._k;
        _has_key = other._has_key;
        _n = other._n;
        _aead = std::move(other._aead);
        sodium_memzero(other._k.data(), KEYLEN);
        other._has_key = false;
    }
    return *this;
}

CipherState::~CipherState() {
    sodium_memzero(_k.data(), KEYLEN);
}

// The counter restarts at 0, so the key must be a new one: sealing twice with the same key and
// nonce breaks both ciphers.
void CipherState::initialize_key(const Key& key) {
    _k = key;
    _has_key = true;
    _n = 0;
    _aead = std::make_unique<Aead>(_cipher, _k);
}

std::optional<std::uint64_t> CipherState::take_nonces(std::uint64_t count) {
    // Subtracting avoids the overflow that _n + count could have. With _n two below NONCE_LIMIT, a
    // count of 2 is granted and leaves _n at the limit; a count of 3 is refused.
    if (!_has_key || NONCE_LIMIT - _n < count) return std::nullopt;
    const std::uint64_t first = _n;
    _n += count;
    return first;
}

// The new context knows nothing of _n: its user passes nonces reserved through take_nonces, or
// they would collide with this state's own.
std::unique_ptr<Aead> CipherState::make_aead() const {
    if (!_has_key) return nullptr;
    return std::make_unique<Aead>(_cipher, _k);
}

bool CipherState::_seal(std::uint8_t* out, std::uint8_t* tag, const std::uint8_t* plaintext,
                        std::size_t length, QByteArrayView ad) {
    // _aead needs no test of its own, because initialize_key sets it together with _has_key and a
    // move clears both.
    if (!_has_key || _n == NONCE_LIMIT) return false;
    if (_cipher == Cipher::AESGCM && !available(Cipher::AESGCM)) return false;
    if (!_aead->seal(_n, out, tag, plaintext, length, ad)) return false;
    ++_n;
    return true;
}

// A record that fails leaves _n where it was, so a forged one does not put the counter out of step
// with the peer's.
bool CipherState::_open(std::uint8_t* out, const std::uint8_t* ciphertext, std::size_t length,
                        const std::uint8_t* tag, QByteArrayView ad) {
    if (!_has_key || _n == NONCE_LIMIT) return false;
    if (_cipher == Cipher::AESGCM && !available(Cipher::AESGCM)) return false;
    if (!_aead->open(_n, out, ciphertext, length, tag, ad)) return false;
    ++_n;
    return true;
}

bool CipherState::encrypt_with_ad(QByteArrayView ad, QByteArrayView plaintext, QByteArray& out) {
    // Before the first Diffie-Hellman the handshake has no key, and the payload of message 0
    // passes through here unencrypted.
    if (!_has_key) {
        out.append(plaintext);
        return true;
    }
    const qsizetype at = out.size();
    const std::size_t length = std::size_t(plaintext.size());
    // Resizing can move the buffer, so neither plaintext nor ad may point into out. With 32 bytes
    // already in out and 32 of plaintext, it grows to 80: ciphertext at 32, tag at 64.
    out.resize(at + plaintext.size() + qsizetype(TAGLEN));
    auto* sealed = reinterpret_cast<std::uint8_t*>(out.data() + at);
    if (!_seal(sealed, sealed + length, bytes(plaintext), length, ad)) {
        out.resize(at);
        return false;
    }
    return true;
}

bool CipherState::decrypt_with_ad(QByteArrayView ad, QByteArrayView ciphertext, QByteArray& out) {
    if (!_has_key) {
        out.append(ciphertext);
        return true;
    }
    // A shorter input would wrap the unsigned subtraction below to a huge length.
    if (std::size_t(ciphertext.size()) < TAGLEN) return false;
    const qsizetype at = out.size();
    const std::size_t length = std::size_t(ciphertext.size()) - TAGLEN;
    out.resize(at + qsizetype(length));
    if (!_open(reinterpret_cast<std::uint8_t*>(out.data() + at), bytes(ciphertext), length,
               bytes(ciphertext) + length, ad)) {
        out.resize(at);
        return false;
    }
    return true;
}

// Unlike encrypt_with_ad this fails without a key instead of passing the plaintext through.
bool CipherState::encrypt_to(std::uint8_t* out, const std::uint8_t* plaintext, std::size_t length) {
    return _seal(out, out + length, plaintext, length, {});
}

bool CipherState::decrypt_to(std::uint8_t* out, const std::uint8_t* ciphertext, std::size_t length) {
    if (length < TAGLEN) return false;
    return _open(out, ciphertext, length - TAGLEN, ciphertext + length - TAGLEN, {});
}

HandshakeState::HandshakeState(bool initiator, QByteArrayView prologue, const KeyPair& s,
                               std::optional<KeyPair> e, Cipher cipher)
    : _initiator(initiator)
    , _cipher_kind(cipher)
    , _cipher(cipher) {
    ready();
    _s.secret = s.secret;
    _s.public_key = s.public_key;
    if (e) {
        _e.secret = e->secret;
        _e.public_key = e->public_key;
    } else {
        _e = KeyPair::generate();
    }
    // A name that fits is the initial hash as it stands, padded with zeros; a longer one is hashed.
    const QByteArrayView name(protocol_name(cipher));
    // Both names take the copy: the AESGCM one has 28 characters and is followed by 4 zeros, the
    // ChaChaPoly one has exactly 32.
    if (std::size_t(name.size()) <= HASHLEN)
        std::memcpy(_h.data(), name.data(), std::size_t(name.size()));
    else
        crypto_hash_sha256(_h.data(), bytes(name), std::size_t(name.size()));
    // _ck is taken before the prologue goes in, so the prologue affects only _h. If the two sides'
    // prologues differ, it shows when the initiator fails to decrypt the responder's static key in
    // message 1.
    _ck = _h;
    _mix_hash(prologue);
}

HandshakeState::~HandshakeState() {
    // The key pairs and _cipher wipe themselves in their own destructors.
    sodium_memzero(_ck.data(), HASHLEN);
}

bool HandshakeState::my_turn() const {
    if (_failed || complete()) return false;
    // Messages 0 and 2 are the initiator's, message 1 the responder's.
    return (_message % 2 == 0) == _initiator;
}

void HandshakeState::_mix_hash(QByteArrayView data) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, _h.data(), HASHLEN);
    crypto_hash_sha256_update(&state, bytes(data), std::size_t(data.size()));
    crypto_hash_sha256_final(&state, _h.data());
}

void HandshakeState::_mix_key(const std::uint8_t* input, std::size_t length) {
    Hash temp_k;
    // _ck is both input and first output, which hkdf allows. The new key also restarts the
    // cipher's nonce at 0.
    hkdf(_ck, view(input, length), _ck, temp_k);
    Key key;
    std::memcpy(key.data(), temp_k.data(), KEYLEN);
    _cipher.initialize_key(key);
    sodium_memzero(temp_k.data(), HASHLEN);
    sodium_memzero(key.data(), KEYLEN);
}

bool HandshakeState::_encrypt_and_hash(QByteArrayView plaintext, QByteArray& out) {
    const qsizetype at = out.size();
    if (!_cipher.encrypt_with_ad(view(_h.data(), HASHLEN), plaintext, out)) return false;
    // What was just appended is hashed, tag included, so the reader can hash the same bytes as
    // they arrived.
    _mix_hash(QByteArrayView(out).sliced(at));
    return true;
}

bool HandshakeState::_decrypt_and_hash(QByteArrayView ciphertext, QByteArray& out) {
    // The hash takes the ciphertext, so it is kept before decrypting.
    const Hash before = _h;
    if (!_cipher.decrypt_with_ad(view(before.data(), HASHLEN), ciphertext, out)) return false;
    _mix_hash(ciphertext);
    return true;
}

// Both sides reach the same secret from opposite halves: the writer's _dh(_s, _re) matches the
// reader's _dh(_e, _rs). The result goes into _ck, so the calls must come in the same order on
// both sides.
bool HandshakeState::_dh(const KeyPair& local, const PublicKey& remote) {
    std::uint8_t shared[DHLEN];
    // libsodium refuses a result of all zeros (a low-order point): no handshake with it.
    const bool ok = crypto_scalarmult_curve25519(shared, local.secret.data(), remote.data()) == 0;
    if (ok) _mix_key(shared, DHLEN);
    sodium_memzero(shared, DHLEN);
    return ok;
}

std::optional<QByteArray> HandshakeState::write_message(QByteArrayView payload) {
    if (!my_turn()) return std::nullopt;
    // Nothing has changed yet, so these two refusals leave the handshake usable; the ones further
    // down do not.
    if (std::size_t(payload.size()) > MAX_MESSAGE) return std::nullopt;
    QByteArray out;
    bool ok = true;
    switch (_message) {
    case 0: // -> e
        out.append(view(_e.public_key.data(), DHLEN));
        _mix_hash(view(_e.public_key.data(), DHLEN));
        break;
    case 1: // <- e, ee, s, es
        out.append(view(_e.public_key.data(), DHLEN));
        _mix_hash(view(_e.public_key.data(), DHLEN));
        // _encrypt_and_hash uses the key that the first _dh set, so the static key travels
        // encrypted. The message comes to 32 + 48 + 16 bytes plus the payload, which leaves room
        // for at most 65439 bytes of payload.
        ok = _dh(_e, _re) && _encrypt_and_hash(view(_s.public_key.data(), DHLEN), out) && _dh(_s, _re);
        break;
    case 2: // -> s, se
        ok = _encrypt_and_hash(view(_s.public_key.data(), DHLEN), out) && _dh(_s, _re);
        break;
    }
    ok = ok && _encrypt_and_hash(payload, out);
    if (!ok || std::size_t(out.size()) > MAX_MESSAGE) {
        _failed = true;
        return std::nullopt;
    }
    ++_message;
    return out;
}

std::optional<QByteArray> HandshakeState::read_message(QByteArrayView message) {
    // A call out of turn or after completion also marks the handshake failed, unlike in
    // write_message.
    if (_failed || complete() || my_turn() || std::size_t(message.size()) > MAX_MESSAGE) {
        _failed = true;
        return std::nullopt;
    }
    qsizetype at = 0;
    const auto take_key = [&](PublicKey& into) {
        if (message.size() - at < qsizetype(DHLEN)) return false;
        std::memcpy(into.data(), message.data() + at, DHLEN);
        at += qsizetype(DHLEN);
        return true;
    };
    const auto take_static = [&] {
        // Encrypted from the second message on: key plus tag.
        const qsizetype n = qsizetype(DHLEN + (_cipher.has_key() ? TAGLEN : 0));
        // Checked first because sliced() requires the range to lie within the message.
        if (message.size() - at < n) return false;
        QByteArray plain;
        if (!_decrypt_and_hash(message.sliced(at, n), plain) || plain.size() != qsizetype(DHLEN))
            return false;
        std::memcpy(_rs.data(), plain.constData(), DHLEN);
        at += n;
        return true;
    };
    bool ok = true;
    switch (_message) {
    case 0: // -> e
        ok = take_key(_re);
        if (ok) _mix_hash(view(_re.data(), DHLEN));
        break;
    case 1: // <- e, ee, s, es
        ok = take_key(_re);
        if (ok) _mix_hash(view(_re.data(), DHLEN));
        ok = ok && _dh(_e, _re) && take_static() && _dh(_e, _rs);
        break;
    case 2: // -> s, se
        ok = take_static() && _dh(_e, _rs);
        break;
    }
    QByteArray payload;
    // Whatever follows the keys is the payload. Once there is a key, even an empty payload needs
    // its 16-byte tag, so a message cut off here fails.
    ok = ok && _decrypt_and_hash(message.sliced(at), payload);
    if (!ok) {
        _failed = true;
        return std::nullopt;
    }
    ++_message;
    return payload;
}

// _ck stays as it is, so a second call would return the same keys with nonces back at 0; call it
// once, after complete().
std::pair<CipherState, CipherState> HandshakeState::split() {
    Hash k1, k2;
    hkdf(_ck, {}, k1, k2);
    Key key1, key2;
    std::memcpy(key1.data(), k1.data(), KEYLEN);
    std::memcpy(key2.data(), k2.data(), KEYLEN);
    CipherState c1(_cipher_kind), c2(_cipher_kind);
    c1.initialize_key(key1);
    c2.initialize_key(key2);
    sodium_memzero(k1.data(), HASHLEN);
    sodium_memzero(k2.data(), HASHLEN);
    sodium_memzero(key1.data(), KEYLEN);
    sodium_memzero(key2.data(), KEYLEN);
    // The first is the initiator's to send with.
    if (_initiator) return {std::move(c1), std::move(c2)};
    // The responder gets them swapped, so each side receives with the key the other sends with.
    return {std::move(c2), std::move(c1)};
}

} // namespace glw::noise
