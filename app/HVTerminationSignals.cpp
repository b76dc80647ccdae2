/*
 * Carries termination signals to the main thread through a pipe. The constructor makes a
 * non-blocking, close-on-exec pipe, watches its read end with a QSocketNotifier and installs one
 * handler for all three signals; the handler writes the signal number as one byte, and readSignal
 * reads it on the main thread, logs it and calls onSignal_. The pipe is file-wide, so a second
 * object built while one exists finds gPipe[0] set, logs and installs nothing.
 */
#include "HVTerminationSignals.h"

#include "core/HVLog.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {
int gPipe[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

void restoreDefaults() {
    for (const int sig : kSignals) std::signal(sig, SIG_DFL);
}

extern "C" void onTerminationSignal(int sig) {
    const int saved = errno;
    // Only async-signal-safe calls here: the next signal of these kills as usual.
    restoreDefaults();
    const unsigned char byte = static_cast<unsigned char>(sig);
    // The pipe is non-blocking, so a full pipe drops the byte instead of hanging inside the
    // handler.
    [[maybe_unused]] const ssize_t n = ::write(gPipe[1], &byte, 1);
    errno = saved;
}
}  // namespace

HVTerminationSignals::HVTerminationSignals(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
    // pipe2 sets both flags in one call, so no descriptor exists without them.
    if (gPipe[0] >= 0 || ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        hv::HVLog("HVTerminationSignals: no pipe for signals: {}", std::strerror(errno));
        return;
    }
    notifier_ = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &HVTerminationSignals::readSignal);
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes system calls the signal interrupted instead of failing them.
    action.sa_flags = SA_RESTART;
    for (const int sig : kSignals) sigaction(sig, &action, nullptr);
}

HVTerminationSignals::~HVTerminationSignals() {
    restoreDefaults();
    delete notifier_;
    for (int& fd : gPipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void HVTerminationSignals::readSignal() {
    unsigned char byte = 0;
    // A read that does not return exactly one byte calls nothing.
    if (::read(gPipe[0], &byte, 1) != 1) return;
    hv::HVLog("HVTerminationSignals: {} received, quitting", strsignal(byte));
    onSignal_(byte);
}
