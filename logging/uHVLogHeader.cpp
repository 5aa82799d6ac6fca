#include "uHVLogHeader.h"

#include "uHVDateTime.h"
#include "uHVExceptions.h"
#include "uHVGeneral.h"

#include <QLocale>
#include <QString>

#include <cerrno>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string ReadFirstLine(const std::string &APath) {
    std::ifstream in(APath);
    std::string line;
    if (in)
        std::getline(in, line);
    return Trim(line);
}

// The locale the system runs in: LC_ALL wins over LANG, as for every
// program started from the same environment.
std::string SystemLocaleName() {
    for (const char *name : {"LC_ALL", "LANG"}) {
        const char *v = std::getenv(name);
        if (v && *v)
            return v;
    }
    return "C";
}

QLocale LocaleFor(std::string_view AName) {
    std::string name(AName);
    auto cut = name.find_first_of(".@");
    if (cut != std::string::npos)
        name.resize(cut);
    if (name.empty() || name == "C" || name == "POSIX")
        return QLocale::c();
    return QLocale(QString::fromStdString(name));
}

std::string HostName() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0)
        return {};
    std::string host = buf;
    // The short name, as a NetBIOS name is.
    auto dot = host.find('.');
    if (dot != std::string::npos)
        host.resize(dot);
    return host;
}

std::string DomainName() {
    char buf[256] = {};
    if (::getdomainname(buf, sizeof buf - 1) == 0) {
        std::string d = buf;
        if (!d.empty() && d != "(none)")
            return d;
    }
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) {
        std::string h = host;
        auto dot = h.find('.');
        if (dot != std::string::npos && dot + 1 < h.size())
            return h.substr(dot + 1);
        return h;
    }
    return {};
}

struct TCpuInfo {
    bool Identified = false;
    int Family = 0, Model = 0, Stepping = 0;
    std::string Vendor, Name;
};

TCpuInfo ReadCpuInfo() {
    TCpuInfo cpu;
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    std::map<std::string, std::string> first;
    while (std::getline(in, line)) {
        if (Trim(line).empty()) {
            if (!first.empty())
                break; // the first processor is enough
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        first.emplace(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    auto get = [&](const char *key) {
        auto it = first.find(key);
        return it == first.end() ? std::string() : it->second;
    };
    auto num = [&](const char *key) { return TryStrToInt(get(key)).value_or(0); };
    cpu.Vendor = get("vendor_id");
    cpu.Name = get("model name");
    cpu.Family = num("cpu family");
    cpu.Model = num("model");
    cpu.Stepping = num("stepping");
    cpu.Identified = !cpu.Vendor.empty() || !cpu.Name.empty();
    return cpu;
}

std::string Manufacturer(const std::string &AVendor) {
    if (AVendor == "GenuineIntel")
        return "Intel";
    if (AVendor == "AuthenticAMD")
        return "AMD";
    if (AVendor == "CentaurHauls")
        return "Centaur";
    if (AVendor == "HygonGenuine")
        return "Hygon";
    return AVendor.empty() ? "Unknown" : AVendor;
}

std::string Dmi(const char *AName) { return ReadFirstLine(std::string("/sys/class/dmi/id/") + AName); }

std::string PrettyOSName() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            std::string v = line.substr(12);
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\''))
                v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    return "Linux";
}

std::string UserName() {
    const char *u = std::getenv("USER");
    if (u && *u)
        return u;
    return std::to_string(::getuid());
}

std::vector<std::string> MacLines() {
    std::vector<std::string> lines;
    std::error_code ec;
    std::set<std::string> names;
    for (fs::directory_iterator it("/sys/class/net", ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    for (const auto &name : names) {
        if (name == "lo")
            continue;
        std::string mac = FormatMacAddress(ReadFirstLine("/sys/class/net/" + name + "/address"));
        if (mac.empty() || mac == "00-00-00-00-00-00")
            continue;
        lines.push_back("     " + mac);
    }
    return lines;
}

// Undo the octal escapes of /proc/self/mounts ("\040" for a blank).
std::string Unescape(const std::string &AField) {
    std::string out;
    for (std::size_t i = 0; i < AField.size(); ++i) {
        if (AField[i] == '\\' && i + 3 < AField.size()) {
            int v = 0;
            bool ok = true;
            for (int k = 1; k <= 3; ++k) {
                char c = AField[i + k];
                if (c < '0' || c > '7') {
                    ok = false;
                    break;
                }
                v = v * 8 + (c - '0');
            }
            if (ok) {
                out += static_cast<char>(v);
                i += 3;
                continue;
            }
        }
        out += AField[i];
    }
    return out;
}

// File system types that live on no device ("nodev" in /proc/filesystems).
std::set<std::string> NoDeviceTypes() {
    std::set<std::string> types;
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("nodev", 0) == 0)
            types.insert(Trim(line.substr(5)));
    }
    return types;
}

const std::set<std::string> &NetworkTypes() {
    static const std::set<std::string> t = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p",
                                            "fuse.sshfs", "afs", "ceph", "glusterfs"};
    return t;
}

struct TMount {
    std::string Device, Dir, Type;
    bool ReadOnlyMount = false;
};

// The mounted file systems that a user would call drives: those on a
// device, network shares, and the root even when it is an overlay (as in
// a container). Pseudo file systems (proc, sysfs, tmpfs, cgroup, ...) and
// mounts of single files are left out; each directory once.
std::vector<TMount> DriveMounts() {
    std::vector<TMount> mounts;
    std::set<std::string> seen;
    const auto nodev = NoDeviceTypes();
    std::ifstream in("/proc/self/mounts");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        TMount m;
        std::string opts;
        if (!(fields >> m.Device >> m.Dir >> m.Type >> opts))
            continue;
        m.Device = Unescape(m.Device);
        m.Dir = Unescape(m.Dir);
        bool network = NetworkTypes().count(m.Type) > 0;
        bool keep = network || !nodev.count(m.Type) || (m.Dir == "/" && m.Type == "overlay");
        if (!keep || m.Type == "squashfs")
            continue;
        struct stat st {};
        if (::stat(m.Dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (!seen.insert(m.Dir).second)
            continue;
        m.ReadOnlyMount = ("," + opts + ",").find(",ro,") != std::string::npos;
        mounts.push_back(std::move(m));
    }
    return mounts;
}

std::string DriveType(const TMount &AMount) {
    if (NetworkTypes().count(AMount.Type))
        return "Network";
    if (AMount.Type == "iso9660" || AMount.Type == "udf")
        return "CDROM";
    if (AMount.Device.rfind("/dev/fd", 0) == 0)
        return "Floppy";
    if (AMount.Type == "ramfs" || AMount.Device.rfind("/dev/ram", 0) == 0 ||
        AMount.Device.rfind("/dev/zram", 0) == 0)
        return "RAM";
    if (AMount.Device.rfind("/dev/", 0) == 0 || AMount.Type == "overlay")
        return "Fixed";
    return "Unknown";
}

// The file system label, from the udev links of /dev/disk/by-label.
std::string VolumeLabel(const TMount &AMount) {
    std::error_code ec;
    fs::path dev = fs::weakly_canonical(AMount.Device, ec);
    if (ec)
        return {};
    for (fs::directory_iterator it("/dev/disk/by-label", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (fs::weakly_canonical(it->path(), e2) == dev && !e2) {
            // udev escapes blanks and slashes as \x20 and \x2f.
            std::string name = it->path().filename().string(), out;
            for (std::size_t i = 0; i < name.size(); ++i) {
                if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
                    out += static_cast<char>(std::strtol(name.substr(i + 2, 2).c_str(), nullptr, 16));
                    i += 3;
                } else {
                    out += name[i];
                }
            }
            return out;
        }
    }
    return {};
}

// "R/O" when a probe file cannot be created because the file system is
// read-only, or cannot be removed again; otherwise "R/W".
std::string ReadWriteProbe(const TMount &AMount) {
    std::string templ = WithTrailingBackslash(AMount.Dir) + "RWROXXXXXX";
    int fd = ::mkstemp(templ.data());
    if (fd < 0)
        return (errno == EROFS || AMount.ReadOnlyMount) ? "R/O" : "R/W";
    ::close(fd);
    return ::unlink(templ.c_str()) == 0 ? "R/W" : "R/O";
}

void AddDriveBlock(std::vector<std::string> &ALines) {
    for (const auto &m : DriveMounts()) {
        std::string type = DriveType(m);
        struct statvfs sv {};
        bool ready = ::statvfs(m.Dir.c_str(), &sv) == 0;
        char serial[16];
        std::snprintf(serial, sizeof serial, "%08" PRIX32,
                      ready ? static_cast<std::uint32_t>(sv.f_fsid) : 0u);
        std::uint64_t size = 0, free = 0;
        if (ready && type == "Fixed") {
            size = static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize;
            free = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
        }
        ALines.push_back(m.Dir + "    :");
        ALines.push_back("     Type         :" + type);
        ALines.push_back("     VolumeInfo   :" + VolumeLabel(m));
        ALines.push_back("     SerialNo     :" + std::string(serial));
        ALines.push_back("     ReadWrite    :" + (ready ? ReadWriteProbe(m) : std::string("n/a")));
        ALines.push_back("     DriveSize    :" + std::to_string(size));
        ALines.push_back("     DriveFree    :" + std::to_string(free));
    }
}

} // namespace

std::string LanguageDisplayName(std::string_view ALocaleName) {
    QLocale loc = LocaleFor(ALocaleName);
    if (loc.language() == QLocale::C || loc.language() == QLocale::AnyLanguage)
        return "[could not be determined]";
    std::string text = QLocale::languageToString(loc.language()).toStdString();
    if (loc.territory() != QLocale::AnyTerritory)
        text += " (" + QLocale::territoryToString(loc.territory()).toStdString() + ")";
    return text;
}

std::string LanguageEnglishName(std::string_view ALocaleName) {
    QLocale loc = LocaleFor(ALocaleName);
    if (loc.language() == QLocale::C || loc.language() == QLocale::AnyLanguage)
        return {};
    return QLocale::languageToString(loc.language()).toStdString();
}

std::string FormatMacAddress(std::string_view ASysfsAddress) {
    std::string t = LowerCase(Trim(ASysfsAddress));
    if (t.size() != 17)
        return {};
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (i % 3 == 2) {
            if (c != ':' && c != '-')
                return {};
            t[i] = '-';
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return {};
        }
    }
    return t;
}

std::string FormatBiosDate(std::string_view AText) {
    std::string t = Trim(AText);
    int a = 0, b = 0, c = 0;
    char tail = 0;
    TDateTime value = 0;
    if (std::sscanf(t.c_str(), "%d/%d/%d%c", &a, &b, &c, &tail) == 3) {
        if (auto v = TryEncodeDateTime(c < 100 ? c + 1900 + (c < 80 ? 100 : 0) : c, a, b))
            value = *v;
        else if (auto w = TryEncodeDateTime(a, b, c))
            value = *w;
    }
    return FormatDateTime("mm/dd/yyyy hh:nn:ss", value);
}

std::vector<std::string> MachineBlockLines() {
    std::vector<std::string> lines;
    TCpuInfo cpu = ReadCpuInfo();
    lines.push_back("CPU      : " + std::string(cpu.Identified ? "1" : "0"));
    // The processor type (original OEM, overdrive, ...) is not reported by
    // Linux; 0 is the usual original-OEM value.
    lines.push_back("     Processor    : 0");
    lines.push_back("     Family       : " + std::to_string(cpu.Family));
    lines.push_back("     Model        : " + std::to_string(cpu.Model));
    lines.push_back("     Step         : " + std::to_string(cpu.Stepping));
    lines.push_back("     Vendor       : " + (cpu.Identified ? cpu.Vendor : std::string("Unknown")));
    lines.push_back("     Manufacturer : " +
                    (cpu.Identified ? Manufacturer(cpu.Vendor) : std::string("Unknown")));
    lines.push_back("     Name         : " +
                    (cpu.Identified && !cpu.Name.empty() ? cpu.Name : std::string("Unknown")));
    lines.push_back("BIOS     : " + Dmi("bios_vendor"));
    lines.push_back("     Copyright    : ");
    lines.push_back("     Extended     : " + Dmi("bios_version"));
    lines.push_back("     Date         : " + FormatBiosDate(Dmi("bios_date")));
    lines.push_back("Windows  : " + PrettyOSName());
    lines.push_back("     Service pack : ");
    lines.push_back("     Owner        : " + UserName());
    lines.push_back("     Registered to: " + Dmi("sys_vendor"));
    lines.push_back("MAC addresses:");
    for (auto &l : MacLines())
        lines.push_back(std::move(l));
    AddDriveBlock(lines);
    return lines;
}

std::vector<std::string> SystemBlockLines(bool AMachineInfo) {
    std::vector<std::string> lines;
    const std::string locale = SystemLocaleName();
    lines.push_back("Language : " + LanguageDisplayName(locale));
    std::string english = LanguageEnglishName(locale);
    lines.push_back("Locale   : " + (english.empty() ? std::string("English") : english));
    lines.push_back("Computer : " + HostName());
    lines.push_back("Domain   : " + DomainName());
    if (AMachineInfo) {
        for (auto &l : MachineBlockLines())
            lines.push_back(std::move(l));
    }
    return lines;
}
