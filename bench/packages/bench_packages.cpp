// Package entry building, one piece of work per process, for bench_packages.py, which
// runs the pieces against sha256sum and `openssl speed -evp sha256` in interleaved runs
// and prints the ratios. Each prints what it did on one line of numbers:
//   generate DIR [FILES MEGABYTES BIG_MIB]  the mixed tree: FILES log-uniform 1 KiB - 4 MiB
//                                           scaled to MEGABYTES, plus one file of BIG_MIB
//   small-tree DIR COUNT                    COUNT files of 1 KiB, 100 a folder
//   entries DIR WORKERS                     entries of every file: "seconds bytesRead files"
//   cached DIR                              entries, then again from their digests:
//                                           "buildSeconds cachedSeconds cachedBytesRead"
//   editor TREE SCRATCH create|update       the package editor over TREE as one media
//                                           folder, its package in SCRATCH: "files seconds"
//   list-stat DIR                           list every folder, stat every file: "seconds"
//   generate-root ROOT OTHERS_MB            a data root with a 200-file package "Small"
//                                           and OTHERS_MB of other packages beside it
//   generate-one ROOT                       the database of "Small": "cpuSeconds peakKiB"
// Seconds are timed in-process around the work alone; the driver times the processes too.
#include "core/HVConstants.h"
#include "core/HVLog.h"
#include "core/UserDefaults.h"
#include "database/HViOSDatabaseGeneratorUtil.h"
#include "packages/HVPackageEntryBuilder.h"
#include "packages/HVSharingPackageEditor.h"
#include "packages/HVSharingPackageFile.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * kKiB;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Writes `size` pseudo-random bytes (digests do not care what the bytes are,
// only that no two files are alike).
void writeRandomFile(const std::string& path, std::uint64_t size, std::mt19937_64& gen) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(kMiB / 8);
    for (std::uint64_t left = size; left > 0;) {
        const std::uint64_t n = std::min<std::uint64_t>(left, kMiB);
        for (std::size_t i = 0; i < (n + 7) / 8; ++i) block[i] = gen();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
}

int generate(const std::string& dir, std::size_t count, double megabytes, std::uint64_t bigMiB) {
    std::mt19937_64 gen(2026);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Log-uniform sizes between 1 KiB and 4 MiB, scaled to the total asked for.
    std::vector<double> sizes(count);
    for (auto& s : sizes) s = std::pow(2.0, 10 + 12 * unit(gen));
    double total = 0;
    for (double s : sizes) total += s;
    for (auto& s : sizes) s = std::clamp(s * megabytes * 1e6 / total, double(kKiB), double(4 * kMiB));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const fs::path folder = fs::path(dir) / ("folder" + std::to_string(i / 100));
        fs::create_directories(folder);
        writeRandomFile((folder / ("file" + std::to_string(i) + ".bin")).string(), std::uint64_t(sizes[i]), gen);
    }
    if (bigMiB > 0) writeRandomFile((fs::path(dir) / "big.bin").string(), bigMiB * kMiB, gen);
    return 0;
}

int smallTree(const std::string& dir, std::size_t count) {
    std::mt19937_64 gen(2027);
    for (std::size_t i = 0; i < count; ++i) {
        const fs::path folder = fs::path(dir) / ("folder" + std::to_string(i / 100));
        if (i % 100 == 0) fs::create_directories(folder);
        writeRandomFile((folder / ("file" + std::to_string(i) + ".bin")).string(), kKiB, gen);
    }
    return 0;
}

std::vector<std::string> filesBelow(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Bytes this process has read through read() and kin, from /proc/self/io.
std::uint64_t bytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

std::vector<hv::HVPackageEntryRequest> requestsFor(const std::string& dir) {
    std::vector<hv::HVPackageEntryRequest> requests;
    for (const auto& f : filesBelow(dir)) requests.push_back({f, std::nullopt});
    return requests;
}

int entries(const std::string& dir, unsigned workers) {
    const auto requests = requestsFor(dir);
    const std::uint64_t before = bytesRead();
    const auto start = Clock::now();
    const auto built = hv::HVPackageEntryBuilder::buildEntries(requests, workers);
    const double took = seconds(start);
    if (!built || built->size() != requests.size()) return 1;
    std::printf("%.6f %llu %zu\n", took, static_cast<unsigned long long>(bytesRead() - before), requests.size());
    return 0;
}

int cached(const std::string& dir) {
    const auto requests = requestsFor(dir);
    auto start = Clock::now();
    const auto built = hv::HVPackageEntryBuilder::buildEntries(requests, 2);
    const double build = seconds(start);
    if (!built || built->size() != requests.size()) return 1;
    std::vector<hv::HVPackageEntryRequest> again;
    for (std::size_t i = 0; i < requests.size(); ++i) again.push_back({requests[i].path, built->at(i)});
    const std::uint64_t before = bytesRead();
    start = Clock::now();
    const auto rebuilt = hv::HVPackageEntryBuilder::buildEntries(again, 2);
    const double rebuild = seconds(start);
    if (!rebuilt) return 1;
    // A few KiB of reads remain: /proc/self/io itself and the folder listings.
    std::printf("%.6f %.6f %llu\n", build, rebuild, static_cast<unsigned long long>(bytesRead() - before));
    return 0;
}

// The whole package editor over the tree as one media folder: listing, digests, the
// package write (create), or reopened and rebuilt from its cached digests (update).
// The settings go to a private file in scratch so that the user's own are never touched.
int editor(const std::string& dir, const std::string& scratchDir, bool update) {
    const fs::path tree = fs::path(dir).lexically_normal();
    const fs::path scratch = fs::path(scratchDir);
    fs::create_directories(scratch);
    hv::UserDefaults::standard().reset((scratch / "preferences.plist").string());
    hv::UserDefaults::standard().setString(hv::kMediaRootDirKey, tree.parent_path().string());
    hv::Plist entry = hv::Plist::dict();
    entry.set("title", tree.filename().string());
    entry.set("path", (scratch / "bench.sharingpackage").string());
    entry.set("targetRootSmartDir", tree.filename().string());
    const auto start = Clock::now();
    hv::HVSharingPackageEditor packageEditor(entry, update);
    packageEditor.loadCurrentSharingPackage();
    packageEditor.setShouldAddiOSDatabaseToPackage(false);
    if (!packageEditor.buildSyncPackage()) {
        std::fprintf(stderr, "editor build failed\n");
        return 1;
    }
    const double took = seconds(start);
    std::printf("%zu %.6f\n", static_cast<std::size_t>(packageEditor.rowCount()), took);
    return 0;
}

// The least any rebuild must do to notice a change: list every folder and stat every
// file (relative to its folder, the cheapest way there is).
int listStat(const std::string& dir) {
    const auto start = Clock::now();
    std::vector<std::string> pending{dir};
    std::size_t files = 0;
    while (!pending.empty()) {
        const std::string path = std::move(pending.back());
        pending.pop_back();
        DIR* folder = ::opendir(path.c_str());
        if (!folder) continue;
        while (const dirent* e = ::readdir(folder)) {
            if (e->d_name[0] == '.') continue;
            if (e->d_type == DT_DIR) {
                pending.push_back(path + "/" + e->d_name);
            } else if (struct stat st{}; ::fstatat(::dirfd(folder), e->d_name, &st, 0) == 0) {
                files += S_ISREG(st.st_mode);
            }
        }
        ::closedir(folder);
    }
    const double took = seconds(start);
    if (files == 0) return 1;
    std::printf("%.6f\n", took);
    return 0;
}

// One database generation for the package "Small" below root, in a process of
// its own: prints "cpuSeconds peakKiB" (processor time: the disk flushes of the
// store and package writes would drown a run this short in their jitter).
int generateOne(const std::string& root) {
    hv::setLogToStderr(false);
    hv::UserDefaults::standard().reset(root + "/preferences.plist");
    auto& defaults = hv::UserDefaults::standard();
    defaults.setString(hv::kRootDirKey, root);
    defaults.setString(hv::kPackagesDirKey, root + "/Packages");
    defaults.setString(hv::kDatabaseDirKey, root + "/Databases");
    defaults.setString(hv::kMediaRootDirKey, root + "/Media");
    defaults.setBool(hv::kAddiOSDatabaseToPackageKey, true);
    const auto cpu = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        return std::pair(seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss);
    };
    const double before = cpu().first;
    hv::HViOSDatabaseGeneratorUtil generator;
    generator.prepareDatabase("Small");
    generator.addHVMediasToiOSDatabase("Small");
    if (!generator.failure().empty()) std::fprintf(stderr, "generate: %s\n", generator.failure().c_str());
    const auto [after, peakKiB] = cpu();
    std::printf("%.6f %ld\n", after - before, peakKiB);
    return 0;
}

hv::Plist packageOf(const std::string& name, std::size_t entries) {
    hv::Plist::ArrayItems files;
    for (std::size_t i = 0; i < entries; ++i) {
        files.push_back(hv::Plist::dict({{"fileName", hv::Plist(name + "/Talk " + std::to_string(i) + ".m4v")},
                                         {"fileSize", hv::Plist(std::int64_t{123456789})},
                                         {"hash", hv::Plist(std::string(64, 'a'))},
                                         {"title", hv::Plist("Talk " + std::to_string(i))}}));
    }
    return hv::HVSharingPackageFile::makePackage(name, "Manual", true, name, std::move(files));
}

// A data root for generate-one: the small package, and beside it large packages of
// other titles (which must cost the generation nothing).
int generateRoot(const std::string& root, double othersMegabytes) {
    fs::create_directories(root + "/Packages");
    fs::create_directories(root + "/Databases");
    fs::create_directories(root + "/Media/Small");
    hv::HVSharingPackageFile::write(root + "/Packages/Small.sharingpackage", packageOf("Small", 200));
    std::uint64_t othersBytes = 0;
    for (int i = 0; double(othersBytes) < othersMegabytes * 1e6; ++i) {
        const std::string path = root + "/Packages/Other" + std::to_string(i) + ".sharingpackage";
        hv::HVSharingPackageFile::write(path, packageOf("Other" + std::to_string(i), 2000));
        othersBytes += fs::file_size(path);
    }
    std::printf("%llu\n", static_cast<unsigned long long>(othersBytes));
    return 0;
}
}  // namespace

int main(int argc, char* argv[]) {
    hv::setLogToStderr(false);
    const std::string mode = argc > 1 ? argv[1] : "";
    const auto arg = [&](int i, const char* fallback) { return std::string(argc > i ? argv[i] : fallback); };
    if (mode == "generate" && (argc == 3 || argc == 6))
        return generate(argv[2], std::stoul(arg(3, "2000")), std::stod(arg(4, "1200")), std::stoull(arg(5, "1024")));
    if (mode == "small-tree" && argc == 4) return smallTree(argv[2], std::stoul(argv[3]));
    if (mode == "entries" && argc == 4) return entries(argv[2], static_cast<unsigned>(std::stoul(argv[3])));
    if (mode == "cached" && argc == 3) return cached(argv[2]);
    if (mode == "editor" && argc == 5 && (arg(4, "") == "create" || arg(4, "") == "update"))
        return editor(argv[2], argv[3], arg(4, "") == "update");
    if (mode == "list-stat" && argc == 3) return listStat(argv[2]);
    if (mode == "generate-root" && argc == 4) return generateRoot(argv[2], std::stod(argv[3]));
    if (mode == "generate-one" && argc == 3) return generateOne(argv[2]);
    std::fprintf(stderr,
                 "usage: bench_packages generate DIR [FILES MEGABYTES BIG_MIB] | small-tree DIR COUNT | "
                 "entries DIR WORKERS | cached DIR | editor TREE SCRATCH create|update | list-stat DIR | "
                 "generate-root ROOT OTHERS_MB | generate-one ROOT\n");
    return 2;
}
