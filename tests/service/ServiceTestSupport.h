// Shared set-up of the service tests: a program folder in a temporary
// directory, logging into its logs/ folder, the clock fixed, and a logic
// object created in console mode (no registry override).
#pragma once

#include "TempDir.h"
#include "dVarnelRPro9ConnectorLogic.h"
#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uVarnelRPro9ConnectorCommon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>
#include <stdexcept>
#include <string>

// Sets `key` in the settings file as the configurator's process would,
// leaving this process's settings record and its memory of the file alone.
inline void SetInSettingsFile(const std::string &key, const std::string &value) {
    std::string text = ReadWholeFile(ConfigFilePath());
    for (char &c : text)
        c = static_cast<char>(c ^ ConfigFileMask);
    const std::string start = "\r\n" + key + "=";
    const auto at = ("\r\n" + text).find(start);
    if (at == std::string::npos)
        throw std::runtime_error("no key " + key);
    const auto end = text.find("\r\n", at);
    text.replace(at, end - at, key + "=" + value);
    for (char &c : text)
        c = static_cast<char>(c ^ ConfigFileMask);
    WriteWholeFile(ConfigFilePath(), text);
}

class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ConsoleMode = true;
        DatabaseInitialized = false;
        SettleSeconds = 0;
        SetExeDir(Dir.Path());
        SetLogDir(Dir.Path() + "logs/");
        ConnectorSettings = TConnectorSettings{};
        SetNowForTesting(EncodeDateTime(2026, 12, 16, 10, 0, 0));
        // Started before any save, so that the saved level is the one set here.
        InitLogging("VarnelRPro9Service", false);
        ApplyLogLevel(9);
        SetNowForTesting(EncodeDateTime(2026, 12, 16, 10, 0, 0)); // a Wednesday
        SetSleepProc([this](int ms) { SleptMs += ms; });
    }
    void TearDown() override {
        Logic.reset();
        DoneLogging();
        SetSleepProc(nullptr);
        SetNowForTesting(std::nullopt);
        ApplyLogLevel(1);
    }
    void CreateLogic() { Logic = std::make_unique<TdlgConnectorLogic>(); }
    // Ends logging and returns the service's log files, oldest day first
    // (tests move the clock across days).
    std::string Log() {
        DoneLogging();
        std::vector<std::string> files;
        for (const auto &e : std::filesystem::directory_iterator(Dir.Path() + "logs"))
            if (e.path().filename().string().rfind("VarnelRPro9Service_", 0) == 0)
                files.push_back(e.path().string());
        std::sort(files.begin(), files.end());
        std::string text;
        for (const auto &f : files)
            text += ReadWholeFile(f);
        return text;
    }
    static std::string Area(const std::string &area) {
        return "|" + area + std::string(50 - area.size(), ' ') + "| ";
    }

    TempDir Dir;
    std::unique_ptr<TdlgConnectorLogic> Logic;
    long long SleptMs = 0;
};
