// Reads a property list given on the command line once and prints the seconds the
// parse took (the file read excluded); bench_plist.py runs it beside Python's
// plistlib, which it times the same way, in interleaved runs.
#include "core/HVFileIO.h"
#include "core/Plist.h"

#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_plist FILE\n");
        return 2;
    }
    const auto bytes = hv::readWholeFile(argv[1], hv::Plist::kMaxReadBytes);
    if (!bytes) return 1;
    const auto start = std::chrono::steady_clock::now();
    hv::HVError error;
    const auto value = hv::Plist::fromBytes(*bytes, &error);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!value) {
        std::fprintf(stderr, "refused: %s\n", error.description.c_str());
        return 1;
    }
    std::printf("%.6f\n", took.count());
    return 0;
}
