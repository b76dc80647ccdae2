// One pass of one of the three things bench_database.py compares, in a process of its
// own, printing the seconds it took (timed in-process, as each of the three is):
//   metadata  reading every file's metadata and chapters, file by file: what the
//             generator must read anyway
//   floor     what a generation costs before any store work: its package read and
//             sort, and the reading through its read-ahead thread
//   generate  the whole database generation of the package
// The store must never be the bottleneck.
// Usage: bench_database metadata|floor|generate MEDIA_ROOT PACKAGE_NAME
// (run.sh prepares a private home with the movies and the package).
#include "core/HVAppSettings.h"
#include "core/HVLog.h"
#include "database/HVMediaCategories.h"
#include "database/HViOSDatabaseGeneratorUtil.h"
#include "media/HVQTMetaData.h"
#include "media/MovieFile.h"
#include "media/MovieReadAhead.h"
#include "packages/HVSharingPackageFile.h"
#include "packages/HVSharingPackageManager.h"

#include <algorithm>
#include <functional>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const std::string mode = argc == 4 ? argv[1] : "";
    if (mode != "metadata" && mode != "floor" && mode != "generate") {
        std::fprintf(stderr, "usage: bench_database metadata|floor|generate MEDIA_ROOT PACKAGE\n");
        return 2;
    }
    const char* root = argv[2];
    const char* packageName = argv[3];
    hv::setLogToStderr(false);
    hv::HVAppSettings::initializeUserDefaults();
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(fs::path(root) / packageName)) files.push_back(e.path().string());

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::size_t count = files.size();
    if (mode == "metadata") {
        for (const auto& f : files) {
            hv::HVQTMetaData meta(f);
            meta.fetchQTMetaData();
            auto movie = hv::MovieFile::openFile(f);
            (void)movie;
        }
    } else if (mode == "floor") {
        const auto package =
            hv::HVSharingPackageFile::read(hv::HVSharingPackageManager::fileNameForSyncPackage(packageName));
        std::vector<std::string> paths;
        for (const auto* entry : hv::HVSharingPackageFile::fileEntries(package)) {
            if (auto name = hv::HVSharingPackageFile::stringValue(*entry, "fileName")) {
                paths.push_back((fs::path(root) / *name).string());
            }
        }
        hv::HVFileNameOrder order;
        std::stable_sort(paths.begin(), paths.end(), std::ref(order));
        hv::MovieReadAhead readAhead(paths);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            auto reading = readAhead.take(i);
            readAhead.giveBack(std::move(reading));
        }
        count = paths.size();
    } else {
        hv::HViOSDatabaseGeneratorUtil generator;
        generator.prepareDatabase(packageName);
        generator.addHVMediasToiOSDatabase(packageName);
        count = static_cast<std::size_t>(generator.addedCount());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // What was done on the first line (files read, titles added), the time on the last.
    std::printf("%zu\n%.6f\n", count, seconds);
    return 0;
}
