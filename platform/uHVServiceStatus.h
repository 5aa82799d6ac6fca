// What the service host and the service control functions share: the
// Windows service state, control and error codes, the service database in
// the registry, the run files of a service, and the control channel client.
//
// Run files of a service live in "<registry root>/run/" and are named after
// the service name in lower case:
//   <name>.state  the reported status (text, replaced atomically)
//   <name>.lock   flock held by the running service process for its life
//   <name>.sock   the control channel, a Unix stream socket
// Root, the service's own account and the members of the control group
// (ServiceControlGroup) may query and control a service. When the machine
// has that group, the run directory is 2770 and the state file and socket
// 0660, all of that group; without it the directory is 0755, the state file
// 0644 and the socket 0600 (its owner only).
// A status whose process is gone (or whose pid now belongs to another
// process, told apart by the process start time) reads as stopped.
//
// Every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// Service states.
inline constexpr int SERVICE_STOPPED = 1;
inline constexpr int SERVICE_START_PENDING = 2;
inline constexpr int SERVICE_STOP_PENDING = 3;
inline constexpr int SERVICE_RUNNING = 4;
inline constexpr int SERVICE_CONTINUE_PENDING = 5;
inline constexpr int SERVICE_PAUSE_PENDING = 6;
inline constexpr int SERVICE_PAUSED = 7;

// Control requests.
inline constexpr int SERVICE_CONTROL_STOP = 1;
inline constexpr int SERVICE_CONTROL_PAUSE = 2;
inline constexpr int SERVICE_CONTROL_CONTINUE = 3;
inline constexpr int SERVICE_CONTROL_INTERROGATE = 4;

// Start types and the values the service database records.
inline constexpr int SERVICE_AUTO_START = 2;
inline constexpr int SERVICE_DEMAND_START = 3;
inline constexpr int SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr int SERVICE_INTERACTIVE_PROCESS = 0x100;
inline constexpr int SERVICE_ERROR_NORMAL = 1;

// Error codes of control and start requests.
inline constexpr int NO_ERROR = 0;
inline constexpr int ERROR_ACCESS_DENIED = 5;
inline constexpr int ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr int ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr int ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr int ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr int ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr int ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr int ERROR_SERVICE_EXISTS = 1073;

// Text of one of the error codes above.
std::string ServiceErrorText(int code);

struct TServiceStatus {
    int CurrentState = SERVICE_STOPPED;
    int CheckPoint = 0;
    int WaitHint = 0; // milliseconds
    bool AcceptStop = false;
    bool AcceptPause = false;
    long Pid = 0;
    unsigned long long StartTime = 0; // process start time, clock ticks after boot
    // When the service will next do its work, as the service itself worked
    // it out (ReportServiceNextRun in uHVServiceHost.h); "" when it has not
    // said. Free text for this layer; one line.
    std::string NextRun;
};

// "SYSTEM\CurrentControlSet\Services\" + name.
std::string ServiceRegistryKey(const std::string &serviceName);

// The file name of the service program, installed beside the configurator.
inline constexpr const char *ServiceProgramFileName = "VarnelRPro9Service";
// Why the command line `imagePath` may not be run for the installed service
// (empty when it may): one read from a registry file others than root and
// this account could change must start the service program installed
// beside this program, with no switch but "-registryroot=" of the registry
// in use.
std::string ImagePathProblem(const std::string &imagePath);

// The installed command line of the service; std::nullopt when the service
// is not installed or the name is not a valid service name. Raises
// ERegistryException when the registry store is damaged or the command
// line is refused (ImagePathProblem).
std::optional<std::string> ServiceImagePath(const std::string &serviceName);

// "<registry root>/run".
std::string ServiceRunDir();
// "<registry root>/run/<lower-case name><extension>".
std::string ServiceRunFile(const std::string &serviceName, const std::string &extension);

// Status file text and back; ParseServiceStatus gives std::nullopt for a
// text that is not a status.
std::string FormatServiceStatus(const TServiceStatus &status);
std::optional<TServiceStatus> ParseServiceStatus(const std::string &text);

// Writes the status file atomically (creates the run directory).
void WriteServiceStatus(const std::string &serviceName, const TServiceStatus &status);

// The status as it stands: the file's content while its process lives, a
// plain SERVICE_STOPPED status when there is no file or its process has
// gone; std::nullopt when the file cannot be read or is damaged.
std::optional<TServiceStatus> ReadServiceStatus(const std::string &serviceName);

// The start time of process `pid` (field 22 of /proc/<pid>/stat), or
// std::nullopt when there is no such process or it is a zombie.
std::optional<unsigned long long> ProcessStartTime(long pid);

// Command lines as stored in the service database: arguments separated by
// blanks; an argument holding blanks or quotes is put in double quotes,
// with each quote inside doubled.
std::string QuoteCommandArgument(const std::string &argument);
std::vector<std::string> SplitCommandLine(const std::string &commandLine);

// Sends control request `control` to the running service over its control
// channel and returns the service's answer (NO_ERROR or an error code
// above); `status` receives the status the service reported with it. When
// the channel cannot be reached, the result is ERROR_SERVICE_NOT_ACTIVE if
// the status reads stopped, ERROR_ACCESS_DENIED if the channel refuses the
// caller, else ERROR_SERVICE_REQUEST_TIMEOUT. Waits at most a few seconds.
int SendServiceControl(const std::string &serviceName, int control, TServiceStatus &status);

// The group whose members may query and control services besides root and
// the service's own account.
inline constexpr const char *ServiceControlGroupName = "varnel";

// The id of the control group, or std::nullopt when the machine has none.
std::optional<gid_t> ServiceControlGroup();
// Tests: makes `gid` the control group (std::nullopt: the group named
// ServiceControlGroupName again).
void SetServiceControlGroupForTesting(std::optional<gid_t> gid);

// Whether the peer of the connected Unix socket `socketFd` may send control
// requests: root, this process's effective user, or a process whose
// effective or supplementary groups hold the control group (the
// credentials the kernel recorded when the peer connected). `peer` receives
// "uid <n>" for the log line of a refusal.
bool ControlPeerAllowed(int socketFd, std::string &peer);

// Creates the run directory with the modes described above; an existing
// directory that this process owns gets them too. Raises EFileStoreError.
void ForceServiceRunDir();

// Gives the control socket at `path` its group and mode (see above); returns
// the system's error text, "" on success.
std::string ShareControlSocket(const std::string &path);

// What a process doing the service's work says about itself beside the
// host's status, in a run file of its own (ServiceRunFile):
//   ServiceConsoleExtension  a "-console" instance, which runs without the
//                            service host and so has no ".state"
//   ServiceRunExtension      the run under way, of whichever process holds
//                            the installation's run lock (the service, a
//                            "-console" instance, "-once")
// Lines "key=value", written atomically; the pid and its process start time
// tell a file left behind by a process that has ended, which reads as none.
// The times are free text for this layer, one line each.
inline constexpr const char *ServiceConsoleExtension = ".console";
inline constexpr const char *ServiceRunExtension = ".run";

struct TServiceActivity {
    long Pid = 0;
    unsigned long long StartTime = 0; // process start time, clock ticks after boot
    std::string Who;                  // "service", "console" or "once"
    std::string Started;              // the run's (or the instance's) start
    std::string Step;                 // the step under way; "" for none
    std::string StepStarted;
    std::string NextRun;              // a console instance's next run; "" for none
};

std::string FormatServiceActivity(const TServiceActivity &activity);
std::optional<TServiceActivity> ParseServiceActivity(const std::string &text);

// Writes `activity` as this process's (its pid and start time are filled
// in). Raises EFileStoreError.
void WriteServiceActivity(const std::string &serviceName, const std::string &extension,
                          TServiceActivity activity);
// The activity of a process that is still alive; std::nullopt when there is
// no file, it cannot be read, it is damaged or its process has ended.
std::optional<TServiceActivity> ReadServiceActivity(const std::string &serviceName,
                                                    const std::string &extension);
// Removes the file when this process wrote it; never throws.
void RemoveServiceActivity(const std::string &serviceName, const std::string &extension);

// The request and reply lines of the control channel.
std::string FormatControlReply(int error, const TServiceStatus &status);
