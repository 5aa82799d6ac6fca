/*
 * Builds and reads the plain-text files a service leaves in its run folder and the reply it sends
 * on its control socket, and finds the command line a service runs from the registry. Status and
 * activity texts are "key=value" lines that each end in a newline, and the parsers refuse a text
 * whose last line lacks one, so a file cut short is rejected. The control reply is an "error="
 * line followed by the same lines as a status file. A command line read from the registry is split
 * with the same doubled-quote rules that QuoteCommandArgument writes, then checked against the
 * installed service program.
 */
#include "uHVServiceStatus.h"

#include "uHVRegistry.h"
#include "uHVSafeFile.h"
#include "uHVVersion.h"

#include <sys/stat.h>

#include <charconv>
#include <map>

namespace {

// The whole text must be one number: "12x" stops before 'x' and fails, a value too large for T
// fails with result_out_of_range, and an empty text is refused.
template <typename T> bool ParseNumber(const std::string &text, T &value) {
    const char *end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return result.ec == std::errc() && result.ptr == end && !text.empty();
}

// Accepts names of 1 to 256 characters with no slash, backslash or control character;
// ServiceImagePath checks this before it puts the name into a registry key.
bool ValidServiceName(const std::string &name) {
    if (name.empty() || name.size() > 256)
        return false;
    for (const char c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

} // namespace

std::string ServiceErrorText(int code) {
    switch (code) {
    case NO_ERROR:
        return "The operation completed successfully.";
    case ERROR_ACCESS_DENIED:
        return "Access is denied.";
    case ERROR_INVALID_SERVICE_CONTROL:
        return "The requested control is not valid for this service.";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
        return "The service did not respond to the start or control request in a timely "
               "fashion.";
    case ERROR_SERVICE_ALREADY_RUNNING:
        return "An instance of the service is already running.";
    case ERROR_SERVICE_DOES_NOT_EXIST:
        return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
        return "The service cannot accept control messages at this time.";
    case ERROR_SERVICE_NOT_ACTIVE:
        return "The service has not been started.";
    case ERROR_SERVICE_EXISTS:
        return "The specified service already exists.";
    // Codes without a text of their own get a generic one, e.g. 1234 gives "Service error 1234.".
    default:
        return "Service error " + std::to_string(code) + ".";
    }
}

std::string ServiceRegistryKey(const std::string &serviceName) {
    return "SYSTEM\\CurrentControlSet\\Services\\" + serviceName;
}

// A missing or invalid name, key or value, or an empty value, gives std::nullopt, while a value
// that ImagePathProblem refuses throws, so callers can tell "not installed" from "refused".
std::optional<std::string> ServiceImagePath(const std::string &serviceName) {
    if (!ValidServiceName(serviceName))
        return std::nullopt;
    TRegistry registry(KEY_READ);
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    if (!registry.OpenKeyReadOnly(ServiceRegistryKey(serviceName)))
        return std::nullopt;
    if (!registry.ValueExists("ImagePath"))
        return std::nullopt;
    const std::string imagePath = registry.ReadString("ImagePath");
    if (imagePath.empty())
        return std::nullopt;
    if (const std::string problem = ImagePathProblem(imagePath); !problem.empty())
        throw ERegistryException("The value ImagePath=\"" + imagePath + "\" of HKEY_LOCAL_MACHINE\\" +
                                 ServiceRegistryKey(serviceName) + " in \"" +
                                 RegistryStoreFile(HKEY_LOCAL_MACHINE) + "\" is refused: " + problem);
    return imagePath;
}

// An empty result means the command line is accepted; otherwise the text names the problem and
// ends with the writers text.
std::string ImagePathProblem(const std::string &imagePath) {
    // The command line runs as the owner of the registry (root starts it as
    // that account), so that account may have written it.
    const std::string writers = RegistryStoreWriters(HKEY_LOCAL_MACHINE, RegistryRootOwner());
    // No other writers of the store: any command line is taken as it stands.
    if (writers.empty())
        return {};
    // From a file others could have written, only the service program
    // installed beside this one, with no switch but the registry root in use.
    const std::vector<std::string> words = SplitCommandLine(imagePath);
    const std::string installed = DirectoryOf(ProgramFilePath()) + "/" + ServiceProgramFileName;
    struct stat named {}, ours {};
    // Device and inode are compared, so another path to the same file passes while a copy of the
    // program elsewhere fails.
    if (words.empty() || words.front().empty() || words.front().front() != '/' ||
        ::stat(words.front().c_str(), &named) != 0 || ::stat(installed.c_str(), &ours) != 0 ||
        named.st_dev != ours.st_dev || named.st_ino != ours.st_ino)
        return "it does not name the installed service program " + installed + ", and " + writers;
    // Each word after the program must be exactly "-registryroot=<root in use>": "/opt/x/svc
    // -registryroot=/r -debug" is refused at "-debug".
    for (std::size_t i = 1; i < words.size(); ++i)
        if (words[i] != "-registryroot=" + RegistryRoot())
            return "the switch \"" + words[i] + "\" is not one the installation writes, and " + writers;
    return {};
}

std::string ServiceRunDir() { return RegistryRoot() + "/run"; }

// Only ASCII A to Z are lowered, so "MySvc" with ".sock" gives "<root>/run/mysvc.sock", and names
// differing only in case share the same run files.
std::string ServiceRunFile(const std::string &serviceName, const std::string &extension) {
    std::string name = serviceName;
    for (char &c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return ServiceRunDir() + "/" + name + extension;
}

std::string FormatServiceStatus(const TServiceStatus &status) {
    std::string accepts;
    // accepts ends up "", "stop", "pause" or "stop,pause".
    if (status.AcceptStop)
        accepts = "stop";
    if (status.AcceptPause)
        accepts += accepts.empty() ? "pause" : ",pause";
    return "state=" + std::to_string(status.CurrentState) + "\n" +
           "checkpoint=" + std::to_string(status.CheckPoint) + "\n" +
           "waithint=" + std::to_string(status.WaitHint) + "\n" + "accepts=" + accepts + "\n" +
           "pid=" + std::to_string(status.Pid) + "\n" +
           // Before the last line: a text cut before the end always lacks
           // a field that every status has.
           (status.NextRun.empty() ? std::string() : "nextrun=" + status.NextRun + "\n") +
           "starttime=" + std::to_string(status.StartTime) + "\n";
}

namespace {

// The "key=value" lines of a run file; std::nullopt for a damaged text.
std::optional<std::map<std::string, std::string>> ParseRunFileFields(const std::string &text) {
    // An empty text gives an empty map, which the callers then refuse for missing fields; a
    // repeated key keeps its last value.
    std::map<std::string, std::string> fields;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            return std::nullopt; // every line ends with a newline: a cut file is damaged
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // The split is at the first '=', so a value may itself contain '='.
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            return std::nullopt;
        fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

} // namespace

std::optional<TServiceStatus> ParseServiceStatus(const std::string &text) {
    std::optional<std::map<std::string, std::string>> parsed = ParseRunFileFields(text);
    if (!parsed)
        return std::nullopt;
    std::map<std::string, std::string> &fields = *parsed;
    TServiceStatus status;
    // A state outside SERVICE_STOPPED to SERVICE_PAUSED marks the text as damaged.
    if (!fields.count("state") || !ParseNumber(fields["state"], status.CurrentState) ||
        status.CurrentState < SERVICE_STOPPED || status.CurrentState > SERVICE_PAUSED)
        return std::nullopt;
    if (!fields.count("checkpoint") || !ParseNumber(fields["checkpoint"], status.CheckPoint) ||
        !fields.count("waithint") || !ParseNumber(fields["waithint"], status.WaitHint) ||
        !fields.count("pid") || !ParseNumber(fields["pid"], status.Pid) ||
        !fields.count("starttime") || !ParseNumber(fields["starttime"], status.StartTime) ||
        !fields.count("accepts"))
        return std::nullopt;
    // Written only by a service that reports it (and not by earlier ones).
    if (const auto next = fields.find("nextrun"); next != fields.end())
        status.NextRun = next->second;
    const std::string &accepts = fields["accepts"];
    // Found by substring, so the order of the two words does not matter.
    status.AcceptStop = accepts.find("stop") != std::string::npos;
    status.AcceptPause = accepts.find("pause") != std::string::npos;
    return status;
}

std::string FormatServiceActivity(const TServiceActivity &a) {
    // One line per value: a line end in a text becomes a blank.
    const auto line = [](const char *key, std::string value) {
        for (char &c : value)
            if (c == '\n' || c == '\r')
                c = ' ';
        return std::string(key) + "=" + value + "\n";
    };
    // Every text field is written even when empty; only the two numbers skip the line-end
    // replacement.
    return line("who", a.Who) + line("started", a.Started) + line("step", a.Step) +
           line("stepstarted", a.StepStarted) + line("nextrun", a.NextRun) +
           "pid=" + std::to_string(a.Pid) + "\n" +
           // Last: a text cut before the end lacks it.
           "starttime=" + std::to_string(a.StartTime) + "\n";
}

std::optional<TServiceActivity> ParseServiceActivity(const std::string &text) {
    std::optional<std::map<std::string, std::string>> parsed = ParseRunFileFields(text);
    if (!parsed)
        return std::nullopt;
    std::map<std::string, std::string> &fields = *parsed;
    TServiceActivity a;
    // Only pid (above zero) and starttime are required; operator[] gives an empty string for a
    // text field that is absent.
    if (!fields.count("pid") || !ParseNumber(fields["pid"], a.Pid) || a.Pid <= 0 ||
        !fields.count("starttime") || !ParseNumber(fields["starttime"], a.StartTime))
        return std::nullopt;
    a.Who = fields["who"];
    a.Started = fields["started"];
    a.Step = fields["step"];
    a.StepStarted = fields["stepstarted"];
    a.NextRun = fields["nextrun"];
    return a;
}

// Quotes an empty argument or one with a blank, tab or quote, doubling each inner quote: a "b"
// becomes "a ""b""".
std::string QuoteCommandArgument(const std::string &argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos)
        return argument;
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// Inside quotes a doubled quote is one literal quote, and an unterminated quote takes the rest of
// the line; quoted and unquoted parts join into one argument, so ab"c d" gives abc d.
std::vector<std::string> SplitCommandLine(const std::string &commandLine) {
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    for (size_t i = 0; i < commandLine.size(); ++i) {
        const char c = commandLine[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < commandLine.size() && commandLine[i + 1] == '"') {
                    current += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                current += c;
            }
        } else if (c == ' ' || c == '\t') {
            if (inArgument)
                arguments.push_back(current);
            current.clear();
            inArgument = false;
        } else if (c == '"') {
            // Setting inArgument here makes "" yield an empty argument instead of nothing.
            quoted = true;
            inArgument = true;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (inArgument)
        arguments.push_back(current);
    return arguments;
}

std::string FormatControlReply(int error, const TServiceStatus &status) {
    // The reply's last line is the status's starttime, so a reply cut short lacks it.
    return "error=" + std::to_string(error) + "\n" + FormatServiceStatus(status);
}
