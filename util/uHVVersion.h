// Version texts of program files. Each program file carries a version
// marker written at build time (cmake/VersionMarker.cmake); these functions
// read it back from the file on disk, the way a Windows program reads its
// version resource.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// The marker is "\x01VARNELVERSIONINFO:FV=a.b.c.d;PV=a.b.c.d;\x01" with
// four decimal numbers 0..65535 in each version. The file is read in
// chunks; an opening that is not followed by a well-formed marker (such as
// this reader's own copy of the opening text) is passed over and the scan
// goes on.

struct TVersionMarker {
    std::string FileVersion;    // "a.b.c.d"
    std::string ProductVersion; // "a.b.c.d"
};

// The first well-formed marker of the file, reading `chunkSize` bytes at a
// time; std::nullopt when the file cannot be read or has none. Thread-safe.
std::optional<TVersionMarker> ReadVersionMarker(const std::string &path,
                                                std::size_t chunkSize = 64 * 1024);

// "a.b.c.d", or an empty text when the file cannot be read or carries no
// marker. Never throws. Cost: one sequential read of the file, up to the
// marker.
std::string FileVersionText(const std::string &path);
std::string ProductVersionText(const std::string &path);

// Path of the running program file (/proc/self/exe).
std::string ProgramFilePath();
