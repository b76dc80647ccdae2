// Produces the web page of one shared package in this process, as the server does for
// "GET /library/NAME/", and prints the processor and wall milliseconds of each
// production: the first (templates and package read in a new process), then `count`
// more after touching the package file each time (the kept page no longer holds, so
// the package is read and the page made again), then, the package left alone for a
// while, `count` answered from the kept page. bench_http.py runs it on the package it
// writes, beside the server's own figures.
#include "net/server/HVWebLibrary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double ms(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

bool produce(const hv::HVWebLibrary& library, const std::string& uri, const char* label) {
    const double cpu = ms(CLOCK_THREAD_CPUTIME_ID), wall = ms(CLOCK_MONOTONIC);
    const auto page = library.pageForURI(uri);
    const double cpuTook = ms(CLOCK_THREAD_CPUTIME_ID) - cpu, wallTook = ms(CLOCK_MONOTONIC) - wall;
    if (!page || page->status != 200 || !page->html) {
        std::fprintf(stderr, "no page for %s\n", uri.c_str());
        return false;
    }
    std::printf("%s %.3f %.3f %zu\n", label, cpuTook, wallTook, page->html->size());
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_web_page ROOT PACKAGE_FILE [COUNT] [URI]\n");
        return 2;
    }
    const std::string root = argv[1], packageFile = argv[2];
    const int count = argc > 3 ? std::atoi(argv[3]) : 20;
    const std::string uri = argc > 4 ? argv[4] : "/library/Bench/";
    const hv::HVWebLibrary library(root);
    if (!produce(library, uri, "first")) return 1;
    for (int i = 0; i < count; ++i) {
        // A modification time of its own (the clock may not have moved since the last
        // one): the package counts as changed.
        const timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + i, 0}};
        if (::utimensat(AT_FDCWD, packageFile.c_str(), times, 0) != 0) return 1;
        if (!produce(library, uri, "changed")) return 1;
    }
    if (count == 0) return 0;
    // A page is kept only once the package's change time is a tick behind the clock.
    ::sleep(3);
    if (!produce(library, uri, "settled")) return 1;
    for (int i = 0; i < count; ++i) {
        if (!produce(library, uri, "kept")) return 1;
    }
    return 0;
}
