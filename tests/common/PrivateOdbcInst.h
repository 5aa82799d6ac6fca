// A test program's own odbcinst.ini. unixODBC reads ODBCSYSINI and
// ODBCINSTINI once per process, so a test program makes one object before
// main (a global) and keeps it to the end.
#pragma once

#include "TempDir.h"

#include <cstdlib>
#include <string>

// The stanza that registers the driver library `file` as `name`.
inline std::string OdbcDriverStanza(const std::string &name, const std::string &file,
                                    const std::string &description = "") {
    return "[" + name + "]\n" + (description.empty() ? "" : "Description = " + description + "\n") +
           "Driver = " + file + "\n";
}

class PrivateOdbcInst {
public:
    explicit PrivateOdbcInst(const std::string &AStanzas) {
        WriteWholeFile(FDir.File("odbcinst.ini"), AStanzas);
        setenv("ODBCSYSINI", FDir.Path().c_str(), 1);
        setenv("ODBCINSTINI", "odbcinst.ini", 1);
    }

private:
    TempDir FDir;
};
