/*
 * Chooses how console mode runs. With a display, it loads the window plug-in from the program's
 * own folder, but only after checking that nobody except root or this account can change the
 * folder or the file. It then calls the plug-in's entry with a host that builds the connector
 * logic. Without a display, or when loading fails, the connector runs headless with its log echoed
 * to the terminal. TOwnedConsoleLogic ties the logic object's lifetime to the window's
 * TConsoleLogic and registers it as dlgConnectorLogic while it lives; TConnectorConsoleLogic
 * forwards each interface call to that object.
 */
#include "uVarnelConsoleMode.h"

#include "dVarnelRPro9ConnectorLogic.h"
#include "uHVJournal.h"
#include "uHVSafeFile.h"
#include "uHVVersion.h"
#include "uHVVisibleText.h"
#include "uVarnelRPro9Service.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The console logic object that the plug-in's entry gets: owns the logic
// object and is its process-wide instance while it lives.
class TOwnedConsoleLogic : public TConnectorConsoleLogic {
public:
    // The base class binds to *logic before FOwned takes ownership; the object itself does not
    // move, so the reference stays valid.
    explicit TOwnedConsoleLogic(std::unique_ptr<TdlgConnectorLogic> logic)
        : TConnectorConsoleLogic(*logic), FOwned(std::move(logic)) {
        dlgConnectorLogic = FOwned.get();
    }
    ~TOwnedConsoleLogic() override {
        // The global is cleared only while it still points at this object, so a registration made
        // later by another instance is not erased.
        if (dlgConnectorLogic == FOwned.get())
            dlgConnectorLogic = nullptr;
    }

private:
    std::unique_ptr<TdlgConnectorLogic> FOwned;
};

class TProgramConsoleHost : public TConsoleWindowHost {
public:
    std::unique_ptr<TConsoleLogic> CreateLogic() override {
        std::unique_ptr<TdlgConnectorLogic> created = CreateConsoleLogic();
        // A null result is passed on unchanged; the entry then returns 1 without opening a window.
        if (!created)
            return nullptr;
        return std::make_unique<TOwnedConsoleLogic>(std::move(created));
    }
};

int RunInForeground(int argc, char *argv[]) {
    SetLogEchoToTerminal(true);
    return RunHeadlessConsole(argc, argv);
}

} // namespace

bool TConnectorConsoleLogic::Enabled() const {
    return FLogic.FEnabled;
}
void TConnectorConsoleLogic::Enable() {
    FLogic.Enable();
}
void TConnectorConsoleLogic::Disable() {
    FLogic.Disable();
}
std::string TConnectorConsoleLogic::VersionCaption() const {
    return FLogic.VersionCaption();
}
std::string TConnectorConsoleLogic::BuildCaption() const {
    return FLogic.BuildCaption();
}

TConsoleWindowEntry LoadConsoleWindow(const std::string &folder, std::string &why) {
    // "/opt/x" becomes "/opt/x/"; "/opt/x/" and "" are kept as they are, and an empty folder means
    // the current directory when the folder is opened below.
    const std::string dir = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    const std::string path = dir + ConsoleWindowPluginFile;
    // The folder checked is the folder the file is opened from, reached
    // without a link others could have planted on its path.
    TSafeFolder walked;
    try {
        walked = OpenFolderSafely(dir.empty() ? "." : dir);
    } catch (const EFileStoreError &) {
        why = "its folder " + dir + " cannot be read";
        return nullptr;
    }
    if (!walked.OnlyOursToWrite()) {
        why = "its folder " + dir + " may be changed by others than root and this account";
        return nullptr;
    }
    int fd;
    // The open is retried when a signal interrupts it. O_NOFOLLOW refuses a link as the last name,
    // O_NONBLOCK keeps a FIFO from blocking the open, and fstat below then rejects anything that
    // is not a regular file.
    do {
        fd = ::openat(walked.Handle(), ConsoleWindowPluginFile,
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        // ENOENT means the plug-in is simply absent and is reported as "not installed"; any other
        // error carries the path and the errno text.
        why = error == ENOENT ? std::string("not installed") : path + ": " + std::strerror(error);
        return nullptr;
    }
    // Each failure after the open goes through this helper, which closes fd before returning null.
    const auto fail = [&](std::string reason) -> TConsoleWindowEntry {
        ::close(fd);
        why = std::move(reason);
        return nullptr;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail(path + " is not a regular file");
    if (!OnlyOursToChange(st.st_uid, st.st_mode))
        return fail(path + " may be changed by others than root and this account");
    // The file opened and checked is the file loaded.
    const std::string checked = "/proc/self/fd/" + std::to_string(fd);
    // RTLD_NOW resolves every symbol at load time, so an unresolved dependency fails here and not
    // in the middle of a run; RTLD_LOCAL keeps the plug-in's symbols out of later symbol lookups.
    void *library = ::dlopen(checked.c_str(), RTLD_NOW | RTLD_LOCAL);
    ::close(fd);
    if (!library) {
        const char *error = ::dlerror();
        why = path + " could not be loaded: " + (error ? error : "unknown error");
        return nullptr;
    }
    void *entry = ::dlsym(library, ConsoleWindowEntryName);
    if (!entry) {
        why = path + " has no entry " + ConsoleWindowEntryName;
        return nullptr;
    }
    return reinterpret_cast<TConsoleWindowEntry>(entry);
}

bool ConsoleDisplayAvailable() {
    // Only presence is tested: a variable that is set but empty also counts.
    return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") ||
           std::getenv("QT_QPA_PLATFORM");
}

int RunConsoleMode(int argc, char *argv[]) {
    if (!ConsoleDisplayAvailable())
        return RunInForeground(argc, argv);
    const std::string program = ProgramFilePath();
    // The folder keeps its trailing slash (substr up to and including the slash); without any
    // slash, `why` keeps its default text and no plug-in is looked for.
    const std::size_t slash = program.rfind('/');
    std::string why = "the program's folder is unknown";
    const TConsoleWindowEntry entry =
        slash == std::string::npos ? nullptr : LoadConsoleWindow(program.substr(0, slash + 1), why);
    if (!entry) {
        std::cerr << "VarnelRPro9Service: no console window (" << VisibleText(why)
                  << "); running in the foreground, Ctrl+C stops\n";
        return RunInForeground(argc, argv);
    }
    TProgramConsoleHost host;
    // The host lives in this frame for the whole entry call, so the plug-in may use it until the
    // call returns.
    return entry(ConsoleWindowInterfaceVersion, argc, argv, host);
}
