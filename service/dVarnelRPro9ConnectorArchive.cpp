// Archive of scanned batches: each batch is moved to
// "<ExeDir>Batch/Archive/Varnel/<name>-yyyymmdd-hhnnss.csv" and the archive
// keeps the newest 1000 batches of the merchant.
#include "dVarnelRPro9ConnectorLogic.h"

#include "uHVGeneral.h"
#include "uHVLogging.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace {

constexpr std::size_t KeepBackupCount = 1000;

// Moves `from` to `to` unless `to` exists. False (errno set) when it does,
// or when the move fails.
bool MoveNoReplace(const std::string &from, const std::string &to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without the no-replace rename: a hard link fails on an
    // existing target, then the old name goes.
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    ::unlink(from.c_str());
    return true;
}

bool AllDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An archived batch of `stem`: stem-yyyymmdd-hhnnss.csv, or with the
// "_nnn" of a second batch archived in the same second. Letter case does
// not count, as names are compared on the original platform.
bool IsArchivedBatchOf(const std::string &name, const std::string &stem) {
    if (name.size() < stem.size() + 20 || !SameText(name.substr(0, stem.size()), stem))
        return false;
    std::string_view rest(name);
    rest.remove_prefix(stem.size());
    if (!SameText(rest.substr(rest.size() - 4), ".csv"))
        return false;
    rest.remove_suffix(4);
    if (rest.size() < 16 || rest[0] != '-' || rest[9] != '-' || !AllDigits(rest.substr(1, 8)) ||
        !AllDigits(rest.substr(10, 6)))
        return false;
    rest.remove_prefix(16);
    return rest.empty() || (rest[0] == '_' && AllDigits(rest.substr(1)));
}

} // namespace

void TdlgConnectorLogic::RenameBatchfile(const std::string &APath, const std::string &ABackupPath) {
    const char *area = "RenameBatchfile";
    LogMessage(9, "BEGIN", LogTagEnter, area);
    try {
        const std::filesystem::path path(APath);
        const std::string stem = path.stem().string();
        const std::string ext = path.extension().string();
        const std::string stamp = FormatDateTime("yyyymmdd-hhnnss", Now());
        std::string target = JoinPath({ABackupPath, stem + "-" + stamp + ext});
        LogMessage(2, "Archiving " + target, LogTagInfo, area);
        // A batch archived in the same second as the previous one gets a
        // number after the time, which sorts it after that one.
        for (int n = 2; !MoveNoReplace(APath, target) && errno == EEXIST && n < 1000; ++n) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, "_%03d", n);
            target = JoinPath({ABackupPath, stem + "-" + stamp + suffix + ext});
            LogMessage(2, "Archiving " + target, LogTagInfo, area);
        }
        if (std::error_code ec; !std::filesystem::exists(APath, ec) && !ec)
            FLastArchivedPath = target;
    } catch (const std::exception &e) {
        LogException(e, area);
    }
    LogMessage(9, "END", LogTagExit, area);
}

void TdlgConnectorLogic::PruneBackups(const std::string &AFilenameNoExt) {
    try {
        const std::string folder = JoinPath({ExeDir(), "Batch", "Archive", "Varnel"});
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) {
            const std::string name = entry.path().filename().string();
            if (IsArchivedBatchOf(name, AFilenameNoExt))
                names.push_back(name);
        }
        if (names.size() <= KeepBackupCount)
            return;
        std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
            return LowerCase(a) < LowerCase(b);
        });
        for (std::size_t i = 0; i < names.size() - KeepBackupCount; ++i)
            std::filesystem::remove(JoinPath({folder, names[i]}), ec);
    } catch (...) {
        // Pruning failures are silent; the next scan prunes again.
    }
}
