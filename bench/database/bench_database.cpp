// Generates the database of a package of many short movies and compares the whole
// run with reading the same files' metadata and chapters alone: the store must
// never be the bottleneck. Usage: bench_database MEDIA_ROOT PACKAGE_NAME
// (run.sh prepares a private home with the movies and the package).
#include "HVAppSettings.h"
#include "HVLog.h"
#include "HVMediaCategories.h"
#include "HVQTMetaData.h"
#include "HVSharingPackageFile.h"
#include "HVSharingPackageManager.h"
#include "HViOSDatabaseGeneratorUtil.h"
#include "MovieFile.h"
#include "MovieReadAhead.h"

#include <algorithm>
#include <functional>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_database MEDIA_ROOT PACKAGE\n");
        return 2;
    }
    hv::setLogToStderr(false);
    hv::HVAppSettings::initializeUserDefaults();
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(fs::path(argv[1]) / argv[2])) files.push_back(e.path().string());

    using Clock = std::chrono::steady_clock;
    const auto timeIt = [](auto&& fn) {
        const auto start = Clock::now();
        fn();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    // Anchor: what the generator must read anyway, file by file. Rounds of the
    // anchor and of the generation take turns, so both see the same machine.
    constexpr int kRounds = 7;
    double best = 1e9;
    double run = 1e9;
    double floor = 1e9;
    int added = 0;
    for (int round = 0; round < kRounds; ++round) {
        best = std::min(best, timeIt([&] {
                            for (const auto& f : files) {
                                hv::HVQTMetaData meta(f);
                                meta.fetchQTMetaData();
                                auto movie = hv::MovieFile::openFile(f);
                                (void)movie;
                            }
                        }));
        // What a run costs before any store work: its package read and sort, and
        // the reading through its read-ahead thread.
        floor = std::min(floor, timeIt([&] {
                             const auto package = hv::HVSharingPackageFile::read(
                                 hv::HVSharingPackageManager::fileNameForSyncPackage(argv[2]));
                             std::vector<std::string> paths;
                             for (const auto* entry : hv::HVSharingPackageFile::fileEntries(package)) {
                                 if (auto name = hv::HVSharingPackageFile::stringValue(*entry, "fileName")) {
                                     paths.push_back((fs::path(argv[1]) / *name).string());
                                 }
                             }
                             hv::HVFileNameOrder order;
                             std::stable_sort(paths.begin(), paths.end(), std::ref(order));
                             hv::MovieReadAhead readAhead(paths);
                             for (std::size_t i = 0; i < paths.size(); ++i) {
                                 auto reading = readAhead.take(i);
                                 readAhead.giveBack(std::move(reading));
                             }
                         }));
        run = std::min(run, timeIt([&] {
                           hv::HViOSDatabaseGeneratorUtil generator;
                           generator.prepareDatabase(argv[2]);
                           generator.addHVMediasToiOSDatabase(argv[2]);
                           added = generator.addedCount();
                       }));
    }
    std::printf("files: %zu, titles in the database: %d\n", files.size(), added);
    std::printf("metadata reading alone: %.3f s (%.1f us per file)\n", best, best * 1e6 / files.size());
    std::printf("whole generation:       %.3f s (%.1f us per file)\n", run, run * 1e6 / files.size());
    std::printf("ratio whole/metadata: %.2f (target <= 1.3)\n", run / best);
    std::printf("  of which without any store work (package, sort, read-ahead): %.2f\n", floor / best);
    std::printf("ratio whole/without store work: %.2f\n", run / floor);
    return 0;
}
