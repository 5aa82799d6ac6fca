// String encryption for the messages exchanged with the support service:
// two-key triple DES (EDE, K1 K2 K1) in CBC mode with a fixed IV, text in
// Windows-1252 padded with blanks to a multiple of 8 bytes, hexadecimal
// output in upper case. Decryption keeps the padding blanks (callers trim).
//
// Every caller creates its own TCrypt; an object is not used from two
// threads while its key changes (SetKey takes FCryptLock for the change).
#pragma once

#include "uHVExceptions.h"

#include <memory>
#include <mutex>
#include <string>

// The cipher could not be set up, or a text could not be decrypted.
class ECryptError : public Exception {
public:
    using Exception::Exception;
};

// The fixed initialisation vector, as 16 hexadecimal digits.
inline constexpr const char *CryptIVHex = "5A3C96E1D27B084F";

class TDESCrypt {
public:
    // Converts the password to Windows-1252 and calls SetKey: throws
    // Exception("No value passed into SetKey") for an empty one.
    explicit TDESCrypt(const std::string &Password);
    virtual ~TDESCrypt();
    TDESCrypt(const TDESCrypt &) = delete;
    TDESCrypt &operator=(const TDESCrypt &) = delete;

    // Value holds key bytes (8, 16 or 24 of them: DES, two-key or
    // three-key triple DES). Throws ECryptError for other lengths.
    void SetKey(const std::string &Value);
    const std::string &Key() const { return FKey; }

    // UTF-8 text -> upper-case hexadecimal cipher text.
    std::string EncStr(const std::string &S);
    // Hexadecimal cipher text (either case) -> UTF-8 text with its padding
    // blanks. Throws ECryptError for text that is not whole 8-byte blocks of
    // hexadecimal digits.
    std::string DecStr(const std::string &S);

    // The key as the component is given it: two upper-case hex digits a byte.
    static std::string HexOf(const std::string &bytes);

private:
    struct TCipherSetup;
    std::string FKey;
    std::unique_ptr<TCipherSetup> FCrypt;
    std::mutex FCryptLock;
};

class TCrypt : public TDESCrypt {
public:
    using TDESCrypt::TDESCrypt;
};
