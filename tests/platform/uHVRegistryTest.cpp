#include "uHVRegistry.h"

#include "TempDir.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        FRoot = FDir.Path() + "registry";
        SetRegistryRoot(FRoot);
    }
    void TearDown() override { SetRegistryRoot(""); }

    std::string StoreFile() const { return FRoot + "/HKEY_LOCAL_MACHINE.reg"; }

    TempDir FDir;
    std::string FRoot;
};

TEST_F(RegistryTest, ValuesSurviveInTheStoreAndDeleteKeyRemovesTheSubtree) {
    {
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey("SOFTWARE\\HolvardSoftware\\Varnel\\VarnelRPro9Connector", true));
        registry.WriteString("ServiceDirectory", "/opt/varnel/");
        registry.WriteInteger("Count", -42);
        ASSERT_TRUE(registry.OpenKey("Sub\\Deeper", true)); // relative to the open key
        registry.WriteString("Leaf", "x");
    }
    EXPECT_TRUE(std::filesystem::exists(StoreFile()));

    TRegistry reader(KEY_READ);
    ASSERT_TRUE(reader.OpenKey("SOFTWARE\\HolvardSoftware\\Varnel\\VarnelRPro9Connector", false));
    EXPECT_EQ(reader.ReadString("ServiceDirectory"), "/opt/varnel/");
    EXPECT_EQ(reader.ReadInteger("Count"), -42);
    EXPECT_TRUE(reader.KeyExists("Sub\\Deeper"));
    EXPECT_EQ(reader.ReadString("Missing"), "");
    EXPECT_THROW(reader.ReadInteger("Missing"), ERegistryException);
    EXPECT_THROW(reader.ReadInteger("ServiceDirectory"), ERegistryException);
    EXPECT_THROW(reader.ReadString("Count"), ERegistryException);

    TRegistry writer;
    ASSERT_TRUE(writer.OpenKey("SOFTWARE\\HolvardSoftware\\Varnel\\VarnelRPro9Connector", false));
    EXPECT_TRUE(writer.DeleteValue("Count"));
    EXPECT_FALSE(writer.ValueExists("Count"));
    writer.CloseKey();
    EXPECT_TRUE(writer.DeleteKey("SOFTWARE\\HolvardSoftware\\Varnel"));
    EXPECT_FALSE(writer.KeyExists("SOFTWARE\\HolvardSoftware\\Varnel\\VarnelRPro9Connector\\Sub"));
    EXPECT_TRUE(writer.KeyExists("SOFTWARE\\HolvardSoftware"));
    EXPECT_FALSE(writer.DeleteKey("SOFTWARE\\HolvardSoftware\\Varnel"));

    // The deleted key was still open in `reader`: it reads as empty and
    // takes no writes instead of recreating the key.
    EXPECT_EQ(reader.ReadString("ServiceDirectory"), "");
    TRegistry stale;
    ASSERT_TRUE(stale.OpenKey("SOFTWARE\\HolvardSoftware", false));
    ASSERT_TRUE(writer.DeleteKey("SOFTWARE\\HolvardSoftware"));
    EXPECT_THROW(stale.WriteString("x", "y"), ERegistryException);
    EXPECT_FALSE(writer.KeyExists("SOFTWARE\\HolvardSoftware"));
}

TEST_F(RegistryTest, PathsAndValueNamesIgnoreCase) {
    {
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey("SOFTWARE\\ORACLE\\KEY_OraDb11g_home1", true));
        registry.WriteString("ORACLE_HOME", "/u01/app/oracle");
        ASSERT_TRUE(registry.OpenKey("\\SOFTWARE\\Ärger", true));
    }
    const std::vector<std::string> spellings = {
        "SOFTWARE\\ORACLE\\KEY_OraDb11g_home1", "software\\oracle\\key_oradb11g_home1",
        "\\Software\\Oracle\\Key_OraDB11G_Home1\\", "SOFTWARE\\\\ORACLE\\KEY_ORADB11G_HOME1"};
    for (const auto &spelling : spellings) {
        SCOPED_TRACE(spelling);
        TRegistry registry(KEY_READ);
        ASSERT_TRUE(registry.OpenKey(spelling, false));
        EXPECT_EQ(registry.ReadString("oracle_home"), "/u01/app/oracle");
    }
    TRegistry registry;
    EXPECT_TRUE(registry.KeyExists("software\\ärger"));
    // A second spelling of an existing key creates nothing new, and a value
    // written under another case replaces the first one, keeping its name.
    ASSERT_TRUE(registry.OpenKey("Software\\Oracle\\key_oradb11g_HOME1", true));
    registry.WriteString("Oracle_Home", "/u02");
    EXPECT_EQ(registry.GetValueNames(), std::vector<std::string>{"ORACLE_HOME"});
    EXPECT_EQ(registry.ReadString("ORACLE_HOME"), "/u02");
    ASSERT_TRUE(registry.OpenKey("\\SOFTWARE", false));
    EXPECT_EQ(registry.GetKeyNames(), (std::vector<std::string>{"ORACLE", "Ärger"}));
}

TEST_F(RegistryTest, SubkeysAreListedInCaseInsensitiveOrderWhateverTheCreationOrder) {
    TRegistry registry;
    for (const char *name : {"KEY_b", "KEY_C", "KEY_a", "other"})
        ASSERT_TRUE(registry.CreateKey(std::string("SOFTWARE\\ORACLE\\") + name));
    ASSERT_TRUE(registry.OpenKeyReadOnly("SOFTWARE\\ORACLE"));
    EXPECT_EQ(registry.GetKeyNames(),
              (std::vector<std::string>{"KEY_a", "KEY_b", "KEY_C", "other"}));
    EXPECT_TRUE(registry.HasSubKeys());
}

TEST_F(RegistryTest, ReadOnlyAccessRefusesChangesAndLeavesTheStoreAlone) {
    {
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey("SOFTWARE\\Varnel", true));
        registry.WriteString("Name", "before");
    }
    const std::string before = ReadWholeFile(StoreFile());
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKeyReadOnly("SOFTWARE\\Varnel"));
    EXPECT_THROW(registry.WriteString("Name", "after"), ERegistryException);
    EXPECT_THROW(registry.WriteInteger("Number", 1), ERegistryException);
    EXPECT_FALSE(registry.DeleteValue("Name"));
    TRegistry readOnly(KEY_READ);
    EXPECT_FALSE(readOnly.OpenKey("SOFTWARE\\Created", true));
    EXPECT_FALSE(readOnly.CreateKey("SOFTWARE\\Created"));
    EXPECT_FALSE(readOnly.DeleteKey("SOFTWARE\\Varnel"));
    EXPECT_EQ(ReadWholeFile(StoreFile()), before);
}

TEST_F(RegistryTest, RootsAndRegistryRootsAreSeparate) {
    TRegistry registry;
    registry.SetRootKey(HKEY_CLASSES_ROOT);
    ASSERT_TRUE(registry.OpenKey("CLSID\\{1AF44DC7-C896-46BA-B45B-C168FA7612A6}", true));
    registry.CloseKey();
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    EXPECT_FALSE(registry.KeyExists("CLSID"));

    TempDir other;
    SetRegistryRoot(other.Path() + "registry");
    registry.SetRootKey(HKEY_CLASSES_ROOT);
    EXPECT_FALSE(registry.KeyExists("CLSID"));
    SetRegistryRoot(FRoot);
    EXPECT_TRUE(registry.KeyExists("CLSID"));
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNoValue) {
    constexpr int Count = 150;
    std::vector<std::unique_ptr<QProcess>> writers;
    for (const char *prefix : {"a", "b"}) {
        auto process = std::make_unique<QProcess>();
        process->start(REGISTRY_WRITER_PATH, {QString::fromStdString(FRoot), prefix,
                                              QString::number(Count)});
        writers.push_back(std::move(process));
    }
    for (auto &process : writers) {
        ASSERT_TRUE(process->waitForFinished(120000));
        EXPECT_EQ(process->exitCode(), 0) << process->readAllStandardError().toStdString();
    }
    TRegistry registry(KEY_READ);
    ASSERT_TRUE(registry.OpenKey("SOFTWARE\\Concurrent", false));
    EXPECT_EQ(registry.GetValueNames().size(), 2u * Count);
    for (const char *prefix : {"a", "b"})
        for (int i = 0; i < Count; ++i)
            ASSERT_EQ(registry.ReadInteger(prefix + std::to_string(i)), i) << prefix << i;
}

TEST_F(RegistryTest, DamagedStoreGivesAnErrorNamingTheFileAndIsNotOverwritten) {
    {
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey("SOFTWARE\\Varnel", true));
        registry.WriteString("ServiceDirectory", "/opt/varnel/");
        registry.WriteInteger("Number", 7);
    }
    const std::string whole = ReadWholeFile(StoreFile());
    struct TCase {
        const char *Name;
        std::string Content;
    };
    const std::vector<TCase> cases = {
        {"truncated", whole.substr(0, whole.size() / 2)},
        {"empty", ""},
        {"not JSON", std::string("\x00\x01garbage", 9)},
        {"foreign JSON", "{\"keys\": {}}"},
        {"bad value", "{\"format\": \"varnel-registry\", \"version\": 1, \"values\": "
                      "{\"x\": {\"type\": \"REG_DWORD\", \"data\": \"seven\"}}}"},
        {"duplicate key", "{\"format\": \"varnel-registry\", \"version\": 1, \"keys\": "
                          "{\"A\": {}, \"a\": {}}}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        WriteWholeFile(StoreFile(), c.Content);
        TRegistry registry;
        const auto expectStoreError = [&](const std::function<void()> &call) {
            try {
                call();
                ADD_FAILURE() << "no error";
            } catch (const ERegistryException &e) {
                EXPECT_NE(std::string(e.what()).find(StoreFile()), std::string::npos) << e.what();
            }
        };
        expectStoreError([&] { registry.OpenKeyReadOnly("SOFTWARE\\Varnel"); });
        expectStoreError([&] { registry.KeyExists("SOFTWARE"); });
        expectStoreError([&] { registry.CreateKey("SOFTWARE\\Other"); });
        EXPECT_EQ(ReadWholeFile(StoreFile()), c.Content);
    }
}

} // namespace
