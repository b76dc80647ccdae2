// Package entry building: digest throughput against coreutils' sha256sum (the
// floor) and `openssl speed -evp sha256` (the ceiling), the cached rebuild, and
// peak memory. run.sh builds this and calls it; see the usage text.
#include "HVConstants.h"
#include "HVLog.h"
#include "HVPackageEntryBuilder.h"
#include "HVSharingPackageEditor.h"
#include "HVSharingPackageFile.h"
#include "HViOSDatabaseGeneratorUtil.h"
#include "UserDefaults.h"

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
constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * kKiB, kGiB = 1024 * kMiB;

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

int generate(const std::string& dir) {
    std::mt19937_64 gen(2026);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Log-uniform sizes between 1 KiB and 4 MiB, scaled to about 1.2 GB in all.
    std::vector<double> sizes(2000);
    for (auto& s : sizes) s = std::pow(2.0, 10 + 12 * unit(gen));
    double total = 0;
    for (double s : sizes) total += s;
    for (auto& s : sizes) s = std::clamp(s * 1.2e9 / total, double(kKiB), double(4 * kMiB));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const fs::path folder = fs::path(dir) / ("folder" + std::to_string(i / 100));
        fs::create_directories(folder);
        writeRandomFile((folder / ("file" + std::to_string(i) + ".bin")).string(), std::uint64_t(sizes[i]), gen);
    }
    writeRandomFile((fs::path(dir) / "big.bin").string(), kGiB, gen);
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

std::string capture(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// bytes per second from the last "sha256 <n>k" line of openssl speed.
double opensslSpeed(const std::string& extra) {
    const std::string out = capture("openssl speed " + extra + " -evp sha256 -bytes 1048576 -seconds 3 2>/dev/null");
    std::istringstream lines(out);
    std::string line;
    double best = 0;
    while (std::getline(lines, line)) {
        if (!line.starts_with("sha256")) continue;
        std::istringstream fields(line.substr(6));
        double k = 0;
        if (fields >> k) best = k * 1000.0;
    }
    return best;
}

// The least any rebuild must do to notice a change: list every folder and stat
// every file (relative to its folder, the cheapest way there is). Best of three.
double listAndStatSeconds(const std::string& dir) {
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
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
                } else if (struct stat st {}; ::fstatat(::dirfd(folder), e->d_name, &st, 0) == 0) {
                    files += S_ISREG(st.st_mode);
                }
            }
            ::closedir(folder);
        }
        if (files == 0) std::fprintf(stderr, "no files listed below %s\n", dir.c_str());
        best = std::min(best, seconds(start));
    }
    return best;
}

double sha256sumSeconds(const std::string& dir) {
    // As few processes as the argument limit allows (one for the mixed tree).
    const auto start = Clock::now();
    const int status = std::system(("find '" + dir +
                                    "' -type f -print0 | sort -z | xargs -0 sha256sum "
                                    ">/dev/null")
                                       .c_str());
    if (status != 0) std::fprintf(stderr, "sha256sum failed\n");
    return seconds(start);
}

struct Run {
    double seconds = 0;
    std::uint64_t bytesRead = 0;
    std::vector<hv::Plist> entries;
};

Run build(const std::vector<hv::HVPackageEntryRequest>& requests, unsigned workers) {
    Run run;
    const std::uint64_t before = bytesRead();
    const auto start = Clock::now();
    auto entries = hv::HVPackageEntryBuilder::buildEntries(requests, workers);
    run.seconds = seconds(start);
    run.bytesRead = bytesRead() - before;
    if (entries) run.entries = std::move(*entries);
    return run;
}

const char* verdict(bool ok) { return ok ? "ok" : "BELOW TARGET"; }

struct EditorRuns {
    double create = 0;
    double update = 0;
    std::size_t files = 0;
};

// The whole package editor over the tree as one media folder: listing, digests,
// the package write; then reopened and rebuilt from its cached digests. The
// settings go to a private file so that the user's own are never touched.
EditorRuns editorBuild(const std::string& dir) {
    EditorRuns runs;
    const fs::path tree = fs::path(dir).lexically_normal();
    const fs::path scratch = fs::path(dir + ".editor");
    fs::create_directories(scratch);
    hv::UserDefaults::standard().reset((scratch / "preferences.plist").string());
    hv::UserDefaults::standard().setString(hv::kMediaRootDirKey, tree.parent_path().string());
    hv::Plist entry = hv::Plist::dict();
    entry.set("title", tree.filename().string());
    entry.set("path", (scratch / "bench.sharingpackage").string());
    entry.set("targetRootSmartDir", tree.filename().string());
    for (bool update : {false, true}) {
        const auto start = Clock::now();
        hv::HVSharingPackageEditor editor(entry, update);
        editor.loadCurrentSharingPackage();
        editor.setShouldAddiOSDatabaseToPackage(false);
        if (!editor.buildSyncPackage()) std::fprintf(stderr, "editor build failed\n");
        (update ? runs.update : runs.create) = seconds(start);
        runs.files = editor.rowCount();
    }
    fs::remove_all(scratch);
    return runs;
}

int measure(const std::string& dir) {
    hv::setLogToStderr(false);
    const auto files = filesBelow(dir);
    std::uint64_t total = 0;
    for (const auto& f : files) total += fs::file_size(f);
    std::vector<hv::HVPackageEntryRequest> requests;
    for (const auto& f : files) requests.push_back({f, std::nullopt});
    const double gb = double(total) / 1e9;
    std::printf("tree: %zu files, %.2f GB\n", files.size(), gb);

    // Everything reads from the page cache: the tree was just written and is read once more here.
    const double sumSeconds = sha256sumSeconds(dir);
    const Run one = build(requests, 1);
    const Run two = build(requests, 2);
    std::vector<hv::HVPackageEntryRequest> cached;
    for (std::size_t i = 0; i < files.size(); ++i) cached.push_back({files[i], two.entries.at(i)});
    const Run again = build(cached, 2);
    const EditorRuns editor = editorBuild(dir);
    const double speed1 = opensslSpeed("");
    const double speed2 = opensslSpeed("-multi 2");

    const double sumRate = gb / sumSeconds, oneRate = gb / one.seconds, twoRate = gb / two.seconds;
    std::printf("sha256sum, one process      %6.2f s  %6.3f GB/s\n", sumSeconds, sumRate);
    std::printf("entries, 1 worker           %6.2f s  %6.3f GB/s\n", one.seconds, oneRate);
    std::printf("entries, 2 workers          %6.2f s  %6.3f GB/s\n", two.seconds, twoRate);
    std::printf("entries, cached rebuild     %6.3f s  read %llu bytes\n", again.seconds,
                static_cast<unsigned long long>(again.bytesRead));
    std::printf("editor build, %zu files    %6.2f s; rebuild %.3f s\n", editor.files, editor.create, editor.update);
    std::printf("openssl speed sha256        %6.3f GB/s, -multi 2: %.3f GB/s\n", speed1 / 1e9, speed2 / 1e9);

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const double peakMiB = double(usage.ru_maxrss) / 1024.0;
    const double cachedShare = again.seconds / two.seconds;
    std::printf("\n");
    std::printf("1 worker / sha256sum        %5.2fx  (target >= 4x)    %s\n", oneRate / sumRate,
                verdict(oneRate / sumRate >= 4));
    std::printf("2 workers / 1 worker        %5.2fx  (target >= 1.7x)  %s\n", twoRate / oneRate,
                verdict(twoRate / oneRate >= 1.7));
    std::printf("2 workers / openssl -multi 2 %4.0f%%  (target >= 70%%)   %s\n", 100 * twoRate * 1e9 / speed2,
                verdict(twoRate * 1e9 / speed2 >= 0.7));
    std::printf("1 worker / openssl          %5.0f%%\n", 100 * oneRate * 1e9 / speed1);
    // A few KiB of reads remain: /proc/self/io itself and the folder listings.
    std::printf("cached rebuild / cold       %5.2f%%  (target < 2%%)    %s; file contents read: %s\n",
                100 * cachedShare, verdict(cachedShare < 0.02), again.bytesRead < 1024 * 1024 ? "none" : "SOME");
    // The editor adds the listing, the rows and the package write to the entries.
    std::printf("editor build / entries      %5.2fx  (target <= 1.15x) %s\n", editor.create / two.seconds,
                verdict(editor.create / two.seconds <= 1.15));
    std::printf("editor rebuild / build      %5.2f%%  (target < 5%%)    %s\n", 100 * editor.update / editor.create,
                verdict(editor.update / editor.create < 0.05));
    std::printf("peak memory                 %5.1f MiB (target < 64) %s\n", peakMiB, verdict(peakMiB < 64));
    return 0;
}

// One editor build and rebuild over a tree, in a process of its own so that
// its peak memory is its alone: prints "files create update peakKiB".
int editorOnly(const std::string& dir) {
    hv::setLogToStderr(false);
    const EditorRuns runs = editorBuild(dir);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%zu %.6f %.6f %ld\n", runs.files, runs.create, runs.update, usage.ru_maxrss);
    return 0;
}

// Library sizes of the scaling table: many small files, where the work per
// file (listing, matching, entries, the package write) shows rather than the digests.
constexpr std::size_t kScaleCounts[] = {2000, 8000, 32000};
constexpr std::uint64_t kScaleFileBytes = kKiB;

int scale(const std::string& dir, const std::string& self) {
    struct Row {
        std::size_t files = 0;
        double sum = 0, create = 0, update = 0, floor = 0;
        double peakMiB = 0;
    };
    std::vector<Row> rows;
    std::mt19937_64 gen(2027);
    for (const std::size_t count : kScaleCounts) {
        // media root dir/N, the package's folder "Library" below it, 100 files a folder
        const fs::path tree = fs::path(dir) / std::to_string(count) / "Library";
        for (std::size_t i = 0; i < count; ++i) {
            const fs::path folder = tree / ("folder" + std::to_string(i / 100));
            if (i % 100 == 0) fs::create_directories(folder);
            writeRandomFile((folder / ("file" + std::to_string(i) + ".bin")).string(), kScaleFileBytes, gen);
        }
        Row row;
        row.sum = sha256sumSeconds(tree.string());
        row.floor = listAndStatSeconds(tree.string());
        const std::string out = capture("'" + self + "' editor '" + tree.string() + "'");
        long peakKiB = 0;
        if (std::sscanf(out.c_str(), "%zu %lf %lf %ld", &row.files, &row.create, &row.update, &peakKiB) != 4) {
            std::fprintf(stderr, "editor run over %zu files failed: %s\n", count, out.c_str());
            return 1;
        }
        row.peakMiB = double(peakKiB) / 1024.0;
        rows.push_back(row);
        fs::remove_all(tree.parent_path());
    }

    std::printf("scaling, %llu-byte files (editor build and rebuild with nothing changed, own process each)\n",
                static_cast<unsigned long long>(kScaleFileBytes));
    // floor%: listing the folders and stat'ing each file, the least a rebuild
    // must do to see what changed, against the build.
    std::printf("%8s %10s %10s %10s %9s %11s %9s %8s %9s\n", "files", "sha256sum", "build", "rebuild", "us/file",
                "build/sum", "rebuild%", "floor%", "peak MiB");
    for (const Row& r : rows) {
        std::printf("%8zu %9.3fs %9.3fs %9.3fs %9.1f %10.2fx %8.2f%% %7.2f%% %9.1f\n", r.files, r.sum, r.create,
                    r.update, 1e6 * r.create / double(r.files), r.create / r.sum, 100 * r.update / r.create,
                    100 * r.floor / r.create, r.peakMiB);
    }
    const Row& first = rows.front();
    const Row& last = rows.back();
    const double perFile = (last.create / double(last.files)) / (first.create / double(first.files));
    // The anchor grows with the files alone: against it, the editor's own growth.
    const double againstSum = (last.create / last.sum) / (first.create / first.sum);
    double worstRebuild = 0, worstFloor = 0;
    for (const Row& r : rows) {
        worstRebuild = std::max(worstRebuild, r.update / r.create);
        worstFloor = std::max(worstFloor, r.floor / r.create);
    }
    std::printf("\n");
    std::printf("time per file, %zu / %zu files   %5.2fx  (target <= 1.3x)  %s\n", last.files, first.files, perFile,
                verdict(perFile <= 1.3));
    std::printf("build / sha256sum, %zu / %zu      %5.2fx\n", last.files, first.files, againstSum);
    std::printf("rebuild / build, worst          %5.2f%%  (target < 5%%)    %s\n", 100 * worstRebuild,
                verdict(worstRebuild < 0.05));
    std::printf("list + stat alone / build, worst %5.2f%%  (what no rebuild of these files can go below)\n",
                100 * worstFloor);
    std::printf("peak memory at %zu files       %5.1f MiB (target < 64) %s\n", last.files, last.peakMiB,
                verdict(last.peakMiB < 64));
    return 0;
}
}  // namespace

// One database generation for the package "Small" below root, in a process of
// its own: prints "cpuSeconds peakKiB" (processor time: the disk flushes of the
// store and package writes would drown a run this short in their jitter).
int generateOnly(const std::string& root) {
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

// A database for a small package, alone in its folder and then beside large
// packages of other titles: the others must cost nothing.
int generateBeside(const std::string& dir, const std::string& self) {
    const std::string root = (fs::path(dir) / "generate").string();
    fs::create_directories(root + "/Packages");
    fs::create_directories(root + "/Databases");
    fs::create_directories(root + "/Media/Small");
    hv::HVSharingPackageFile::write(root + "/Packages/Small.sharingpackage", packageOf("Small", 200));
    struct Run {
        double seconds = 0;
        long peakKiB = 0;
    };
    const auto run = [&] {
        Run r;
        const std::string out = capture("'" + self + "' generate-one '" + root + "'");
        if (std::sscanf(out.c_str(), "%lf %ld", &r.seconds, &r.peakKiB) != 2) std::fprintf(stderr, "generate failed\n");
        return r;
    };
    run();  // the first process of a run pays for cold libraries and caches
    const Run alone = run();
    std::uint64_t othersBytes = 0;
    for (int i = 0; othersBytes < 12'700'000; ++i) {
        const std::string path = root + "/Packages/Other" + std::to_string(i) + ".sharingpackage";
        hv::HVSharingPackageFile::write(path, packageOf("Other" + std::to_string(i), 2000));
        othersBytes += fs::file_size(path);
    }
    const Run beside = run();
    fs::remove_all(root);
    std::printf("generate a 200-file package: alone %.3f s cpu, %.1f MiB; beside %.1f MB of other packages %.3f s cpu, %.1f MiB\n",
                alone.seconds, double(alone.peakKiB) / 1024, double(othersBytes) / 1e6, beside.seconds,
                double(beside.peakKiB) / 1024);
    const double timeRatio = beside.seconds / alone.seconds, memoryRatio = double(beside.peakKiB) / double(alone.peakKiB);
    std::printf("generate beside others / alone  time %4.2fx  memory %4.2fx  (target <= 1.2x)  %s\n", timeRatio,
                memoryRatio, verdict(timeRatio <= 1.2 && memoryRatio <= 1.2));
    return 0;
}

int main(int argc, char* argv[]) {
    if (argc == 3 && std::string(argv[1]) == "generate") return generate(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "measure") return measure(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "editor") return editorOnly(argv[2]);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    if (argc == 3 && std::string(argv[1]) == "scale") {
        const int status = scale(argv[2], self);
        std::printf("\n");
        return status != 0 ? status : generateBeside(argv[2], self);
    }
    if (argc == 3 && std::string(argv[1]) == "generate-one") return generateOnly(argv[2]);
    std::fprintf(stderr, "usage: bench_packages generate DIR | measure DIR | scale DIR | editor TREE | generate-one ROOT\n");
    return 2;
}
