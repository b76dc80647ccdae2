/*
 * Implements `halvena-tool generate PACKAGE`: builds the database for a named sync package with
 * HViOSDatabaseGeneratorUtil and prints progress as it goes. runGenerate checks the argument,
 * ensures the disk structure, and refuses a package file that does not exist. It then attaches a
 * PrintedProgress and calls prepareDatabase followed by addHVMediasToiOSDatabase. A non-empty
 * failure() exits with 1; otherwise it prints the database path with the added and ignored counts.
 */
#include "ToolCommands.h"
#include "core/HVAppSettings.h"
#include "core/HVText.h"
#include "database/HViOSDatabaseGeneratorUtil.h"
#include "packages/HVSharingPackageManager.h"

#include <cstdio>
#include <filesystem>

namespace hvtool {
namespace {
// Progress as lines on standard output: "[n/max] file".
class PrintedProgress : public hv::HVGeneratorProgress {
public:
    void setMaxValue(double max) override { max_ = max; }
    double maxValue() const override { return max_; }
    // Increments accumulate until reset or a new maximum is set.
    void incrementBy(double delta) override { value_ += delta; }
    // Reset returns to the same 100 and 0 the fields start with.
    void reset() override {
        max_ = 100;
        value_ = 0;
    }
    void setStatus(const std::string& text) override {
        if (text.empty()) return;
        // The count shown is the value when the status arrives. After a maximum of 10 and three
        // increments of 1, the line reads "[3/10] text".
        std::printf("[%.0f/%.0f] %s\n", value_, max_, hv::HVText::escaped(text).c_str());
        std::fflush(stdout);
    }

private:
    double max_ = 100;
    double value_ = 0;
};
}  // namespace

int runGenerate(const Args& args) {
    // An argument starting with '-' is treated as a misplaced option rather than a package name.
    if (args.size() != 1 || args[0].empty() || args[0][0] == '-') {
        std::fprintf(stderr, "usage: halvena-tool generate PACKAGE\n");
        return 2;
    }
    hv::HVAppSettings::checkDiskStructure();
    // Generating for a package that is not there would only make an empty database.
    const std::string packagePath = hv::HVSharingPackageManager::fileNameForSyncPackage(args[0]);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(packagePath, ec)) {
        std::fprintf(stderr, "halvena-tool generate: no package at %s\n", hv::HVText::escaped(packagePath).c_str());
        return 1;
    }
    PrintedProgress progress;
    hv::HViOSDatabaseGeneratorUtil generator;
    // The generator holds a plain pointer to this local object, which lives until the function
    // returns.
    generator.progressIndicator = &progress;
    generator.prepareDatabase(args[0]);
    generator.addHVMediasToiOSDatabase(args[0]);
    // The failure text is checked only after both steps have run.
    if (!generator.failure().empty()) {
        std::fprintf(stderr, "halvena-tool generate: %s\n", hv::HVText::escaped(generator.failure()).c_str());
        return 1;
    }
    std::printf("%s: %d titles, %d files left out\n",
                hv::HVText::escaped(hv::HViOSDatabaseGeneratorUtil::databasePathForPackage(args[0])).c_str(),
                generator.addedCount(), generator.ignoredCount());
    return 0;
}

}  // namespace hvtool
