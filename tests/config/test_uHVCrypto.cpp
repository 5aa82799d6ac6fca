#include "uHVCrypto.h"

#include <gtest/gtest.h>

namespace {

// Key and vectors: the expected cipher texts were computed with
//   printf '<text padded with blanks>' | openssl enc -des-ede-cbc
//     -K 5661726E656C4B657923323032366162 -iv 5A3C96E1D27B084F -nopad | xxd -p -u
const std::string TestKey = "VarnelKey#2026ab";

struct KnownAnswer {
    std::string Plain;
    std::string Cipher;
};

const KnownAnswer KnownAnswers[] = {
    {"ABCDEFGH", "ABB8C18E28CCAB45"}, // a whole block gets no padding
    {"Hello", "FFC95A65D3038AFA"},    // padded with three blanks
    {"<Request><ClientID>M1</ClientID></Request>",
     "71B4AF297EC67A08AC1742E42584990BD45C65BDAC15B57C3CD8715FC5D509F0B2B71407845688A5C7CE711E19"
     "CA6C67"},
    {"caf\xC3\xA9", "9176CB20B53DC21E"}, // "café": é is the single byte E9 in Windows-1252
    {"", ""},
};

TEST(TCrypt, EncryptsKnownAnswers) {
    TCrypt crypt(TestKey);
    for (const auto &[plain, cipher] : KnownAnswers) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(crypt.EncStr(plain), cipher);
    }
}

TEST(TCrypt, DecryptsKnownAnswersKeepingPaddingBlanks) {
    TCrypt crypt(TestKey);
    EXPECT_EQ(crypt.DecStr("FFC95A65D3038AFA"), "Hello   ");
    EXPECT_EQ(crypt.DecStr("ffc95a65d3038afa"), "Hello   "); // lower case accepted
    EXPECT_EQ(crypt.DecStr("9176CB20B53DC21E"), "caf\xC3\xA9    ");
    EXPECT_EQ(crypt.DecStr("ABB8C18E28CCAB45"), "ABCDEFGH");
}

TEST(TCrypt, RoundTripsAndIsDeterministic) {
    const std::string text = "Line one\r\nZeile zw\xC3\xB6lf | \"quoted\" \xE2\x82\xAC 100";
    TCrypt a(TestKey);
    TCrypt b(TestKey);
    const std::string enc = a.EncStr(text);
    EXPECT_EQ(enc, b.EncStr(text));
    EXPECT_EQ(enc.size() % 16, 0u);
    std::string dec = b.DecStr(enc);
    while (!dec.empty() && dec.back() == ' ')
        dec.pop_back();
    EXPECT_EQ(dec, text);
}

TEST(TCrypt, DifferentKeysGiveDifferentText) {
    TCrypt a(TestKey);
    TCrypt b("VarnelKey#2026aX");
    EXPECT_NE(a.EncStr("same text"), b.EncStr("same text"));
    a.SetKey("VarnelKey#2026aX");
    EXPECT_EQ(a.EncStr("same text"), b.EncStr("same text"));
    EXPECT_EQ(a.Key(), "VarnelKey#2026aX");
}

TEST(TCrypt, KeyIsGivenAsUpperCaseHex) {
    EXPECT_EQ(TDESCrypt::HexOf(TestKey), "5661726E656C4B657923323032366162");
}

TEST(TCrypt, EmptyKeyIsRejected) {
    try {
        TCrypt crypt("");
        FAIL() << "no exception";
    } catch (const Exception &e) {
        EXPECT_STREQ(e.what(), "No value passed into SetKey");
    }
    TCrypt crypt(TestKey);
    EXPECT_THROW(crypt.SetKey(""), Exception);
    EXPECT_EQ(crypt.Key(), TestKey);
}

TEST(TCrypt, UnsupportedKeyLengthIsAClearError) {
    EXPECT_THROW(TCrypt("short"), ECryptError);
}

TEST(TCrypt, MalformedHexIsAClearError) {
    TCrypt crypt(TestKey);
    for (const std::string bad : {"ABC", "FFC95A65D3038AF", "FFC95A65D3038AFG", "<xml>not hex</xml>",
                                  "FFC95A65 3038AFA"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(crypt.DecStr(bad), ECryptError);
    }
}

} // namespace
