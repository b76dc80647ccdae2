// Reads a property list given on the command line a few times and prints the
// best time in seconds; run.sh compares sizes and Python's plistlib.
#include "HVFileIO.h"
#include "Plist.h"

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
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        hv::HVError error;
        const auto value = hv::Plist::fromBytes(*bytes, &error);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!value) {
            std::fprintf(stderr, "refused: %s\n", error.description.c_str());
            return 1;
        }
        best = std::min(best, took.count());
    }
    std::printf("%.6f\n", best);
    return 0;
}
