// The unit that -INSTALL writes, checked by systemd's own parser
// (systemd-analyze verify needs no running systemd).
#include "uHVSystemdUnit.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <filesystem>

namespace {

TEST(SystemdUnitTest, WrittenUnitPassesSystemdsVerificationWithItsSandbox) {
    if (QProcess::execute("systemd-analyze", {"--version"}) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    // Folder names that need systemd's quoting: blanks, "$", "%". (systemd
    // refuses quotes in a program's path; arguments may hold them.)
    for (const std::string folder : {"plain", "Varnel Connector", "cost $HOME 100%"}) {
        SCOPED_TRACE(folder);
        TempDir dir;
        const std::filesystem::path programDir = dir.File(folder);
        std::filesystem::create_directories(programDir);
        const std::string program = (programDir / "VarnelRPro9Service").string();
        // A copy of /bin/true gives the unit a real executable at the quoted path, so the verifier
        // finds the program that the command line names.
        std::filesystem::copy_file("/bin/true", program);
        // The argument holds a double quote, a "$" and a "%" on purpose: QuoteCommandArgument has
        // to escape all three for systemd to read the argument back unchanged.
        const std::string imagePath =
            QuoteCommandArgument(program) + " " + QuoteCommandArgument("-registryroot=/srv/\"a\" $b 5%");
        const std::string text = SystemdUnitText(TServiceAttributes{}, imagePath);
        const std::string unitFile = dir.File("varnel-test.service");
        WriteWholeFile(unitFile, text);

        QProcess verify;
        verify.setProcessChannelMode(QProcess::MergedChannels);
        verify.start("systemd-analyze", {"verify", QString::fromStdString(unitFile)});
        ASSERT_TRUE(verify.waitForFinished(120000));
        const std::string output = verify.readAll().toStdString();
        EXPECT_EQ(verify.exitCode(), 0) << output;
        // Besides the exit code, any message that mentions the unit file fails the test; on
        // failure the unit text is printed with the output.
        EXPECT_EQ(output.find("varnel-test.service"), std::string::npos) << output << text;

        // The newline on each side of every directive demands a whole line, so a directive that is
        // only part of a longer line does not count.
        for (const std::string line :
             {"Type=notify", "NoNewPrivileges=yes", "PrivateTmp=yes", "ProtectSystem=strict",
              "ProtectHome=read-only", "Restart=on-failure",
              "EnvironmentFile=-/etc/default/varnel-connector"})
            EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
        // The program's folder (its settings, batches, logs) and the
        // registry stay writable.
        const auto writable = text.find("\nReadWritePaths=");
        ASSERT_NE(writable, std::string::npos) << text;
        // The slice starts at the newline found before "ReadWritePaths=" and ends at the next
        // newline; the search for that end starts one character later so that it skips the first
        // newline.
        const std::string paths = text.substr(writable, text.find('\n', writable + 1) - writable);
        EXPECT_NE(paths.find("/var/lib/varnel/registry"), std::string::npos) << paths;
        std::string escapedFolder;
        // Rebuilds the folder as the unit must spell it: '"' becomes \" and '%' becomes %%, while
        // "$" stays as it is, so "cost $HOME 100%" is expected as "cost $HOME 100%%".
        for (const char c : programDir.string())
            escapedFolder += c == '"' ? std::string("\\\"") : c == '%' ? std::string("%%") : std::string(1, c);
        // The folder must appear in quotes with a leading "-", the systemd prefix that makes a
        // missing path be ignored rather than fail the unit.
        EXPECT_NE(paths.find("\"-" + escapedFolder + "\""), std::string::npos) << paths;

        // systemd's own rating of the sandbox: at most 2.5 of 10 ("OK").
        QProcess security;
        security.setProcessChannelMode(QProcess::MergedChannels);
        // The threshold is in tenths, so 25 stands for 2.5: a higher exposure makes the exit code
        // nonzero. Offline mode rates the file without asking a running service manager.
        security.start("systemd-analyze", {"security", "--offline=true", "--threshold=25",
                                           QString::fromStdString(unitFile)});
        ASSERT_TRUE(security.waitForFinished(120000));
        const std::string rating = security.readAll().toStdString();
        EXPECT_EQ(security.exitCode(), 0) << rating;
        // Finding this heading shows that the rating was made for this unit and not just that the
        // command ran.
        EXPECT_NE(rating.find("Overall exposure level for varnel-test.service"), std::string::npos) << rating;
    }
}

} // namespace
