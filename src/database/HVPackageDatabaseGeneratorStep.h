#pragma once
// The package editor's database step over the iOS database generator: after a
// package is written, its database is generated and put first in the package.
#include "database/HViOSDatabaseGeneratorUtil.h"
#include "packages/HVSharingPackageEditor.h"

#include <memory>
#include <mutex>

namespace hv {

class HVPackageDatabaseGeneratorStep : public HVPackageDatabaseStep {
public:
    /// host: the application's stores and navigation list (nullptr in tools).
    explicit HVPackageDatabaseGeneratorStep(HVDatabaseHost* host = nullptr) : host_(host) {}

    /// Runs the generator on the calling thread (the build's) for the package
    /// file's name, reporting its progress to listener; done is called when it ends.
    void generate(const std::string& packageTitle, const std::string& packagePath,
                  HVSharingPackageEditorListener* listener, std::function<void()> done) override;
    void stop() override;

private:
    HVDatabaseHost* host_;
    std::mutex mutex_;
    HViOSDatabaseGeneratorUtil* running_ = nullptr;
};

}  // namespace hv
