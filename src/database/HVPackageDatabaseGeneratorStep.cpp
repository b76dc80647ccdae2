#include "database/HVPackageDatabaseGeneratorStep.h"

#include "core/HVLog.h"

#include <filesystem>
#include <utility>

namespace hv {
namespace {

// Hands the generator's progress bar and status text to the editor's listener.
class ListenerProgress : public HVGeneratorProgress, public HViOSDatabaseGeneratorUtilDelegate {
public:
    ListenerProgress(HVSharingPackageEditorListener* listener, std::function<void()> done)
        : listener_(listener), done_(std::move(done)) {}
    void setMaxValue(double max) override {
        max_ = max;
        report();
    }
    double maxValue() const override { return max_; }
    void incrementBy(double delta) override {
        value_ += delta;
        report();
    }
    void reset() override {
        value_ = 0;
        max_ = 100;
        report();
    }
    void setStatus(const std::string& text) override {
        if (listener_) listener_->statusChanged(text);
    }
    void doneWithAction() override {
        if (done_) std::exchange(done_, nullptr)();
    }
    bool finished() const { return !done_; }

private:
    void report() {
        if (listener_) listener_->progressChanged(value_, max_);
    }
    HVSharingPackageEditorListener* listener_;
    std::function<void()> done_;
    double value_ = 0;
    double max_ = 100;
};

}  // namespace

void HVPackageDatabaseGeneratorStep::generate(const std::string& /*packageTitle*/, const std::string& packagePath,
                                              HVSharingPackageEditorListener* listener, std::function<void()> done) {
    // The generator finds the package by its file's name, which the title field
    // of the editor may no longer match.
    const std::string packageName = std::filesystem::path(packagePath).stem().string();
    ListenerProgress progress(listener, std::move(done));
    HViOSDatabaseGeneratorUtil generator;
    generator.delegate = &progress;
    generator.progressIndicator = &progress;
    generator.host = host_;
    {
        std::lock_guard lock(mutex_);
        running_ = &generator;
    }
    generator.prepareDatabase(packageName);
    generator.addHVMediasToiOSDatabase(packageName);
    {
        std::lock_guard lock(mutex_);
        running_ = nullptr;
    }
    // The editor must end its job even if the generator never called back.
    if (!progress.finished()) {
        HVLog("generateiOSDatabase: the generator ended without calling back");
        progress.doneWithAction();
    }
}

void HVPackageDatabaseGeneratorStep::stop() {
    std::lock_guard lock(mutex_);
    if (running_) running_->shouldStop = true;
}

}  // namespace hv
