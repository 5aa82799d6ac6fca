#include "uVarnelSetupCheck.h"

#include "dVarnelRPro9ConnectorLogic.h"
#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uHVNotifySupport.h"
#include "uHVOraUtils.h"
#include "uHVSafeFile.h"
#include "uHVServiceEnvironment.h"
#include "uHVVisibleText.h"
#include "uVarnelDataset.h"
#include "uVarnelFTP.h"
#include "uVarnelRPro9ConnectorCommon.h"
#include "uVarnelRPro9ConnectorSQLs.h"
#include "uVarnelSettingsCommand.h"
#include "uVarnelSettingsRules.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const CheckArea = "Connector.SetupCheck";

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

std::string ErrnoText(int error) { return std::strerror(error); }

// Creates a temporary file in `dir` and removes it again, reaching `dir`
// without following a link others could have planted on its path; why that
// failed, else empty.
std::string ProbeNewFile(const std::string &dir) {
    try {
        const TSafeFolder folder = OpenFolderSafely(dir);
        int fd = ::openat(folder.Handle(), ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
        if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
            const std::string name = ".varnel-check-" + std::to_string(::getpid());
            fd = ::openat(folder.Handle(), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0)
                ::unlinkat(folder.Handle(), name.c_str(), 0);
        }
        if (fd < 0)
            return ErrnoText(errno);
        ::close(fd);
        return {};
    } catch (const EFileStoreError &e) {
        return e.Reason();
    }
}

// A folder the service writes into: there and writable, or missing and
// creatable in the nearest folder above it that exists.
TCheckLine FolderCheck(const std::string &subject, const std::string &dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) {
        if (const std::string error = ProbeNewFile(dir); !error.empty())
            return {TCheckResult::crFail, subject, dir + " is not writable: " + error};
        return {TCheckResult::crOK, subject, dir + " is writable"};
    }
    if (std::filesystem::exists(dir, ec))
        return {TCheckResult::crFail, subject, dir + " is not a folder"};
    std::filesystem::path parent = std::filesystem::path(dir).parent_path();
    if (parent.filename().empty()) // a trailing "/" leaves the folder itself
        parent = parent.parent_path();
    while (!parent.empty() && !std::filesystem::exists(parent, ec))
        parent = parent.parent_path();
    if (parent.empty() || !std::filesystem::is_directory(parent, ec))
        return {TCheckResult::crFail, subject, dir + " does not exist and has no folder to be made in"};
    if (const std::string error = ProbeNewFile(parent.string()); !error.empty())
        return {TCheckResult::crFail, subject,
                dir + " does not exist and cannot be made in " + parent.string() + ": " + error};
    return {TCheckResult::crOK, subject,
            dir + " does not exist yet; the service makes it in " + parent.string()};
}

// The environment an Oracle client reads, for a failure's reason.
std::string OracleEnvironmentText() {
    std::string text;
    for (const char *name : {"TNS_ADMIN", "ORACLE_HOME"}) {
        const char *value = std::getenv(name);
        text += text.empty() ? "" : ", ";
        text += std::string(name) + (value && *value ? "=" + Quoted(value) : " not set");
    }
    return text;
}

class TSetupCheck {
public:
    explicit TSetupCheck(std::ostream &AOut) : FOut(AOut) {}

    int Run() {
        Guarded("Settings file", [this] { return SettingsFile(); });
        Guarded("Merchant ID", [this] { return MerchantID(); });
        Guarded("Stores", [this] { return Stores(); });
        Guarded("Batch folder", [] { return FolderCheck("Batch folder", ExeDir() + "Batch/"); });
        Guarded("Log folder", [] { return FolderCheck("Log folder", LogDir()); });
        if (ServiceEnvironmentShown())
            Guarded("Environment", [] { return Environment(); });
        Guarded("Oracle client", [] { return OracleClient(); });
        Database();
        Guarded("FTP account", [this] { return FTPAccount(); });
        Guarded("Support endpoint", [] { return SupportEndpoint(); });
        return FFailed ? 1 : 0;
    }

private:
    template <typename F> void Guarded(const std::string &subject, F check) {
        try {
            Report(check());
        } catch (const std::exception &e) {
            Report({TCheckResult::crFail, subject, e.what()});
        } catch (...) {
            Report({TCheckResult::crFail, subject, "unknown failure"});
        }
    }

    void Report(const TCheckLine &line) {
        const std::string text = CheckLineText(line);
        // The detail may hold a server's reply or a file name: shown with
        // its control characters escaped (the log does the same).
        FOut << VisibleText(text) << std::endl;
        FFailed |= line.Result == TCheckResult::crFail;
        const char *tag = line.Result == TCheckResult::crOK     ? LogTagInfo
                          : line.Result == TCheckResult::crWarn ? LogTagWarning
                                                                : LogTagError;
        try {
            LogMessage(line.Result == TCheckResult::crOK ? 1 : 0, text, tag, CheckArea);
        } catch (...) {
        }
    }

    TCheckLine SettingsFile() {
        const std::string subject = "Settings file";
        const std::string path = ConfigFilePath();
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return {TCheckResult::crFail, subject,
                    errno == ENOENT ? path + " does not exist (save the settings in the configurator)"
                                    : path + " cannot be read: " + ErrnoText(errno)};
        for (const auto &[flags, what] :
             {std::pair{O_RDONLY, "read"}, std::pair{O_WRONLY, "written"}}) {
            // Opened without O_TRUNC or O_CREAT and closed unwritten: the
            // file stays as it is. A link or a FIFO planted there is refused,
            // never followed or waited on.
            try {
                TSafeFile::Open(path, flags);
            } catch (const EFileStoreError &e) {
                return {TCheckResult::crFail, subject, path + " cannot be " + what + ": " + e.Reason()};
            }
        }
        bool changed = false;
        FSettingsLoaded = LoadConfig(changed);
        if (!FSettingsLoaded)
            return {TCheckResult::crFail, subject, path + " holds no settings (empty or unreadable)"};
        // A save writes a new file beside the file itself (where the
        // package's link leads) and renames it over.
        const std::string folder =
            std::filesystem::path(SafeFileTarget(path)).parent_path().string();
        if (const std::string error = ProbeNewFile(folder); !error.empty())
            return {TCheckResult::crFail, subject,
                    "its folder " + folder + " takes no new file, which every save needs: " + error};
        return {TCheckResult::crOK, subject, path + " can be read and written"};
    }

    TCheckLine NoSettings(const std::string &subject) const {
        return {TCheckResult::crFail, subject, "not known: the settings could not be loaded"};
    }

    TCheckLine MerchantID() const {
        if (!FSettingsLoaded)
            return NoSettings("Merchant ID");
        if (Trim(ConnectorSettings.MerchantID).empty())
            return {TCheckResult::crFail, "Merchant ID", "not set (enter it in the configurator)"};
        return {TCheckResult::crOK, "Merchant ID", ConnectorSettings.MerchantID};
    }

    TCheckLine Stores() {
        if (!FSettingsLoaded)
            return NoSettings("Stores");
        for (const std::string &entry : ConnectorSettings.IncludedLocations) {
            const auto eq = entry.find('=');
            if (eq != std::string::npos && entry.substr(eq + 1) == "Y")
                FLocations.push_back(entry.substr(0, eq));
        }
        if (FLocations.empty())
            return {TCheckResult::crFail, "Stores",
                    "no store is included (choose the stores in the configurator)"};
        std::string list;
        for (const std::string &location : FLocations)
            list += (list.empty() ? "" : ", ") + location;
        return {TCheckResult::crOK, "Stores", std::to_string(FLocations.size()) + " included: " + list};
    }

    // Where the Oracle client's variables came from: the environment, or
    // the service's environment file for a command typed by hand (shown when
    // one is set or the file was refused). A refused file is a warning: the
    // service's unit reads it all the same.
    static bool ServiceEnvironmentShown() {
        if (!ServiceEnvironmentRefusal().empty())
            return true;
        for (const TEnvironmentOrigin &origin : ServiceEnvironmentOrigins())
            if (!origin.Value.empty())
                return true;
        return false;
    }
    static TCheckLine Environment() {
        return {ServiceEnvironmentRefusal().empty() ? TCheckResult::crOK : TCheckResult::crWarn,
                "Environment", ServiceEnvironmentText()};
    }

    static TCheckLine OracleClient() {
        const std::string subject = "Oracle client";
        if (!Trim(ConnectorSettings.DBHostName).empty())
            return {TCheckResult::crOK, subject,
                    "not needed: the database host " + Quoted(ConnectorSettings.DBHostName) +
                        " is configured"};
        try {
            TNSNamesConnectString(RProServiceName, "", "", "");
            const TTNSNamesLocation where = LocateTNSNames();
            return {TCheckResult::crOK, subject,
                    "alias " + Quoted(RProServiceName) + " in " + where.Path + " (found through " +
                        where.Origin + ")"};
        } catch (const EOracleConfigError &e) {
            return {TCheckResult::crFail, subject,
                    std::string(e.what()) + " (" + OracleEnvironmentText() + ")"};
        }
    }

    // The session, then each included location's item count.
    void Database() {
        bool held = false, open = false;
        Guarded("Database", [&] {
            GetSession();
            held = true;
            TVarnelConnection &connection = *RProConnection();
            std::string schema, build;
            GetRProVersion(connection, schema, build);
            // The inventory statement depends on it, as in a run.
            DoesLocalUPCExist(connection);
            // A location the database lacks would export nothing, silently.
            FKnownLocations = DatabaseLocations(connection);
            open = true;
            return TCheckLine{TCheckResult::crOK, "Database",
                              "session opened (Retail Pro build " + build + ")"};
        });
        if (open)
            for (const std::string &location : FLocations)
                Guarded("Location " + location, [&] {
                    if (!LocationKnown(location, FKnownLocations))
                        return TCheckLine{TCheckResult::crFail, "Location " + location,
                                          *UnknownStoresProblem({location}, FKnownLocations)};
                    return LocationCount(location);
                });
        if (held)
            ReleaseSession();
    }

    static TCheckLine LocationCount(const std::string &location) {
        const std::string subject = "Location " + location;
        const auto dot = location.find('.');
        const auto sbs = dot == std::string::npos ? std::nullopt : TryStrToInt(location.substr(0, dot));
        const auto store = dot == std::string::npos ? std::nullopt : TryStrToInt(location.substr(dot + 1));
        if (!sbs || !store)
            return {TCheckResult::crFail, subject, "not of the form <subsidiary>.<store>"};
        auto query = OpenQueryOnInventory(*RProConnection(), *sbs, *store, 0);
        const int count = query->RecordCount();
        return {TCheckResult::crOK, subject, std::to_string(count) + (count == 1 ? " item" : " items")};
    }

    TCheckLine FTPAccount() const {
        if (!FSettingsLoaded)
            return {TCheckResult::crFail, "FTP account", "not tried: the settings could not be loaded"};
        TVarnelFTP ftp;
        ftp.SetTimeouts(ConnectorFTPTimeouts);
        const std::string where = ftp.Address().Host + ":" + std::to_string(ftp.Address().Port);
        try {
            ftp.Connect();
        } catch (const EFTPError &e) {
            return {TCheckResult::crFail, "FTP account", e.what()};
        }
        ftp.Disconnect();
        return {TCheckResult::crOK, "FTP account", "logged in to " + where + " as " + ftp.UserName()};
    }

    static TCheckLine SupportEndpoint() {
        const std::string url = SupportURL();
        try {
            // An empty request: any answer shows that the service is there,
            // and nothing is reported to it.
            PostToSupport(url, "");
            return {TCheckResult::crOK, "Support endpoint", url + " answers"};
        } catch (const ESupportHTTPError &e) {
            return {TCheckResult::crOK, "Support endpoint", e.what()};
        } catch (const std::exception &e) {
            return {TCheckResult::crWarn, "Support endpoint",
                    std::string(e.what()) + " (support notifications will not arrive)"};
        }
    }

    std::ostream &FOut;
    bool FFailed = false;
    bool FSettingsLoaded = false;
    std::vector<std::string> FLocations;
    std::vector<std::string> FKnownLocations; // "<sbs>.<store>" of the database
};

} // namespace

std::string CheckLineText(const TCheckLine &ALine) {
    const char *status = ALine.Result == TCheckResult::crOK     ? "OK   "
                         : ALine.Result == TCheckResult::crWarn ? "WARN "
                                                                : "FAIL ";
    return status + ALine.Subject + ": " + ALine.Reason;
}

int RunSetupCheck(std::ostream &AOut) {
    LogMessage(1, "Setup check", LogTagInfo, CheckArea);
    // The folder the installed service works in.
    if (!ConsoleMode) {
        try {
            if (const std::string dir = InstalledServiceDirectory(); !dir.empty()) {
                SetExeDir(dir);
                SetLogDir(ExeDir() + "logs/");
            }
        } catch (const EServiceDirectoryRefused &e) {
            AOut << CheckLineText({TCheckResult::crFail, "Service folder", VisibleText(e.what())})
                 << "\n";
            return 1;
        }
    }
    return TSetupCheck(AOut).Run();
}

int RunCheckMode(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    return RunSetupCheck(std::cout);
}
