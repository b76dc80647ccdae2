#pragma once
// Helpers shared by the package tests.
#include "TestSupport.h"
#include "core/Plist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace pkgtest {

using hvtest::CommandResult;

/// The plistlib oracle script beside these tests (found from this header's own
/// path when HALVENA_TEST_SCRIPTS is not in the environment).
inline std::string oracle() {
    const char* dir = std::getenv("HALVENA_TEST_SCRIPTS");
    std::string script = dir && *dir ? std::string(dir) + "/packages/plist_oracle.py" : std::string(__FILE__);
    if (!(dir && *dir)) script = script.substr(0, script.rfind('/') + 1) + "plist_oracle.py";
    return "python3 " + hvtest::shellQuoted(script);
}

/// A date at whole seconds since 1970.
inline hv::Plist::Date dateAt(std::int64_t seconds) {
    return hv::Plist::Date(std::chrono::duration_cast<hv::Plist::Date::duration>(std::chrono::seconds(seconds)));
}

/// Sets a file's modification time (whole seconds plus nanoseconds).
inline void setModified(const std::string& path, std::int64_t seconds, long nanoseconds = 0) {
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace pkgtest
