#include "uHVGeneral.h"
#include "uHVVersion.h"

#include "uHVCodePage.h"
#include "uHVDateScan.h"

#include <QString>

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

namespace {

std::mutex gExeDirLock;
std::optional<std::string> gExeDir;

std::mutex gArgumentsLock;
std::optional<std::vector<std::string>> gArguments;

std::atomic<TUtilDebugLogProc> gDebugLogProc{nullptr};

std::vector<std::string> ReadCommandLine() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        args.emplace_back(all, start, end - start);
        start = end + 1;
    }
    if (!args.empty())
        args.erase(args.begin()); // the program itself
    return args;
}

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// The leading decimal number of `text` from `pos`, moving `pos` past it.
int LeadingNumber(const std::string &text, std::size_t &pos) {
    int value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && value < 100000000)
        value = value * 10 + (text[pos++] - '0');
    return value;
}

std::string OsReleasePrettyName() {
    for (const char *path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        if (!in)
            continue;
        std::string line;
        while (std::getline(in, line)) {
            static constexpr std::string_view Key = "PRETTY_NAME=";
            if (line.compare(0, Key.size(), Key) != 0)
                continue;
            std::string value = Trim(std::string_view(line).substr(Key.size()));
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            // Shell-style escapes inside double quotes.
            std::string out;
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '\\' && i + 1 < value.size())
                    ++i;
                out += value[i];
            }
            return out;
        }
        return {};
    }
    return {};
}

} // namespace

void SetUtilDebugLogProc(TUtilDebugLogProc proc) {
    gDebugLogProc.store(proc, std::memory_order_release);
}

TUtilDebugLogProc UtilDebugLogProc() { return gDebugLogProc.load(std::memory_order_acquire); }

std::string ExeDir() {
    std::lock_guard lock(gExeDirLock);
    if (!gExeDir) {
        const std::string path = ProgramFilePath();
        const std::size_t slash = path.rfind('/');
        gExeDir = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
    }
    return *gExeDir;
}

void SetExeDir(const std::string &dir) {
    std::string value = WithTrailingBackslash(dir);
    std::lock_guard lock(gExeDirLock);
    gExeDir = std::move(value);
}

namespace {

template <typename Parts> std::string JoinParts(const Parts &parts) {
    std::string result;
    bool first = true;
    for (std::string_view part : parts) {
        if (first) {
            result.assign(part);
            first = false;
            continue;
        }
        if (!part.empty() && part.front() == '/')
            part.remove_prefix(1);
        if (result.empty() || result.back() != '/')
            result += '/';
        result.append(part);
    }
    return result;
}

} // namespace

std::string JoinPath(std::initializer_list<std::string_view> parts) { return JoinParts(parts); }

std::string JoinPath(const std::vector<std::string> &parts) { return JoinParts(parts); }

std::string WithTrailingBackslash(std::string_view path) {
    std::string result(path);
    if (!result.empty() && result.back() != '/')
        result += '/';
    return result;
}

std::string LPad(std::string_view text, int length, char fill) {
    static constexpr std::string_view Prefix = "Exception in LPad: ";
    if (length < 0)
        throw ELPadException(std::string(Prefix) +
                             "Invalid negative length passed in call to LPAD()");
    if (length > 65535)
        throw ELPadException(std::string(Prefix) + "Range check error");
    const std::size_t target = static_cast<std::size_t>(length);
    const std::size_t chars = Utf8Length(text);
    if (target < chars)
        return std::string(text.substr(0, Utf8Offset(text, target)));
    std::string result(target - chars, fill);
    result.append(text);
    return result;
}

std::vector<std::string> ProgramArguments() {
    std::lock_guard lock(gArgumentsLock);
    if (!gArguments)
        return ReadCommandLine();
    return *gArguments;
}

void SetProgramArguments(std::vector<std::string> args) {
    std::lock_guard lock(gArgumentsLock);
    gArguments = std::move(args);
}

void ResetProgramArguments() {
    std::lock_guard lock(gArgumentsLock);
    gArguments.reset();
}

std::string CmdLineSwitchValue(std::string_view name, std::string_view switchChars,
                               bool ignoreCase) {
    for (const std::string &arg : ProgramArguments()) {
        if (arg.empty())
            continue;
        if (!switchChars.empty() && switchChars.find(arg.front()) == std::string_view::npos)
            continue;
        // A separator counts only after the switch character and before the
        // last character, so that the name and the value are both present.
        std::size_t sep = std::string::npos;
        for (const char c : {':', '='}) {
            const std::size_t p = arg.find(c);
            if (p != std::string::npos && p >= 1 && p + 1 < arg.size() && p < sep)
                sep = p;
        }
        if (sep == std::string::npos)
            continue;
        const std::string_view switchName = std::string_view(arg).substr(1, sep - 1);
        if (ignoreCase ? !SameText(switchName, name) : switchName != name)
            continue;
        return arg.substr(sep + 1);
    }
    return {};
}

bool FindCmdLineSwitch(std::string_view name) {
    for (const std::string &arg : ProgramArguments()) {
        if (arg.size() >= 1 && (arg.front() == '-' || arg.front() == '/') &&
            SameText(std::string_view(arg).substr(1), name))
            return true;
    }
    return false;
}

std::string FormatOSDescription(const std::string &name, int major, int minor, int build,
                                const std::string &extra) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, " %d.%d", major, minor);
    std::string line = name + buffer;
    if (name.empty() || name.back() == '?')
        return line;
    line += " (Build " + std::to_string(build);
    if (!extra.empty())
        line += ": " + extra;
    return line + ")";
}

std::string OSDescription() {
    utsname info{};
    if (uname(&info) != 0)
        return FormatOSDescription("Unix?", 0, 0, 0, "");
    // The kernel release: "<major>.<minor>.<patch>[-<anything>]".
    const std::string release = info.release;
    std::size_t pos = 0;
    int numbers[3] = {0, 0, 0};
    for (int k = 0; k < 3 && pos < release.size(); ++k) {
        numbers[k] = LeadingNumber(release, pos);
        if (pos >= release.size() || release[pos] != '.')
            break;
        ++pos;
    }
    return FormatOSDescription(info.sysname, numbers[0], numbers[1], numbers[2],
                               OsReleasePrettyName());
}

bool TextToBool(std::string_view text) {
    const std::string value = UpperCase(Trim(text));
    if (value.empty())
        return false;
    if (value == "-1")
        return true;
    return value.front() == '1' || value.front() == 'T' || value.front() == 'Y';
}

std::string BoolToText(bool value) { return value ? "True" : "False"; }

int CurrentUtcBias() {
    const std::time_t now = LocalDateTimeToUnix(Now());
    tm local{};
    if (now == static_cast<std::time_t>(-1) || !localtime_r(&now, &local))
        return 0;
    return static_cast<int>(-local.tm_gmtoff / 60);
}

TDateTime LocalToUtc(TDateTime value) { return IncDateTime(value, CurrentUtcBias() / 1440.0); }

TDateTime UtcToLocal(TDateTime value) { return IncDateTime(value, -CurrentUtcBias() / 1440.0); }

std::string UtcTimestampText(TDateTime value) {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", LocalToUtc(value));
}

TDateTime ParseUtcTimestamp(std::string_view text) {
    const auto utc = datescan::StrToDateTime(text, '-', datescan::TDateOrder::YMD, ':');
    return utc ? UtcToLocal(*utc) : 0;
}

TDateTime TimeOfDay(TDateTime value) {
    return value - static_cast<double>(static_cast<std::int64_t>(value));
}

std::string Trim(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return std::string(text.substr(begin, end - begin));
}

std::string UpperCase(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string LowerCase(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool SameText(std::string_view a, std::string_view b) {
    return QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size()))
               .compare(QString::fromUtf8(b.data(), static_cast<qsizetype>(b.size())),
                        Qt::CaseInsensitive) == 0;
}

std::optional<int> TryStrToInt(std::string_view text) {
    const std::string value = Trim(text);
    std::size_t pos = 0;
    bool negative = false;
    if (pos < value.size() && (value[pos] == '+' || value[pos] == '-'))
        negative = value[pos++] == '-';
    if (pos >= value.size())
        return std::nullopt;
    long long number = 0;
    for (; pos < value.size(); ++pos) {
        if (value[pos] < '0' || value[pos] > '9')
            return std::nullopt;
        number = number * 10 + (value[pos] - '0');
        if (number > static_cast<long long>(INT_MAX) + 1)
            return std::nullopt;
    }
    if (negative)
        number = -number;
    if (number < INT_MIN || number > INT_MAX)
        return std::nullopt;
    return static_cast<int>(number);
}
