/*
 * Encrypts and decrypts strings with single, two-key or three-key triple DES in CBC mode through
 * OpenSSL's EVP interface, with hexadecimal cipher text. SetKey picks the cipher from the key
 * length and stores it with the key bytes and the fixed IV in a TCipherSetup. EncStr and DecStr
 * then pass that setup to RunCipher, which handles exactly one string per call. Text is converted
 * between UTF-8 and the ANSI code page before encryption and after decryption.
 */
#include "uHVCrypto.h"

#include "uHVCodePage.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <vector>

// Key always holds 24 bytes; with a 16-byte key only the first 16 are filled, and EVP_des_ede_cbc
// reads only those.
struct TDESCrypt::TCipherSetup {
    const EVP_CIPHER *Cipher = nullptr;
    std::array<unsigned char, 24> Key{};
    std::array<unsigned char, 8> IV{};
};

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Non-hex characters give -1, so callers must check for a negative result before combining two
    // digits into a byte.
    return -1;
}

std::string OpenSSLErrorText() {
    const unsigned long code = ERR_get_error();
    if (code == 0)
        return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    // Reports the oldest queued OpenSSL error and clears any others, so a later failure does not
    // show stale errors.
    ERR_clear_error();
    return text;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// One pass of the cipher over whole blocks, no padding added or removed.
std::string RunCipher(const EVP_CIPHER *cipher,
                      const unsigned char *key, const unsigned char *iv,
                      const std::string &input, bool encrypt) {
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx)
        throw ECryptError("Cannot create cipher context: " + OpenSSLErrorText());
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        throw ECryptError("Cannot set up the cipher: " + OpenSSLErrorText());
    // Padding is off, so the output never exceeds the input; the extra block only gives
    // EVP_CipherFinal_ex room to write. Final fails on input that is not whole 8-byte blocks.
    std::string output(input.size() + 8, '\0');
    int written = 0;
    int last = 0;
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char *>(output.data()), &written,
                         reinterpret_cast<const unsigned char *>(input.data()),
                         static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(output.data()) + written,
                           &last) != 1)
        throw ECryptError("Cipher failed: " + OpenSSLErrorText());
    output.resize(static_cast<std::size_t>(written + last));
    return output;
}

} // namespace

TDESCrypt::TDESCrypt(const std::string &Password) { SetKey(Utf8ToAnsi(Password)); }

TDESCrypt::~TDESCrypt() {
    std::lock_guard lock(FCryptLock);
    FCrypt.reset();
}

std::string TDESCrypt::HexOf(const std::string &bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // Each byte becomes two upper-case digits, high nibble first: 0xA5 gives "A5".
        hex += digits[b >> 4];
        hex += digits[b & 0x0F];
    }
    return hex;
}

void TDESCrypt::SetKey(const std::string &Value) {
    if (Value.empty())
        throw Exception("No value passed into SetKey");
    auto setup = std::make_unique<TCipherSetup>();
    const auto *key = reinterpret_cast<const unsigned char *>(Value.data());
    switch (Value.size()) {
    // Repeating K1 three times makes the EDE steps cancel to a single DES encryption, so one EVP
    // cipher covers both the 8- and 24-byte cases.
    case 8: // single DES is triple DES with three equal keys
        for (int i = 0; i < 3; ++i)
            std::copy(key, key + 8, setup->Key.begin() + 8 * i);
        setup->Cipher = EVP_des_ede3_cbc();
        break;
    case 16:
        std::copy(key, key + 16, setup->Key.begin());
        setup->Cipher = EVP_des_ede_cbc();
        break;
    case 24:
        std::copy(key, key + 24, setup->Key.begin());
        setup->Cipher = EVP_des_ede3_cbc();
        break;
    default:
        // The length is reported in bits: a 12-byte value reads "96 bits". Throwing here leaves
        // FKey and FCrypt unchanged.
        throw ECryptError("Key length of " + std::to_string(Value.size() * 8) +
                          " bits is not supported (64, 128 or 192)");
    }
    for (int i = 0; i < 8; ++i)
        setup->IV[i] = static_cast<unsigned char>(HexDigit(CryptIVHex[2 * i]) * 16 +
                                                  HexDigit(CryptIVHex[2 * i + 1]));
    FKey = Value;
    // The lock guards only the swap of FCrypt; EncStr and DecStr read FCrypt without taking it.
    std::lock_guard lock(FCryptLock);
    FCrypt = std::move(setup);
}

std::string TDESCrypt::EncStr(const std::string &S) {
    std::string plain = Utf8ToAnsi(S);
    if (plain.size() % 8 != 0)
        plain.append(8 - plain.size() % 8, ' ');
    return HexOf(RunCipher(FCrypt->Cipher, FCrypt->Key.data(), FCrypt->IV.data(), plain,
                           true));
}

std::string TDESCrypt::DecStr(const std::string &S) {
    // Each block is 16 hex digits. An empty string passes this check and decrypts to an empty
    // result.
    if (S.size() % 16 != 0)
        throw ECryptError("Encrypted text must be whole 8-byte blocks in hexadecimal; got " +
                          std::to_string(S.size()) + " characters");
    std::string cipherText(S.size() / 2, '\0');
    for (std::size_t i = 0; i < cipherText.size(); ++i) {
        const int hi = HexDigit(S[2 * i]);
        const int lo = HexDigit(S[2 * i + 1]);
        if (hi < 0 || lo < 0)
            throw ECryptError("Encrypted text is not hexadecimal at position " +
                              std::to_string(2 * i + 1));
        cipherText[i] = static_cast<char>(hi * 16 + lo);
    }
    return AnsiToUtf8(RunCipher(FCrypt->Cipher, FCrypt->Key.data(), FCrypt->IV.data(),
                                cipherText, false));
}
