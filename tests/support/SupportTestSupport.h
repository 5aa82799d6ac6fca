// Helpers shared by the support tests: a fixture that sends the log to a
// temporary folder and reads its lines back, and plain-XML access to
// envelopes (encrypt a hand-written document, decrypt a built one).
#pragma once

#include "TempDir.h"
#include "uHVAbstractRequest.h"
#include "uHVCrypto.h"
#include "uHVDateTime.h"
#include "uHVGeneral.h"
#include "uHVLogging.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "LogLines.h"

#include <filesystem>
#include <string>
#include <vector>

inline constexpr const char *TestLogModule = "SupportTest";

// Starts the process logger writing into a fresh folder; Lines() ends it
// and returns what was written. The clock is fixed so that envelopes carry
// known times.
class LogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        SetNowForTesting(EncodeDateTime(2024, 3, 7, 14, 5, 9, 42));
        SetLogDir(FLogDir.Path());
        SetTraceLogDir("");
        SetLogMachineInfo(false);
        ApplyLogLevel(1);
        InitLogging(TestLogModule, true);
    }
    void TearDown() override {
        DoneLogging();
        SetNowForTesting(std::nullopt);
    }

    // Ends logging (which writes everything queued) and returns the lines
    // that do not belong to the start-of-log header: those with the ERROR
    // tag and those whose area is empty and whose message names a support
    // notification.
    std::vector<TLogLine> Lines() {
        DoneLogging();
        std::vector<TLogLine> result;
        for (const TLogLine &line : ReadLogDirLines(FLogDir.Path()))
            if (line.Tag == LogTagError ||
                line.Message.find("Support notification") != std::string::npos)
                result.push_back(line);
        return result;
    }

    TempDir FLogDir;
};

// The XML text an envelope carries.
inline std::string DecryptEnvelope(const std::string &AValue) {
    TCrypt crypt(EnvelopeKey);
    return Trim(crypt.DecStr(AValue));
}

inline std::string EncryptEnvelope(const std::string &AXml) {
    TCrypt crypt(EnvelopeKey);
    return crypt.EncStr(AXml);
}

// True for a name and text that AddDecoyElement could have made.
inline bool LooksLikeDecoy(const pugi::xml_node &ANode) {
    static const std::string alphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890_";
    const std::string name = ANode.name();
    const std::string text = ANode.child_value();
    return ANode.type() == pugi::node_element && name.size() == 8 && text.size() == 32 &&
           alphabet.find(name[0]) < 51 &&
           name.find_first_not_of(alphabet) == std::string::npos &&
           text.find_first_not_of(alphabet) == std::string::npos;
}

// The element children of ANode: decoys as "~", others by name.
inline std::vector<std::string> ElementLayout(const pugi::xml_node &ANode) {
    std::vector<std::string> names;
    for (const pugi::xml_node child : ANode.children())
        names.push_back(LooksLikeDecoy(child) ? "~" : child.name());
    return names;
}
