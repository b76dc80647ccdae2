// HalvenaCLI: the entry point reserved for a command-line front end that takes
// exactly two arguments. For now it only checks the argument count.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

class HalvenaCLI {};

// The usage line goes to standard error with the same time stamp and prefix as
// the application's log lines.
void logLine(const std::string& message) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const int millis = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(stderr, "%s.%03d HalvenaCLI[%ld:%ld] %s\n", stamp, millis, static_cast<long>(getpid()),
                 static_cast<long>(syscall(SYS_gettid)), message.c_str());
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc == 3) return 0;
    // Packaging and scripts ask every program for its version; a single argument is
    // otherwise always a usage error, so nothing else changes.
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("HalvenaCLI %s\n", HALVENA_VERSION);
        return 0;
    }
    logLine(std::string("Usage: ") + (argc > 0 && argv[0] ? argv[0] : "HalvenaCLI") + " ...");
    return -1;
}
