// Our stand-in for the Windows registry: hierarchical keys under two roots
// with string and 32-bit integer values, used the way Delphi's TRegistry is
// used (open a key, read or write its values, list its subkeys).
//
// Storage: one text (JSON) file per root in the registry root directory,
// "<root>/HKEY_LOCAL_MACHINE.reg" and "<root>/HKEY_CLASSES_ROOT.reg". The
// root directory is /var/lib/varnel/registry unless SetRegistryRoot points
// it elsewhere (tests, demos; the service host also accepts the switch
// "-registryroot=<dir>", see uHVServiceHost.h). A missing file is an empty
// root. Every change locks "<root>/.lock" exclusively (flock), re-reads the
// file, applies the change and replaces the file atomically, so several
// processes and threads may use the store at once without losing writes.
// Reads take no lock: they always see a whole file.
//
// Key paths are written with "\" as on Windows ("SOFTWARE\ORACLE\KEY_x");
// key and value names compare without regard to case and keep the case in
// which they were first written. Subkeys and values are listed in
// case-insensitive alphabetical order.
//
// Failures of the store itself (a damaged or unreadable file, a directory
// that cannot be written) raise ERegistryException with a message naming
// the file; nothing in this unit terminates the program.
//
// Threads: a TRegistry object belongs to one thread at a time; different
// objects may be used from any threads and processes concurrently.
#pragma once

#include "uHVExceptions.h"

#include <optional>
#include <string>
#include <vector>

class ERegistryException : public Exception {
public:
    using Exception::Exception;
};

// The predefined root keys that the system uses.
enum HKEY { HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE };

// Access requested when a TRegistry opens keys.
enum TRegAccess { KEY_READ, KEY_ALL_ACCESS };

inline constexpr const char *DefaultRegistryRoot = "/var/lib/varnel/registry";

// The registry root directory of this process (without trailing "/").
std::string RegistryRoot();
// Points the whole process at another registry root; an empty text
// restores the default. Call it before the first registry use (typically
// from the program entry); objects already open keep working on the files
// of the root they opened.
void SetRegistryRoot(const std::string &dir);

// "HKEY_LOCAL_MACHINE" or "HKEY_CLASSES_ROOT".
std::string RootKeyName(HKEY root);
// Path of the file that stores `root` under the current registry root.
std::string RegistryStoreFile(HKEY root);
// Values that name code to load, a program to run or a place outside the
// installation (a driver library, the service's command line or folder, an
// Oracle home) are only taken from a store file that nobody but root and
// this process's account can change: the file and every folder on its path
// (reached without a link others could plant). A value that will only run
// as the account `runsAs` may also come from a file that account writes.
// Empty when the store of `root` is such a file, else why it is not.
std::string RegistryStoreWriters(HKEY root, std::optional<unsigned> runsAs = std::nullopt);
// The owner of the registry root (the installation's account), reached
// without a link others could plant; std::nullopt when it cannot be read.
// A value that names only a place to read (a database file, an Oracle home)
// may come from a file that account writes: RegistryStoreWriters(root,
// RegistryRootOwner()).
std::optional<unsigned> RegistryRootOwner();

class TRegistry {
public:
    // Keys are opened with `access`; KEY_READ refuses every change.
    explicit TRegistry(TRegAccess access = KEY_ALL_ACCESS);
    ~TRegistry() = default;
    TRegistry(const TRegistry &) = delete;
    TRegistry &operator=(const TRegistry &) = delete;

    HKEY RootKey() const { return FRootKey; }
    // Closes the current key and selects another root.
    void SetRootKey(HKEY root);
    TRegAccess Access() const { return FAccess; }
    void SetAccess(TRegAccess access) { FAccess = access; }

    // Path of the current key ("" when none is open), in the case given
    // when it was opened.
    const std::string &CurrentPath() const { return FCurrentPath; }
    bool HasCurrentKey() const { return FKeyOpen; }

    // Opens `key` as the current key: relative to the current key, or to
    // the root when none is open or `key` starts with "\". With `canCreate`
    // missing keys are created. Returns false when the key does not exist
    // (and is not created) or the access cannot be granted (a write access
    // to a store the process may not write). Raises ERegistryException when
    // the store is damaged or unreadable.
    bool OpenKey(const std::string &key, bool canCreate);
    // OpenKey with read access only, whatever Access says.
    bool OpenKeyReadOnly(const std::string &key);
    void CloseKey();

    // Path rules as OpenKey. KeyExists never raises for a missing key.
    bool KeyExists(const std::string &key);
    // Creates the key and missing parents; true when it exists afterwards.
    bool CreateKey(const std::string &key);
    // Deletes the key with all its subkeys and values; false when missing.
    bool DeleteKey(const std::string &key);

    // The following work on the current key; without one they act on the
    // root itself.
    bool ValueExists(const std::string &name);
    // Empty text when the value (or the current key) does not exist;
    // ERegistryException when the value has another type.
    std::string ReadString(const std::string &name);
    // ERegistryException when the value is missing or not an integer.
    int ReadInteger(const std::string &name);
    // ERegistryException when the key was opened read-only, has gone, or
    // the store cannot be written.
    void WriteString(const std::string &name, const std::string &value);
    void WriteInteger(const std::string &name, int value);
    bool DeleteValue(const std::string &name);
    std::vector<std::string> GetKeyNames();
    std::vector<std::string> GetValueNames();
    bool HasSubKeys();

private:
    std::vector<std::string> ResolvePath(const std::string &key) const;
    std::string StoreRoot() const;
    bool WriteAllowed() const;

    HKEY FRootKey = HKEY_LOCAL_MACHINE;
    TRegAccess FAccess;
    TRegAccess FKeyAccess = KEY_READ;
    bool FKeyOpen = false;
    std::string FRoot;                  // registry root the current key lives in
    std::vector<std::string> FKeyParts; // components of the current key
    std::string FCurrentPath;
};
