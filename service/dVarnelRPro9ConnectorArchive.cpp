// Archive of scanned batches: each batch is moved to
// "<ExeDir>Batch/Archive/Varnel/<name>-yyyymmdd-hhnnss.csv" and the archive
// keeps the newest 1000 batches of the merchant. The partial batch of a
// failed or stopped scan goes beside them as
// "<name>-yyyymmdd-hhnnss-failed.csv"; the newest 100 of those are kept,
// pruned among themselves. A move never replaces or follows what stands at
// the target name.
#include "dVarnelRPro9ConnectorLogic.h"

#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uHVSafeFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace {

constexpr std::size_t KeepBackupCount = 1000;
constexpr std::size_t KeepFailedCount = 100;
const std::string FailedMark = "-failed";

// Moves `from` to `to` unless `to` exists, without following a link on
// either path. False (errno set) when it does, or when the move fails.
bool MoveNoReplace(const std::string &from, const std::string &to) {
    return RenameSafely(from, to, true);
}

bool AllDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An archived batch of `stem`: stem-yyyymmdd-hhnnss`mark`.csv, or with the
// "_nnn" of a second batch archived in the same second. Letter case does
// not count, as names are compared on the Windows design's platform.
bool IsArchivedBatchOf(const std::string &name, const std::string &stem,
                       const std::string &mark = "") {
    if (name.size() < stem.size() + mark.size() + 20 ||
        !SameText(name.substr(0, stem.size()), stem))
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
    if (!SameText(rest.substr(0, mark.size()), mark))
        return false;
    rest.remove_prefix(mark.size());
    return rest.empty() || (rest[0] == '_' && AllDigits(rest.substr(1)));
}

// Moves the batch into the archive as <stem>-<time><mark><ext>; the path it
// was archived as, or empty when it could not be moved.
std::string ArchiveBatch(const std::string &APath, const std::string &ABackupPath,
                         const std::string &mark) {
    const char *area = "RenameBatchfile";
    std::string archived;
    LogMessage(9, "BEGIN", LogTagEnter, area);
    try {
        // A partial batch is archived under the name of the batch it was to be.
        std::filesystem::path path(APath);
        if (path.extension() == TdlgConnectorLogic::PartialBatchSuffix)
            path = path.parent_path() / path.stem();
        const std::string stem = path.stem().string() + "-" +
                                 FormatDateTime("yyyymmdd-hhnnss", Now()) + mark;
        const std::string ext = path.extension().string();
        std::string target = JoinPath({ABackupPath, stem + ext});
        LogMessage(2, "Archiving " + target, LogTagInfo, area);
        // A batch archived in the same second as the previous one gets a
        // number after the time, which sorts it after that one.
        for (int n = 2; !MoveNoReplace(APath, target) && errno == EEXIST && n < 1000; ++n) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, "_%03d", n);
            target = JoinPath({ABackupPath, stem + suffix + ext});
            LogMessage(2, "Archiving " + target, LogTagInfo, area);
        }
        if (!StatSafely(APath))
            archived = target;
    } catch (const std::exception &e) {
        LogException(e, area);
    }
    LogMessage(9, "END", LogTagExit, area);
    return archived;
}

// Keeps the newest `keep` archived batches of `stem` with `mark`.
void Prune(const std::string &stem, const std::string &mark, std::size_t keep) {
    try {
        const std::string folder = JoinPath({ExeDir(), "Batch", "Archive", "Varnel"});
        std::vector<std::string> names;
        for (const TSafeFolderEntry &entry : ListFolderSafely(folder)) {
            if (IsArchivedBatchOf(entry.Name, stem, mark))
                names.push_back(entry.Name);
        }
        if (names.size() <= keep)
            return;
        std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
            return LowerCase(a) < LowerCase(b);
        });
        for (std::size_t i = 0; i < names.size() - keep; ++i)
            RemoveSafely(JoinPath({folder, names[i]}));
    } catch (...) {
        // Pruning failures are silent; the next scan prunes again.
    }
}

} // namespace

void TdlgConnectorLogic::RenameBatchfile(const std::string &APath, const std::string &ABackupPath) {
    if (std::string archived = ArchiveBatch(APath, ABackupPath, ""); !archived.empty())
        FLastArchivedPath = std::move(archived);
}

void TdlgConnectorLogic::PruneBackups(const std::string &AFilenameNoExt) {
    Prune(AFilenameNoExt, "", KeepBackupCount);
}

void TdlgConnectorLogic::ArchiveFailedBatch(const std::string &APath,
                                            const std::string &ABackupPath) {
    ArchiveBatch(APath, ABackupPath, FailedMark);
    std::filesystem::path name(APath);
    if (name.extension() == PartialBatchSuffix)
        name = name.stem();
    PruneFailedBackups(name.stem().string());
}

void TdlgConnectorLogic::PruneFailedBackups(const std::string &AFilenameNoExt) {
    Prune(AFilenameNoExt, FailedMark, KeepFailedCount);
}
