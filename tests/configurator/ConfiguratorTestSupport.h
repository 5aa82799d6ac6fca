// Shared pieces of the configurator tests: a temporary program directory
// (configuration file, batch folder, logs), a temporary registry, captured
// message boxes, condition-based waiting and reading the configuration
// file back without the configuration unit.
#pragma once

#include "TempDir.h"
#include "fVarnel9Config.h"
#include "uHVDialogs.h"
#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uHVNotifySupport.h"
#include "uHVRegistry.h"
#include "uVarnelRPro9ConnectorCommon.h"
#include "uVarnelRPro9ConnectorSQLs.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Runs the event loop until ACondition holds; false when it still does not
// after AWaitMs (generous: only a hung program gets near it).
inline bool WaitUntil(const std::function<bool()> &ACondition, int AWaitMs = 60000) {
    QDeadlineTimer deadline(AWaitMs);
    while (!ACondition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// A message box on the screen: its text, its buttons, whether the user can
// close it from its title bar.
struct TShownBox {
    std::string Text;
    int Buttons = 0;
    bool HasCloseBox = false;
    bool operator==(const TShownBox &) const = default;
    friend void PrintTo(const TShownBox &ABox, std::ostream *AOut) {
        *AOut << '"' << ABox.Text << "\" buttons " << ABox.Buttons
              << (ABox.HasCloseBox ? " with" : " without") << " close box";
    }
};

inline std::vector<TShownBox> VisibleMessageBoxes() {
    std::vector<TShownBox> boxes;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            boxes.push_back({box->text().toStdString(),
                             static_cast<int>(box->buttons().size()),
                             box->windowFlags().testFlag(Qt::WindowCloseButtonHint) ||
                                 !box->windowFlags().testFlag(Qt::CustomizeWindowHint)});
    return boxes;
}

// Notes the message boxes on the screen the next time the program lets
// pending events run (an information box does so once it shows).
inline void ProbeMessageBoxes(std::vector<TShownBox> &ASeen) {
    QMetaObject::invokeMethod(
        qApp, [&ASeen] { ASeen = VisibleMessageBoxes(); }, Qt::QueuedConnection);
}

// The configuration file's lines as key -> value, unmasked here rather
// than through LoadConfig; std::nullopt when there is no file.
inline std::optional<std::map<std::string, std::string>> ReadConfigFile(const std::string &path) {
    if (!std::filesystem::exists(path))
        return std::nullopt;
    std::string text = ReadWholeFile(path);
    for (char &c : text)
        c = static_cast<char>(c ^ ConfigFileMask);
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 2;
    }
    return values;
}

class ConfiguratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetExeDir(FDir.Path());
        SetRegistryRoot(FDir.File("registry"));
        SetLogDir(FDir.File("logs") + "/");
        ConnectorSettings = TConnectorSettings{};
        ConnectorCommonStartup("configuratortest");
        ResetRProQueryState();
        SetMessageBoxProc([this](const std::string &text) { FMessages.push_back(text); });
    }

    void TearDown() override {
        FForm.reset();
        while (SessionRefCount() > 0)
            ReleaseSession();
        SetMessageBoxProc({});
        ConnectorCommonShutdown();
        ConnectorSettings = TConnectorSettings{};
        ResetRProQueryState();
        ResetSupportEndpoint();
        SetNowForTesting(std::nullopt);
        SetRegistryRoot("");
    }

    // Writes the configuration file from ASettings (through the
    // configuration unit, as a previous save would have), then puts the
    // in-memory settings back to their start values.
    void WriteConfig(const TConnectorSettings &ASettings, int ALogLevel = 1) {
        ConnectorSettings = ASettings;
        ApplyLogLevel(ALogLevel);
        SaveConfig();
        ConnectorSettings = TConnectorSettings{};
        ApplyLogLevel(1);
    }

    std::string ConfigPath() const { return FDir.Path() + ConfigFileName; }
    std::map<std::string, std::string> ConfigValues() const {
        auto values = ReadConfigFile(ConfigPath());
        EXPECT_TRUE(values.has_value()) << "no configuration file";
        return values.value_or(std::map<std::string, std::string>{});
    }

    // Creates and shows the window and waits until its store loading has
    // finished (successfully or not).
    TfrmVarnelConfig &OpenForm() {
        FForm = std::make_unique<TfrmVarnelConfig>();
        FForm->show();
        EXPECT_TRUE(WaitUntil([this] { return FForm->ConfigInitFinished(); }));
        return *FForm;
    }

    // Messages shown since the last call.
    std::vector<std::string> TakeMessages() { return std::exchange(FMessages, {}); }

    TempDir FDir;
    std::unique_ptr<TfrmVarnelConfig> FForm;
    std::vector<std::string> FMessages;
};
