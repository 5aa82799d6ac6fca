// Version texts of program files. Each program file carries a version
// marker written at build time (cmake/VersionMarker.cmake); these functions
// read it back from the file on disk, the way a Windows program reads its
// version resource.
#pragma once

#include <string>

// "a.b.c.d", or an empty text when the file cannot be read or carries no
// marker. Cost: one sequential read of the file.
std::string FileVersionText(const std::string &path);
std::string ProductVersionText(const std::string &path);

// Path of the running program file (/proc/self/exe).
std::string ProgramFilePath();
