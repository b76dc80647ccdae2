// halvena-tool drive: the external-drive copy of the application, without its page.
#include "ToolCommands.h"
#include "core/HVAppSettings.h"
#include "core/RunLoop.h"
#include "packages/HVSharingPackageManager.h"
#include "sync/HVHardDriveSyncEngine.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>

namespace hvtool {
namespace {

std::atomic<bool> gInterrupted{false};

// An alert's text keeps its lines; what is on them is escaped.
std::string printableLines(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        out += printable(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

void onInterrupt(int) { gInterrupted = true; }

// Prints what the page would show: copies with their place in the package, the
// last texts, the failure summary.
class PrintingListener : public hv::HVHardDriveSyncListener {
public:
    void directionChanged() override {}
    void syncPackagesChanged() override {}
    void targetPathChanged(const std::string&) override {}
    void fromSyncPackageChanged(const std::string&) override {}
    void statusChanged(const std::string& text) override {
        // One line per copied file is progress enough; every inspected file would drown it.
        if (text.empty() || text.rfind("Inspecting: ", 0) == 0) return;
        if (text.rfind("Copying: ", 0) == 0) {
            std::printf("[%.0f/%.0f] %s\n", value_ + 1, max_, printable(text).c_str());
        } else {
            std::printf("%s\n", printable(text).c_str());
        }
        std::fflush(stdout);
    }
    void startOrStopTitleChanged(const std::string&) override {}
    void progressChanged(double value, double max) override {
        value_ = value;
        max_ = max;
    }
    void showAlert(const std::string& message, const std::string& informativeText) override {
        std::printf("%s\n%s\n", printableLines(message).c_str(), printableLines(informativeText).c_str());
    }
    void syncEnded(const hv::HVHardDriveSyncResult& result) override {
        if (!result.refusal.empty()) std::fprintf(stderr, "%s\n", printable(result.refusal).c_str());
        if (result.stopped) std::printf("Stopped\n");
        std::printf("%d files: %d copied, %d up to date, %zu failed\n", result.fileCount, result.copiedCount,
                    result.upToDateCount, result.failures.size());
        std::fflush(stdout);
        result_ = result;
        if (onEnded) onEnded();
    }
    std::function<void()> onEnded;
    const std::optional<hv::HVHardDriveSyncResult>& result() const { return result_; }

private:
    double value_ = 0;
    double max_ = 100;
    std::optional<hv::HVHardDriveSyncResult> result_;
};

int usage() {
    std::fprintf(stderr,
                 "usage: halvena-tool drive export PACKAGE FOLDER\n"
                 "       halvena-tool drive import FILE [--verify]\n");
    return 2;
}

}  // namespace

int runDrive(const Args& args) {
    const bool isExport = args.size() == 3 && args[0] == "export";
    const bool verify = args.size() == 3 && args[0] == "import" && args[2] == "--verify";
    const bool isImport = (args.size() == 2 || verify) && args[0] == "import";
    if (!isExport && !isImport) return usage();
    hv::HVAppSettings::checkDiskStructure();

    PrintingListener listener;
    hv::HVHardDriveSyncEngine engine(listener, nullptr);
    std::error_code ec;
    if (isExport) {
        // The package is named as in the page's menu; the menu itself (which reads every
        // package) is not needed here.
        const auto package = hv::HVSharingPackageManager::safeFileNameForSyncPackage(args[1]);
        if (args[1] == hv::HVHardDriveSyncEngine::kSelectOne || !package ||
            !std::filesystem::is_regular_file(*package, ec)) {
            std::fprintf(stderr, "halvena-tool drive: no local package \"%s\"\n", printable(args[1]).c_str());
            return 1;
        }
        if (!std::filesystem::is_directory(args[2], ec)) {
            std::fprintf(stderr, "halvena-tool drive: not a folder: %s\n", printable(args[2]).c_str());
            return 1;
        }
        engine.setTargetAction(hv::HVHardDriveSyncEngine::kToHardDrive);
        engine.setupDirection();
        engine.setSelectedSyncPackage(args[1]);
        // The application's remembered folder is its own; the tool leaves it alone.
        engine.selectTargetPath(std::filesystem::absolute(args[2]).string(), /*remember=*/false);
    } else {
        if (!std::filesystem::is_regular_file(args[1], ec)) {
            std::fprintf(stderr, "halvena-tool drive: not a package file: %s\n", printable(args[1]).c_str());
            return 1;
        }
        engine.setTargetAction(hv::HVHardDriveSyncEngine::kFromHardDrive);
        engine.setupDirection();
        engine.selectFromSyncPackage(std::filesystem::absolute(args[1]).lexically_normal().string());
        // A repair: files of the right size are read too.
        engine.setComparesContents(verify);
    }
    std::printf("%s %s\n", isExport ? "To:" : "From:", printable(engine.targetPath()).c_str());

    // The copy reports through the main queue: run it here until the copy has ended.
    const auto loop = hv::RunLoop::installOnThisThread();
    listener.onEnded = [&] { loop->stop(); };
    // Ctrl-C stops after the file being copied, as the page's Stop button does.
    std::signal(SIGINT, onInterrupt);
    const hv::TimerId watch = hv::MainQueue::addTimer(std::chrono::milliseconds(100), true, [&] {
        if (gInterrupted.exchange(false) && engine.isSyncing()) engine.startOrStopSync();
    });
    engine.startOrStopSync();
    if (!engine.isRunning()) {
        std::fprintf(stderr, "halvena-tool drive: nothing to copy\n");
        return 1;
    }
    loop->run();
    hv::MainQueue::cancelTimer(watch);
    std::signal(SIGINT, SIG_DFL);
    const auto& result = listener.result();
    return result && !result->stopped && result->refusal.empty() && result->failures.empty() &&
                   result->otherFailures.empty()
               ? 0
               : 1;
}

}  // namespace hvtool
