// Drives the movie read-ahead the way a generation does (small and large windows,
// files passed over, readings given back, stopping early) in a build with the
// thread sanitizer, which fails the run on any data race.
#include "core/HVLog.h"
#include "media/MovieReadAhead.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: read_ahead_race MOVIE...\n");
        return 2;
    }
    hv::setLogToStderr(false);
    std::vector<std::string> paths;
    for (int round = 0; round < 40; ++round) {
        for (int i = 1; i < argc; ++i) paths.push_back(argv[i]);
        paths.emplace_back();  // a slot with nothing to read
    }
    std::size_t taken = 0;
    for (const std::size_t window : {2, 3, 16, 1000}) {
        for (int pass = 0; pass < 3; ++pass) {
            hv::MovieReadAhead readAhead(paths, window);
            for (std::size_t i = 0; i < paths.size(); ++i) {
                if (i % 7 == 3) continue;
                if (pass == 2 && i == paths.size() / 2) break;
                auto reading = readAhead.take(i);
                taken += reading.metadata.isValidFile();
                readAhead.giveBack(std::move(reading));
            }
        }
    }
    std::printf("valid readings taken: %zu\n", taken);
    return taken > 0 ? 0 : 1;
}
