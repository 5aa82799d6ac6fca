// Trust in the servers of the secure transports: the files that hold it and
// the SSH host key fingerprints shown to the operator.
//
// TLS: ExeDir()/ftp-ca.pem, optional, holds certificates (PEM) trusted
// besides the system's own. SSH: ExeDir()/known_hosts holds the recorded
// host keys in OpenSSH's format ("host key-type base64", "[host]:port ..."
// for a port other than 22). TrustFTPHostKey is what the service's
// -trusthost switch runs.
//
// Threads: any thread; TrustFTPHostKey rewrites known_hosts and must not
// run twice at once for one installation.
#pragma once

#include "uFTPAddress.h"
#include "uHVSafeFile.h"

#include <optional>
#include <string>

// ExeDir() + "ftp-ca.pem" and ExeDir() + "known_hosts".
std::string FTPCAFilePath();
std::string KnownHostsPath();

// A name under which curl or OpenSSL may open `APath` (known_hosts,
// ftp-ca.pem) without following a planted link or blocking on a FIFO:
// AHolder gets the file opened as util/uHVSafeFile says, and the name is
// "/proc/self/fd/<n>" of it, valid while AHolder stays open. Without a file
// there, AHolder stays empty and APath comes back. Anything but a regular
// file (or a link where none may be followed) raises EFTPError naming the
// file.
std::string SafeFTPFileName(const std::string &APath, std::optional<TSafeFile> &AHolder);

// The key type named inside an SSH public key blob ("ssh-ed25519",
// "ssh-rsa", ...); "unknown" for a blob that does not start with one.
std::string SSHKeyTypeName(const std::string &ABlob);
// OpenSSH's fingerprint of a key blob: "SHA256:" and the unpadded base64
// of the blob's SHA-256.
std::string SSHKeyFingerprint(const std::string &ABlob);

// Writes the key as the one line for AHost:APort in AKnownHosts, dropping
// the plain-text lines that name the same host and port; other lines stay.
// Read and replaced as ReadSafeFileIfExists and ReplaceFileAtomically do:
// a link is followed only from a folder nobody else can write and stays a
// link, the file keeps its group and mode (and, written by root, its
// owner), a new one is 0640 with its folder's group. Throws EFTPError
// (ffOther) when the file cannot be read or written.
void RecordKnownHost(const std::string &AKnownHosts, const std::string &AHost, int APort,
                     const std::string &ABlob);

struct TFTPHostKey {
    std::string KeyType;     // "ssh-ed25519", ...
    std::string Fingerprint; // "SHA256:..."
    std::string File;        // the known_hosts file
    bool WasKnown = false;   // known_hosts held this very key already
    bool Replaced = false;   // known_hosts held another key for the host
};

// Connects to the SFTP server of AServerSetting ("sftp://host[:port]"),
// reads its host key without logging in (no password is sent) and records
// it in SafeFileTarget(KnownHostsPath()) unless it is there already. Throws EFTPError:
// ffHost for a setting that is not sftp:// or cannot be used, the failure
// of the connection otherwise. Blocks for at most about ATimeouts.Connect.
TFTPHostKey TrustFTPHostKey(const std::string &AServerSetting, const TFTPTimeouts &ATimeouts);
