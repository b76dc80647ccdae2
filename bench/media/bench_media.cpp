// Reads duration, chapters and metadata of every movie given, with our reader or with
// libavformat (open, find stream info, chapters, metadata), once, and prints the
// seconds that pass took and what it found; bench_media.py runs the two readers in
// turn, each in a process of its own, and compares. With --memory FILE... it prints
// the peak resident memory of each reader on each file, each in a fresh child process.
//   bench_media --reader ours|libavformat MOVIE...
//   bench_media --memory MOVIE...
#include "core/HVLog.h"
#include "media/MovieFile.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What each reader found, summed, so neither can skip work and both can be compared.
struct Tally {
    double seconds = 0;
    size_t chapters = 0;
    size_t items = 0;
    size_t failures = 0;
};

void readOurs(const std::string& path, Tally& tally) {
    const auto movie = hv::MovieFile::openFile(path);
    if (!movie) {
        ++tally.failures;
        return;
    }
    tally.seconds += movie->duration().seconds();
    tally.chapters += movie->chapters().size();
    for (const auto& chapter : movie->chapters()) tally.seconds += chapter.startTime.seconds() * 0;
    tally.items += movie->metadataItems().size();
}

void readLibav(const std::string& path, Tally& tally) {
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) != 0) {
        ++tally.failures;
        return;
    }
    if (avformat_find_stream_info(context, nullptr) < 0) ++tally.failures;
    tally.seconds += context->duration / static_cast<double>(AV_TIME_BASE);
    tally.chapters += context->nb_chapters;
    for (unsigned i = 0; i < context->nb_chapters; ++i) {
        (void)av_dict_get(context->chapters[i]->metadata, "title", nullptr, 0);
    }
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(context->metadata, "", entry, AV_DICT_IGNORE_SUFFIX))) ++tally.items;
    avformat_close_input(&context);
}

using Reader = void (*)(const std::string&, Tally&);

double secondsFor(Reader reader, const std::vector<std::string>& files, Tally& tally) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& file : files) reader(file, tally);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Peak resident set of a child that runs `reader` on `file` (none: just starts).
long peakKiB(Reader reader, const std::string& file) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Tally tally;
        if (reader) reader(file, tally);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const long peak = usage.ru_maxrss;
        (void)!write(fds[1], &peak, sizeof peak);
        _exit(0);
    }
    close(fds[1]);
    long peak = -1;
    if (read(fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return peak;
}

int memory(const std::vector<std::string>& files) {
    std::printf("peak resident memory of a fresh process (KiB): %ld before reading anything\n", peakKiB(nullptr, ""));
    std::printf("%-14s %12s %12s  %s\n", "file size", "ours", "libavformat", "file");
    for (const auto& file : files) {
        FILE* f = std::fopen(file.c_str(), "rb");
        long long size = -1;
        if (f) {
            std::fseek(f, 0, SEEK_END);
            size = std::ftell(f);
            std::fclose(f);
        }
        std::printf("%-14lld %12ld %12ld  %s\n", size, peakKiB(readOurs, file), peakKiB(readLibav, file), file.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    hv::setLogToStderr(false);
    av_log_set_level(AV_LOG_QUIET);
    std::vector<std::string> files;
    Reader reader = nullptr;
    bool memoryMode = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--reader") == 0 && i + 1 < argc) {
            ++i;
            reader = std::strcmp(argv[i], "ours") == 0          ? readOurs
                     : std::strcmp(argv[i], "libavformat") == 0 ? readLibav
                                                                : nullptr;
        } else if (std::strcmp(argv[i], "--memory") == 0) {
            memoryMode = true;
        } else {
            files.emplace_back(argv[i]);
        }
    }
    if (files.empty() || (!memoryMode && !reader)) {
        std::fprintf(stderr,
                     "usage: bench_media --reader ours|libavformat MOVIE...\n       bench_media --memory MOVIE...\n");
        return 2;
    }
    if (memoryMode) return memory(files);
    Tally tally;
    const double took = secondsFor(reader, files, tally);
    // What was found on the first line, so the driver can check both readers saw the same.
    std::printf("chapters %zu items %zu failures %zu duration %.1f\n%.6f\n", tally.chapters, tally.items,
                tally.failures, tally.seconds, took);
    return 0;
}
