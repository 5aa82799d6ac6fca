/*
 * Keeps a tree of named keys, with string and 32-bit integer values, in one JSON file per root
 * key, and gives TRegistry its open-key, read, write and list operations over that tree. Each read
 * parses the whole file into a TRegNode tree with LoadHive and walks it with FindNode; nothing is
 * cached between calls. Each change goes through ModifyHive, which takes an exclusive lock on a
 * separate lock file, reloads the tree, lets a callback edit it and saves it with an atomic
 * replace only when the callback reports a change. Names are matched through FoldName: every map
 * is keyed by the folded form, while nodes keep the spelling first stored.
 */
#include "uHVRegistry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "uHVFileStore.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace {

// ---------------------------------------------------------------- root dir

std::mutex RootLock;
// Guarded by RootLock, because SetRegistryRoot may run while other threads call RegistryRoot.
std::string RootDir; // empty: the default

// Key and value names are matched on their case-folded form.
std::string FoldName(const std::string &name) {
    // Pure ASCII names are lowered byte by byte ("SOFTWARE" becomes "software"). Only when a byte
    // of 0x80 or above turns up is the whole original name case-folded through Qt as UTF-8.
    bool ascii = true;
    std::string folded = name;
    for (char &c : folded) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (ascii)
        return folded;
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))
        .toCaseFolded()
        .toUtf8()
        .toStdString();
}

// ---------------------------------------------------------------- key tree

struct TRegValue {
    std::string Name;
    bool IsInteger = false;
    std::string Text;
    int Number = 0;
};

// Keys owns its children through unique_ptr, so erasing one entry frees that whole subtree. Both
// maps sort by folded name, which gives listings their case-insensitive order.
struct TRegNode {
    std::string Name;
    std::map<std::string, std::unique_ptr<TRegNode>> Keys; // by folded name
    std::map<std::string, TRegValue> Values;               // by folded name
};

// An empty path returns the root itself, which is why value operations without an open key act on
// the root.
TRegNode *FindNode(TRegNode &root, const std::vector<std::string> &parts) {
    TRegNode *node = &root;
    for (const auto &part : parts) {
        const auto it = node->Keys.find(FoldName(part));
        if (it == node->Keys.end())
            return nullptr;
        node = it->second.get();
    }
    return node;
}

// Returns whether anything was created.
bool CreateNodes(TRegNode &root, const std::vector<std::string> &parts) {
    bool created = false;
    TRegNode *node = &root;
    for (const auto &part : parts) {
        // operator[] inserts an empty slot for a missing name, which is then filled. The result
        // lets ModifyHive skip the save when every part already existed.
        auto &slot = node->Keys[FoldName(part)];
        if (!slot) {
            slot = std::make_unique<TRegNode>();
            slot->Name = part;
            created = true;
        }
        node = slot.get();
    }
    return created;
}

// ------------------------------------------------------------ file format

constexpr const char *FormatTag = "varnel-registry";
constexpr int FormatVersion = 1;

[[noreturn]] void RaiseDamaged(const std::string &file, const std::string &detail) {
    throw ERegistryException("Registry store \"" + file + "\" is damaged: " + detail);
}

// Empty "values" or "keys" objects are left out; JsonToNode reads a missing member as empty, so a
// load and save round trip keeps the tree unchanged.
QJsonObject NodeToJson(const TRegNode &node) {
    QJsonObject result;
    if (!node.Values.empty()) {
        QJsonObject values;
        for (const auto &[folded, value] : node.Values) {
            QJsonObject entry;
            if (value.IsInteger) {
                entry.insert("type", "REG_DWORD");
                entry.insert("data", value.Number);
            } else {
                entry.insert("type", "REG_SZ");
                entry.insert("data", QString::fromStdString(value.Text));
            }
            values.insert(QString::fromStdString(value.Name), entry);
        }
        result.insert("values", values);
    }
    if (!node.Keys.empty()) {
        QJsonObject keys;
        for (const auto &[folded, child] : node.Keys)
            keys.insert(QString::fromStdString(child->Name), NodeToJson(*child));
        result.insert("keys", keys);
    }
    return result;
}

void JsonToNode(const QJsonObject &json, TRegNode &node, const std::string &file,
                const std::string &where) {
    const QJsonValue values = json.value("values");
    if (!values.isUndefined()) {
        if (!values.isObject())
            RaiseDamaged(file, "\"values\" of key \"" + where + "\" is not an object");
        const QJsonObject object = values.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            TRegValue value;
            value.Name = it.key().toStdString();
            const std::string label = "value \"" + value.Name + "\" of key \"" + where + "\"";
            if (!it.value().isObject())
                RaiseDamaged(file, label + " is not an object");
            const QJsonObject entry = it.value().toObject();
            const QString type = entry.value("type").toString();
            const QJsonValue data = entry.value("data");
            if (type == "REG_SZ" && data.isString()) {
                value.Text = data.toString().toStdString();
            } else if (type == "REG_DWORD" && data.isDouble()) {
                const double number = data.toDouble();
                // The round trip through long long rejects fractions (3.5 becomes 3 and no longer
                // compares equal). The bounds reject 2147483648, which is integral but does not
                // fit in int.
                if (number != static_cast<double>(static_cast<long long>(number)) ||
                    number < -2147483648.0 || number > 2147483647.0)
                    RaiseDamaged(file, label + " is not a 32-bit integer");
                value.IsInteger = true;
                value.Number = static_cast<int>(number);
            } else {
                RaiseDamaged(file, label + " has no valid type and data");
            }
            // A JSON object cannot repeat the exact same key, so this catches names that differ
            // only in case, such as "Path" and "PATH".
            if (!node.Values.emplace(FoldName(value.Name), value).second)
                RaiseDamaged(file, label + " appears twice");
        }
    }
    const QJsonValue keys = json.value("keys");
    if (!keys.isUndefined()) {
        if (!keys.isObject())
            RaiseDamaged(file, "\"keys\" of key \"" + where + "\" is not an object");
        const QJsonObject object = keys.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            auto child = std::make_unique<TRegNode>();
            child->Name = it.key().toStdString();
            // For a top-level key the path is just its name ("SOFTWARE"); one level down it
            // becomes "SOFTWARE\ORACLE". The children are parsed before they are inserted, so an
            // error deep in the tree names the full path.
            const std::string childPath = where.empty() ? child->Name : where + "\\" + child->Name;
            if (!it.value().isObject())
                RaiseDamaged(file, "key \"" + childPath + "\" is not an object");
            JsonToNode(it.value().toObject(), *child, file, childPath);
            const std::string folded = FoldName(child->Name);
            if (!node.Keys.emplace(folded, std::move(child)).second)
                RaiseDamaged(file, "key \"" + childPath + "\" appears twice");
        }
    }
}

TRegNode LoadHive(const std::string &file) {
    std::optional<std::string> text;
    try {
        text = ReadWholeFileIfExists(file);
    } catch (const EFileStoreError &e) {
        throw ERegistryException("Registry store cannot be read: " + e.Message());
    }
    TRegNode root;
    // A store file that does not exist yet reads as an empty root, not as an error.
    if (!text)
        return root;
    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(*text), &error);
    if (error.error != QJsonParseError::NoError)
        RaiseDamaged(file, error.errorString().toStdString() + " at offset " +
                               std::to_string(error.offset));
    if (!document.isObject())
        RaiseDamaged(file, "the content is not an object");
    const QJsonObject object = document.object();
    // toInt(-1) makes a missing or non-numeric version fail the comparison with FormatVersion.
    if (object.value("format").toString() != FormatTag ||
        object.value("version").toInt(-1) != FormatVersion)
        RaiseDamaged(file, "unknown format or version");
    JsonToNode(object, root, file, "");
    return root;
}

void SaveHive(const std::string &file, const TRegNode &root) {
    QJsonObject object = NodeToJson(root);
    object.insert("format", FormatTag);
    object.insert("version", FormatVersion);
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Indented);
    try {
        // The 0644 mode only applies when the file is first created; ReplaceFileAtomically keeps
        // the mode, owner and group of a file it replaces.
        ReplaceFileAtomically(file, text.toStdString(), 0644);
    } catch (const EFileStoreError &e) {
        throw ERegistryException("Registry store cannot be written: " + e.Message());
    }
}

std::string StoreFile(const std::string &rootDir, HKEY root) {
    return rootDir + "/" + RootKeyName(root) + ".reg";
}

TRegNode ReadHive(const std::string &rootDir, HKEY root) {
    return LoadHive(StoreFile(rootDir, root));
}

// Runs `change` on the freshly read hive while holding the store's lock and
// writes the hive back when `change` reports a modification. Returns what
// `change` returned.
bool ModifyHive(const std::string &rootDir, HKEY root,
                const std::function<bool(TRegNode &)> &change) {
    // The lock sits on a separate file because the store is replaced by rename: a lock held on the
    // store file itself would stay on the old inode, and a second writer would not wait for it.
    // The lock is released when `lock` is destroyed at the end of this block, after the save.
    try {
        ForceDirectories(rootDir, 0755);
        TFileLock lock(rootDir + "/.lock");
        lock.Lock(TFileLock::Exclusive);
        const std::string file = StoreFile(rootDir, root);
        TRegNode hive = LoadHive(file);
        const bool changed = change(hive);
        if (changed)
            SaveHive(file, hive);
        return changed;
    } catch (const EFileStoreError &e) {
        throw ERegistryException("Registry store cannot be written: " + e.Message());
    }
}

// Empty segments are dropped, so "\A\\B\" gives {"A", "B"} and "" gives no parts. Looping while
// start <= size makes sure the last segment is taken.
std::vector<std::string> SplitKey(const std::string &key) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= key.size()) {
        size_t end = key.find('\\', start);
        if (end == std::string::npos)
            end = key.size();
        if (end > start)
            parts.push_back(key.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string JoinKey(const std::vector<std::string> &parts) {
    std::string path;
    for (const auto &part : parts) {
        if (!path.empty())
            path += '\\';
        path += part;
    }
    return path;
}

[[noreturn]] void RaiseSetFailed(const std::string &name, const std::string &reason) {
    throw ERegistryException("Failed to set data for '" + name + "': " + reason);
}

} // namespace

std::string RegistryRoot() {
    std::lock_guard guard(RootLock);
    return RootDir.empty() ? std::string(DefaultRegistryRoot) : RootDir;
}

// Trailing slashes are removed ("/a//" becomes "/a"), but a lone "/" is kept. An empty value makes
// RegistryRoot fall back to the default again.
void SetRegistryRoot(const std::string &dir) {
    std::string value = dir;
    while (value.size() > 1 && value.back() == '/')
        value.pop_back();
    std::lock_guard guard(RootLock);
    RootDir = value;
}

// Any value other than HKEY_CLASSES_ROOT maps to the HKEY_LOCAL_MACHINE file.
std::string RootKeyName(HKEY root) {
    return root == HKEY_CLASSES_ROOT ? "HKEY_CLASSES_ROOT" : "HKEY_LOCAL_MACHINE";
}

std::string RegistryStoreFile(HKEY root) { return StoreFile(RegistryRoot(), root); }

// Every failure to reach or stat the folder is swallowed and gives std::nullopt.
std::optional<unsigned> RegistryRootOwner() {
    try {
        const TSafeFolder folder = OpenFolderSafely(RegistryRoot());
        struct stat st {};
        if (::fstat(folder.Handle(), &st) == 0)
            return st.st_uid;
    } catch (const EFileStoreError &) {
    }
    return std::nullopt;
}

// The checks run from folder to file and stop at the first problem, whose description is returned.
// Errors from locating the file are returned as text rather than thrown, so callers only have to
// test for an empty result.
std::string RegistryStoreWriters(HKEY root, std::optional<unsigned> runsAs) {
    const std::string file = RegistryStoreFile(root);
    try {
        const TSafeEntry entry = LocateSafely(file);
        // The account a value will run as may write it: the run gains
        // nothing over what that account could do anyway.
        const auto writableBy = [&](const struct stat &st) {
            return st.st_uid == 0 || st.st_uid == ::geteuid() || (runsAs && st.st_uid == *runsAs);
        };
        struct stat folder {};
        // The folder must be owned by an accepted account, must not be writable by its group or by
        // others, and no folder on the way to it may be changeable by others.
        if (::fstat(entry.Folder.Handle(), &folder) != 0 || !writableBy(folder) ||
            (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !entry.Folder.PathOnlyOurs())
            return "others than root and this account can change the folder \"" +
                   entry.Folder.Path() + "\" or a folder on its path";
        struct stat st {};
        if (::fstatat(entry.Folder.Handle(), entry.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return "\"" + file + "\" cannot be read: " + SysErrorMessage(errno);
        if (!S_ISREG(st.st_mode))
            return "\"" + file + "\" is not a regular file";
        if (!writableBy(st) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return "\"" + file + "\" can be written by others than root and this account";
        return {};
    } catch (const EFileStoreError &e) {
        return e.what();
    }
}

// ------------------------------------------------------------- TRegistry

TRegistry::TRegistry(TRegAccess access) : FAccess(access) {}

// The open key's parts belong to the old root's file, so they cannot be kept across a change of
// root.
void TRegistry::SetRootKey(HKEY root) {
    CloseKey();
    FRootKey = root;
}

// With an open key at "A\B", key "C" resolves to A, B, C; "\C" resolves to just C; "" resolves to
// the current key itself.
std::vector<std::string> TRegistry::ResolvePath(const std::string &key) const {
    std::vector<std::string> parts;
    if (FKeyOpen && (key.empty() || key.front() != '\\'))
        parts = FKeyParts;
    for (auto &part : SplitKey(key))
        parts.push_back(std::move(part));
    return parts;
}

// Once a key is open, the access it was opened with decides, not the later SetAccess value or
// OpenKeyReadOnly's temporary one.
bool TRegistry::WriteAllowed() const {
    return (FKeyOpen ? FKeyAccess : FAccess) == KEY_ALL_ACCESS;
}

// An open key stays in the root it was opened in, even after SetRegistryRoot has moved the process
// elsewhere.
std::string TRegistry::StoreRoot() const { return FKeyOpen ? FRoot : RegistryRoot(); }

bool TRegistry::OpenKey(const std::string &key, bool canCreate) {
    const std::string rootDir = StoreRoot();
    const std::vector<std::string> parts = ResolvePath(key);
    // DirectoryWritable climbs to the nearest existing folder, so a root that does not exist yet
    // passes when its parent is writable.
    if (FAccess == KEY_ALL_ACCESS && !DirectoryWritable(rootDir))
        return false;
    if (canCreate && FAccess == KEY_ALL_ACCESS) {
        // After CreateNodes the whole path exists, so no lookup is needed. The save happens only
        // if something was added.
        ModifyHive(rootDir, FRootKey, [&](TRegNode &hive) { return CreateNodes(hive, parts); });
    } else {
        TRegNode hive = ReadHive(rootDir, FRootKey);
        if (!FindNode(hive, parts))
            return false;
    }
    // State changes only on success; a failed open leaves the previous key, if any, still open.
    FRoot = rootDir;
    FKeyParts = parts;
    FCurrentPath = JoinKey(parts);
    FKeyAccess = FAccess;
    FKeyOpen = true;
    return true;
}

bool TRegistry::OpenKeyReadOnly(const std::string &key) {
    const TRegAccess saved = FAccess;
    // The temporary KEY_READ makes OpenKey skip the writability check and record read access for
    // the key. FAccess is restored on both the normal and the exception path.
    FAccess = KEY_READ;
    bool result = false;
    try {
        result = OpenKey(key, false);
    } catch (...) {
        FAccess = saved;
        throw;
    }
    FAccess = saved;
    return result;
}

void TRegistry::CloseKey() {
    FKeyOpen = false;
    FKeyParts.clear();
    FCurrentPath.clear();
    FRoot.clear();
    // With no key open, WriteAllowed looks at FAccess again.
    FKeyAccess = KEY_READ;
}

bool TRegistry::KeyExists(const std::string &key) {
    TRegNode hive = ReadHive(StoreRoot(), FRootKey);
    return FindNode(hive, ResolvePath(key)) != nullptr;
}

// Returns true even when nothing was created; an empty path with no open key simply leaves the
// root unchanged.
bool TRegistry::CreateKey(const std::string &key) {
    if (FAccess != KEY_ALL_ACCESS)
        return false;
    const std::vector<std::string> parts = ResolvePath(key);
    ModifyHive(StoreRoot(), FRootKey,
               [&](TRegNode &hive) { return CreateNodes(hive, parts); });
    return true;
}

bool TRegistry::DeleteKey(const std::string &key) {
    if (FAccess != KEY_ALL_ACCESS)
        return false;
    const std::vector<std::string> parts = ResolvePath(key);
    // An empty path would name the root itself, which cannot be removed.
    if (parts.empty())
        return false;
    return ModifyHive(StoreRoot(), FRootKey, [&](TRegNode &hive) {
        std::vector<std::string> parentParts(parts.begin(), parts.end() - 1);
        TRegNode *parent = FindNode(hive, parentParts);
        return parent && parent->Keys.erase(FoldName(parts.back())) > 0;
    });
}

bool TRegistry::ValueExists(const std::string &name) {
    TRegNode hive = ReadHive(StoreRoot(), FRootKey);
    const TRegNode *node = FindNode(hive, FKeyParts);
    return node && node->Values.count(FoldName(name)) > 0;
}

std::string TRegistry::ReadString(const std::string &name) {
    TRegNode hive = ReadHive(StoreRoot(), FRootKey);
    const TRegNode *node = FindNode(hive, FKeyParts);
    if (!node)
        return {};
    const auto it = node->Values.find(FoldName(name));
    if (it == node->Values.end())
        return {};
    if (it->second.IsInteger)
        throw ERegistryException("Invalid data type for '" + name + "'");
    return it->second.Text;
}

// Unlike ReadString, a missing key or value raises here, because no int can mean "absent".
int TRegistry::ReadInteger(const std::string &name) {
    TRegNode hive = ReadHive(StoreRoot(), FRootKey);
    const TRegNode *node = FindNode(hive, FKeyParts);
    if (!node)
        throw ERegistryException("Failed to get data for '" + name + "'");
    const auto it = node->Values.find(FoldName(name));
    if (it == node->Values.end())
        throw ERegistryException("Failed to get data for '" + name + "'");
    if (!it->second.IsInteger)
        throw ERegistryException("Invalid data type for '" + name + "'");
    return it->second.Number;
}

namespace {

// `allowed` is checked before the store is touched, so a read-only key never takes the lock. The
// value is taken by copy so the stored spelling can replace its name.
void StoreValue(const std::string &rootDir, HKEY root, const std::vector<std::string> &parts,
                bool allowed, TRegValue value) {
    if (!allowed)
        RaiseSetFailed(value.Name, "the key is open for reading only");
    bool found = false;
    ModifyHive(rootDir, root, [&](TRegNode &hive) {
        TRegNode *node = FindNode(hive, parts);
        if (!node)
            return false;
        // ModifyHive's result cannot tell "key gone" from "no change", so this flag records which
        // case happened. Once the key is found the callback always returns true, so the store is
        // always saved.
        found = true;
        auto &slot = node->Values[FoldName(value.Name)];
        // An empty Name means operator[] has just created the slot. Otherwise the earlier spelling
        // wins: writing "PATH" over "Path" keeps "Path".
        if (!slot.Name.empty())
            value.Name = slot.Name; // keep the case of the first write
        slot = value;
        return true;
    });
    if (!found)
        RaiseSetFailed(value.Name, "the key has been deleted");
}

} // namespace

void TRegistry::WriteString(const std::string &name, const std::string &value) {
    TRegValue entry;
    entry.Name = name;
    entry.Text = value;
    StoreValue(StoreRoot(), FRootKey, FKeyParts,
               WriteAllowed(), entry);
}

void TRegistry::WriteInteger(const std::string &name, int value) {
    TRegValue entry;
    entry.Name = name;
    entry.IsInteger = true;
    entry.Number = value;
    StoreValue(StoreRoot(), FRootKey, FKeyParts,
               WriteAllowed(), entry);
}

// False when the key is read-only, the current key is gone, or the value does not exist; only a
// real removal saves the store.
bool TRegistry::DeleteValue(const std::string &name) {
    if (!WriteAllowed())
        return false;
    return ModifyHive(StoreRoot(), FRootKey, [&](TRegNode &hive) {
        TRegNode *node = FindNode(hive, FKeyParts);
        return node && node->Values.erase(FoldName(name)) > 0;
    });
}

std::vector<std::string> TRegistry::GetKeyNames() {
    TRegNode hive = ReadHive(StoreRoot(), FRootKey);
    std::vector<std::string> names;
    if (const TRegNode *node = FindNode(hive, FKeyParts))
        for (const auto &[folded, child] : node->Keys)
            names.push_back(child->Name);
    return names;
}

std::vector<std::string> TRegistry::GetValueNames() {
    TRegNode hive = ReadHive(StoreRoot(), FRootKey);
    std::vector<std::string> names;
    if (const TRegNode *node = FindNode(hive, FKeyParts))
        for (const auto &[folded, value] : node->Values)
            names.push_back(value.Name);
    return names;
}

bool TRegistry::HasSubKeys() {
    TRegNode hive = ReadHive(StoreRoot(), FRootKey);
    const TRegNode *node = FindNode(hive, FKeyParts);
    return node && !node->Keys.empty();
}
