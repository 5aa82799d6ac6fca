#include "uHVServiceStatus.h"

#include "uHVFileStore.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The control channel answers at once; this only guards against a service
// process that is frozen (stopped by a debugger, swapped out).
constexpr int ControlReplyTimeoutMs = 5000;

class TSocketHandle {
public:
    explicit TSocketHandle(int fd) : FHandle(fd) {}
    ~TSocketHandle() {
        if (FHandle >= 0)
            ::close(FHandle);
    }
    TSocketHandle(const TSocketHandle &) = delete;
    TSocketHandle &operator=(const TSocketHandle &) = delete;
    int Get() const { return FHandle; }

private:
    int FHandle;
};

bool SendAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the peer closes; false on error or time-out.
bool ReceiveAll(int fd, std::string &text, int timeoutMs) {
    char buffer[1024];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > 65536)
            return false;
    }
}

TServiceStatus StoppedStatus() { return TServiceStatus{}; }

std::mutex ControlGroupLock;
bool ControlGroupOverridden = false;
std::optional<gid_t> ControlGroupOverride;

// The peer's supplementary groups as recorded at connect time.
std::vector<gid_t> PeerGroups(int fd) {
    std::vector<gid_t> groups(32);
    for (;;) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            return groups;
        }
        if (errno != ERANGE || size <= groups.size() * sizeof(gid_t))
            return {};
        groups.resize(size / sizeof(gid_t) + 1);
    }
}

} // namespace

std::optional<gid_t> ServiceControlGroup() {
    {
        std::lock_guard guard(ControlGroupLock);
        if (ControlGroupOverridden)
            return ControlGroupOverride;
    }
    group entry{};
    group *found = nullptr;
    std::vector<char> buffer(4096);
    int rc;
    while ((rc = ::getgrnam_r(ServiceControlGroupName, &entry, buffer.data(), buffer.size(),
                              &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || !found)
        return std::nullopt;
    return found->gr_gid;
}

void SetServiceControlGroupForTesting(std::optional<gid_t> gid) {
    std::lock_guard guard(ControlGroupLock);
    ControlGroupOverridden = gid.has_value();
    ControlGroupOverride = gid;
}

bool ControlPeerAllowed(int socketFd, std::string &peer) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        peer = "an unknown process";
        return false;
    }
    peer = "uid " + std::to_string(credentials.uid);
    if (credentials.uid == 0 || credentials.uid == ::geteuid())
        return true;
    const std::optional<gid_t> group = ServiceControlGroup();
    if (!group)
        return false;
    if (credentials.gid == *group)
        return true;
    const std::vector<gid_t> groups = PeerGroups(socketFd);
    return std::find(groups.begin(), groups.end(), *group) != groups.end();
}

void ForceServiceRunDir() {
    const std::string dir = ServiceRunDir();
    const std::optional<gid_t> group = ServiceControlGroup();
    // Reached without following a link on its path: its parent may be a
    // folder the group writes.
    const TSafeFolder folder = ForceFolderSafely(dir, group ? 02770 : 0755);
    if (!group)
        return;
    // Only the owner may change the directory; another account's directory
    // is used as it is. Through a descriptor of the folder just walked to.
    const int fd = ::openat(folder.Handle(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
        // not a member of the group: the directory stays this account's
        (st.st_gid == *group || ::fchown(fd, static_cast<uid_t>(-1), *group) == 0) &&
        (st.st_mode & 07777) != 02770)
        ::fchmod(fd, 02770);
    ::close(fd);
}

std::string ShareControlSocket(const std::string &path) {
    const std::optional<gid_t> group = ServiceControlGroup();
    // The socket itself, reached without following a link anywhere on its
    // path: chown and chmod act on what the descriptor holds.
    int fd = -1;
    try {
        const TSafeEntry at = LocateSafely(path);
        fd = ::openat(at.Folder.Handle(), at.Name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    } catch (const EFileStoreError &e) {
        return e.what();
    }
    if (fd < 0)
        return "open " + path + ": " + SysErrorMessage(errno);
    struct stat st {};
    std::string failure;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        failure = path + " is not the socket";
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (failure.empty() && group && ::chown(self.c_str(), static_cast<uid_t>(-1), *group) != 0)
        failure = "chown " + path + ": " + SysErrorMessage(errno);
    if (failure.empty() && ::chmod(self.c_str(), group ? 0660 : 0600) != 0)
        failure = "chmod " + path + ": " + SysErrorMessage(errno);
    ::close(fd);
    return failure;
}

void WriteServiceStatus(const std::string &serviceName, const TServiceStatus &status) {
    ForceServiceRunDir();
    // In the group's run directory the file takes the directory's group.
    ReplaceFileAtomically(ServiceRunFile(serviceName, ".state"), FormatServiceStatus(status),
                          ServiceControlGroup() ? 0660 : 0644);
}

std::optional<unsigned long long> ProcessStartTime(long pid) {
    if (pid <= 0)
        return std::nullopt;
    std::optional<std::string> text;
    try {
        text = ReadWholeFileIfExists("/proc/" + std::to_string(pid) + "/stat");
    } catch (const EFileStoreError &) {
        return std::nullopt; // the process went away while being read
    }
    if (!text)
        return std::nullopt;
    // The command name in parentheses may hold blanks; fields follow the last ')'.
    const size_t close = text->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text->substr(close + 1));
    std::string field;
    std::vector<std::string> values;
    while (fields >> field)
        values.push_back(field);
    // values[0] is field 3 (state), values[19] is field 22 (starttime).
    if (values.size() < 20)
        return std::nullopt;
    if (values[0] == "Z" || values[0] == "X" || values[0] == "x")
        return std::nullopt;
    unsigned long long startTime = 0;
    const std::string &start = values[19];
    const auto result = std::from_chars(start.data(), start.data() + start.size(), startTime);
    if (result.ec != std::errc())
        return std::nullopt;
    return startTime;
}

std::optional<TServiceStatus> ReadServiceStatus(const std::string &serviceName) {
    std::optional<std::string> text;
    try {
        text = ReadWholeFileIfExists(ServiceRunFile(serviceName, ".state"));
    } catch (const EFileStoreError &) {
        return std::nullopt;
    }
    if (!text)
        return StoppedStatus();
    std::optional<TServiceStatus> status = ParseServiceStatus(*text);
    if (!status)
        return std::nullopt;
    if (status->CurrentState == SERVICE_STOPPED)
        return status;
    const std::optional<unsigned long long> startTime = ProcessStartTime(status->Pid);
    if (!startTime || *startTime != status->StartTime)
        return StoppedStatus(); // left behind by a process that has ended
    return status;
}

void WriteServiceActivity(const std::string &serviceName, const std::string &extension,
                          TServiceActivity activity) {
    activity.Pid = static_cast<long>(::getpid());
    activity.StartTime = ProcessStartTime(activity.Pid).value_or(0);
    ForceServiceRunDir();
    ReplaceFileAtomically(ServiceRunFile(serviceName, extension), FormatServiceActivity(activity),
                          ServiceControlGroup() ? 0660 : 0644);
}

std::optional<TServiceActivity> ReadServiceActivity(const std::string &serviceName,
                                                    const std::string &extension) {
    std::optional<std::string> text;
    try {
        text = ReadWholeFileIfExists(ServiceRunFile(serviceName, extension));
    } catch (const EFileStoreError &) {
        return std::nullopt;
    }
    if (!text)
        return std::nullopt;
    std::optional<TServiceActivity> activity = ParseServiceActivity(*text);
    if (!activity)
        return std::nullopt;
    const std::optional<unsigned long long> startTime = ProcessStartTime(activity->Pid);
    if (!startTime || *startTime != activity->StartTime)
        return std::nullopt; // left behind by a process that has ended
    return activity;
}

void RemoveServiceActivity(const std::string &serviceName, const std::string &extension) {
    const std::string path = ServiceRunFile(serviceName, extension);
    try {
        const std::optional<std::string> text = ReadWholeFileIfExists(path);
        if (!text)
            return;
        const std::optional<TServiceActivity> activity = ParseServiceActivity(*text);
        // Another process's file (a newer run) stays.
        if (activity && activity->Pid != static_cast<long>(::getpid()))
            return;
        RemoveFileIfExists(path); // never through a link on its path
    } catch (...) {
    }
}

int SendServiceControl(const std::string &serviceName, int control, TServiceStatus &status) {
    status = StoppedStatus();
    const auto unreachable = [&](int err) {
        const std::optional<TServiceStatus> current = ReadServiceStatus(serviceName);
        if (current && current->CurrentState == SERVICE_STOPPED) {
            status = *current;
            return ERROR_SERVICE_NOT_ACTIVE;
        }
        if (current)
            status = *current;
        return err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED
                                             : ERROR_SERVICE_REQUEST_TIMEOUT;
    };
    const std::string path = ServiceRunFile(serviceName, ".sock");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return unreachable(ENAMETOOLONG);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    TSocketHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.Get() < 0)
        return unreachable(errno);
    int rc;
    do {
        rc = ::connect(socket.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return unreachable(errno);
    if (!SendAll(socket.Get(), "control=" + std::to_string(control) + "\n"))
        return unreachable(errno);
    ::shutdown(socket.Get(), SHUT_WR);
    std::string reply;
    if (!ReceiveAll(socket.Get(), reply, ControlReplyTimeoutMs))
        return unreachable(ETIMEDOUT);
    // "error=<code>\n" followed by the status lines.
    const size_t newline = reply.find('\n');
    if (newline == std::string::npos || reply.compare(0, 6, "error=") != 0)
        return unreachable(EPROTO);
    int error = 0;
    const std::string code = reply.substr(6, newline - 6);
    const auto parsed = std::from_chars(code.data(), code.data() + code.size(), error);
    const std::optional<TServiceStatus> replied = ParseServiceStatus(reply.substr(newline + 1));
    if (parsed.ec != std::errc() || !replied)
        return unreachable(EPROTO);
    status = *replied;
    return error;
}
