/*
 * Builds and reads the encrypted XML envelope shared by every request and response. GetAsString
 * stamps the time, builds a REQUEST document that puts decoy elements from AddDecoyElement between
 * the base fields, and lets the subclass append its own elements through WritePropertiesToXML. It
 * then serialises the document with DocumentText and encrypts it with TCrypt. SetAsString runs the
 * reverse path through LoadEnvelope and FindChildNode, and only logs its failures. RandomText
 * draws from one process-wide generator that is seeded lazily and guarded by GRandomLock.
 */
#include "uHVAbstractRequest.h"

#include "uHVCodePage.h"
#include "uHVCrypto.h"
#include "uHVDateTime.h"
#include "uHVGeneral.h"
#include "uHVLogging.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace {

// Order matters: RandomText takes the first character from the first FirstCharCount entries only,
// and the rest from all 63.
constexpr std::string_view RandomAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890_";
// a-z and A-Y: a name must start with a letter.
constexpr std::size_t FirstCharCount = 51;

// Every element name an envelope carries. Only "ClientID" has the length of
// a decoy name, but the list costs nothing and stays right if names change.
constexpr std::array<std::string_view, 17> RealElementNames = {
    "REQUEST",   "RESPONSE", "HardwareSignature", "ClientID",  "Timestamp", "EventDatetime",
    "Level",     "LogType",  "LogMessage",        "Area",      "SerialNum", "ProductID",
    "Version",   "LicenseInfo", "Content",        "ResponseType", "ResponseText"};

// Guards the shared mt19937, whose state is changed by every draw.
std::mutex GRandomLock;

// The static's initialiser runs once, even if the first calls happen at the same time (C++11
// rules). Later draws still need GRandomLock.
std::mt19937 &RandomGenerator() {
    // Seeded once, from the clock and the thread, on first use.
    static std::mt19937 generator([] {
        const auto ticks = std::chrono::high_resolution_clock::now().time_since_epoch().count();
        // The 64-bit tick count is split into its low and high halves so seed_seq sees all of it.
        // The hash belongs to whichever thread calls first.
        std::seed_seq seq{static_cast<std::uint32_t>(ticks),
                          static_cast<std::uint32_t>(static_cast<std::uint64_t>(ticks) >> 32),
                          static_cast<std::uint32_t>(
                              std::hash<std::thread::id>{}(std::this_thread::get_id()))};
        return std::mt19937(seq);
    }());
    return generator;
}

// Length of the UTF-8 sequence that starts with `lead`, or 0 for a byte
// that cannot start one.
std::size_t SequenceLength(unsigned char lead) {
    // Continuation bytes 0x80-0xBF, the overlong leads 0xC0/0xC1 and 0xF5-0xFF give 0. For
    // example, 0xC3 gives 2 and 0xE4 gives 3.
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// Writes every well-formed UTF-8 character that Windows-1252 has no byte
// for as "&#xHHHH;", and CR as "&#13;". Broken sequences are left for the code-page
// conversion, which turns them into "?".
std::string EscapeBeyondAnsi(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // CR is checked before the length, so it is escaped even though it is a one-byte
        // character.
        if (lead == '\r') {
            // A raw CR would come back as LF (XML line-end handling).
            out += "&#13;";
            ++i;
            continue;
        }
        const std::size_t len = SequenceLength(lead);
        // ASCII, invalid leads and a sequence cut off by the end of the text are copied one byte
        // at a time. The continuation bytes that follow are then copied on later passes.
        if (len <= 1 || i + len > text.size()) {
            out += text[i++];
            continue;
        }
        const std::string_view seq(text.data() + i, len);
        // Converting only this one sequence means U+FFFD can only come from this character being
        // broken.
        const std::u16string wide = Utf8ToUtf16(seq);
        // The converter reports a broken sequence as U+FFFD.
        const bool wellFormed = !wide.empty() && (wide.find(u'\uFFFD') == std::u16string::npos ||
                                                  seq == "\xEF\xBF\xBD");
        // Characters Windows-1252 can hold stay as UTF-8; for example, C3 A9 (é) is kept. A
        // literal "?" never reaches this point, because ASCII is copied earlier.
        if (!wellFormed || Utf8ToAnsi(seq) != "?") {
            out.append(seq);
        } else {
            // Rebuilds a code point from a surrogate pair. For example, D83D DE00 gives 0x3D<<10 =
            // 0xF400, plus 0x200, plus 0x10000, which is 0x1F600.
            char32_t cp = wide[0];
            if (wide.size() == 2)
                cp = 0x10000 + ((static_cast<char32_t>(wide[0]) - 0xD800) << 10) +
                     (static_cast<char32_t>(wide[1]) - 0xDC00);
            char buf[16];
            // The result has uppercase hex with no padding, for example "&#x1F600;" or "&#x4E2D;".
            std::snprintf(buf, sizeof buf, "&#x%X;", static_cast<unsigned>(cp));
            out += buf;
        }
        i += len;
    }
    return out;
}

} // namespace

// Ordinals without a case, such as 1-7, fall through to the empty name.
std::string RequestTypeName(TRequestType AType) {
    switch (AType) {
    case rqUndefined:
        return "rqUndefined";
    case rqLogRequest:
        return "rqLogRequest";
    }
    return "";
}

// Only the two named values are tried, so an empty name or a name in different case gives
// std::nullopt.
std::optional<TRequestType> RequestTypeFromName(std::string_view AName) {
    for (const TRequestType t : {rqUndefined, rqLogRequest})
        if (RequestTypeName(t) == AName)
            return t;
    return std::nullopt;
}

// Returns an empty text for a count of zero or less without taking the lock. Otherwise the lock is
// held for the whole draw, so one text's characters come from one run of the generator.
std::string RandomText(int ACount) {
    std::string text;
    if (ACount <= 0)
        return text;
    text.reserve(static_cast<std::size_t>(ACount));
    std::lock_guard lock(GRandomLock);
    std::mt19937 &gen = RandomGenerator();
    std::uniform_int_distribution<std::size_t> first(0, FirstCharCount - 1);
    std::uniform_int_distribution<std::size_t> further(0, RandomAlphabet.size() - 1);
    text += RandomAlphabet[first(gen)];
    for (int i = 1; i < ACount; ++i)
        text += RandomAlphabet[further(gen)];
    return text;
}

// Only an 8-character real name, "ClientID", can ever match, so the loop almost never repeats. Any
// failure of pugixml becomes EEnvelopeError.
void AddDecoyElement(pugi::xml_node AParent) {
    std::string name;
    do
        name = RandomText(8);
    while (std::find(RealElementNames.begin(), RealElementNames.end(), name) !=
           RealElementNames.end());
    pugi::xml_node decoy = AParent.append_child(name.c_str());
    if (!decoy || !decoy.text().set(RandomText(32).c_str()))
        throw EEnvelopeError("Cannot append a decoy element");
}

// Text, comment and other non-element nodes are skipped. With duplicate names the first one wins,
// which is what makes both ClientID reads take the base element.
pugi::xml_node FindChildNode(pugi::xml_node ANode, std::string_view AName) {
    for (pugi::xml_node child = ANode.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && AName == child.name())
            return child;
    return {};
}

// An element that is present but has no text gives "", not ADefault. Only a missing element gives
// the default.
std::string ChildNodeText(pugi::xml_node ANode, std::string_view AName,
                          const std::string &ADefault) {
    const pugi::xml_node child = FindChildNode(ANode, AName);
    return child ? std::string(child.child_value()) : ADefault;
}

// Escaping runs after serialisation. A "&" in a field is already "&amp;" by then, so the inserted
// references are never escaped a second time.
std::string TAbstractRequest::DocumentText(const pugi::xml_document &ADoc) {
    std::ostringstream out;
    ADoc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return EscapeBeyondAnsi(out.str());
}

void TAbstractRequest::AppendTextElement(pugi::xml_node AParent, const char *AName,
                                         const std::string &AText) {
    pugi::xml_node element = AParent.append_child(AName);
    if (!element || !element.text().set(AText.c_str()))
        throw EEnvelopeError(std::string("Cannot append the element ") + AName);
}

// FTimestamp is overwritten before anything else, so it changes even if building later throws. The
// whole text is trimmed before encryption.
std::string TAbstractRequest::GetAsString() {
    FTimestamp = FormatDateTime("yyyymmddhhnnsszzz", Now());
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("REQUEST");
    if (!root || !root.append_attribute("RequestType").set_value(
                     RequestTypeName(FRequestType).c_str()))
        throw EEnvelopeError("Cannot create the REQUEST element");
    AddDecoyElement(root);
    AppendTextElement(root, "HardwareSignature", FHardwareSignature);
    AddDecoyElement(root);
    AppendTextElement(root, "ClientID", FClientID);
    AddDecoyElement(root);
    AppendTextElement(root, "Timestamp", FTimestamp);
    AddDecoyElement(root);
    WritePropertiesToXML(root);
    TCrypt crypt(EnvelopeKey);
    return crypt.EncStr(Trim(DocumentText(doc)));
}

// The '<' check rejects wrong keys or garbage before parsing. parse_ws_pcdata_single keeps an
// element whose only text is blanks.
void TAbstractRequest::LoadEnvelope(const std::string &AValue, pugi::xml_document &ADoc,
                                    std::string &AStep) {
    AStep = "decrypting the envelope";
    TCrypt crypt(EnvelopeKey);
    const std::string text = Trim(crypt.DecStr(AValue));
    if (text.empty() || text.front() != '<')
        throw EEnvelopeError("The envelope does not decrypt to an XML document");
    AStep = "parsing XML into document";
    const pugi::xml_parse_result parsed =
        ADoc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                       pugi::encoding_utf8);
    if (!parsed)
        throw EEnvelopeError(std::string("The envelope is not well-formed XML: ") +
                             parsed.description() + " at offset " +
                             std::to_string(parsed.offset));
}

// step names the stage under way, so the log message shows where reading stopped.
void TAbstractRequest::SetAsString(const std::string &AValue) {
    std::string step;
    try {
        pugi::xml_document doc;
        LoadEnvelope(AValue, doc, step);
        step = "getting request node";
        // RESPONSE is accepted too, so answers pass through the same base reading.
        pugi::xml_node root = FindChildNode(doc, "REQUEST");
        if (!root)
            root = FindChildNode(doc, "RESPONSE");
        if (!root)
            throw EEnvelopeError("The document has neither a REQUEST nor a RESPONSE element");
        // Nothing below can fail, so a rejected text never leaves the
        // fields half read.
        step = "getting hardware signature node";
        if (const pugi::xml_node node = FindChildNode(root, "HardwareSignature"))
            FHardwareSignature = node.child_value();
        step = "getting client ID node";
        if (const pugi::xml_node node = FindChildNode(root, "ClientID"))
            FClientID = node.child_value();
        step = "getting timestamp node";
        if (const pugi::xml_node node = FindChildNode(root, "Timestamp"))
            FTimestamp = node.child_value();
        step = "calling ReadPropertiesFromXML";
        ReadPropertiesFromXML(root);
    } catch (const std::exception &e) {
        // A failure inside the logger is swallowed, so SetAsString never throws.
        try {
            LogException(e, "TAbstractRequest.SetAsString while " + step);
        } catch (...) {
        }
    } catch (...) {
        try {
            LogError("Unknown failure", "TAbstractRequest.SetAsString while " + step);
        } catch (...) {
        }
    }
}
