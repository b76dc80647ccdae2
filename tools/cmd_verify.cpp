// halvena-tool verify: reads every local file of a package again and says which
// ones are missing, of another size or of other content.
#include "ToolCommands.h"
#include "core/HVAppSettings.h"
#include "packages/HVPackageVerifier.h"
#include "packages/HVSharingPackageFile.h"
#include "packages/HVSharingPackageManager.h"

#include <cstdio>

namespace hvtool {

int runVerify(const Args& args) {
    if (args.size() != 1 || args[0].rfind("--", 0) == 0) {
        std::fprintf(stderr, "usage: halvena-tool verify PACKAGE\n");
        return 2;
    }
    hv::HVError nameError;
    const auto path = hv::HVSharingPackageManager::safeFileNameForSyncPackage(args[0], &nameError);
    if (!path) {
        std::fprintf(stderr, "halvena-tool verify: %s\n", printable(nameError.description).c_str());
        return 2;
    }
    hv::HVError readError;
    const hv::Plist package = hv::HVSharingPackageFile::read(*path, &readError);
    if (!readError.description.empty() || !package.isDict()) {
        std::fprintf(stderr, "halvena-tool verify: cannot read %s: %s\n", printable(*path).c_str(),
                     printable(readError.description).c_str());
        return 1;
    }
    const auto result = hv::HVPackageVerifier::verify(package);
    std::vector<std::size_t> forget;
    for (const auto& file : result.problems) {
        std::printf("%s: %s", hv::HVPackageVerifier::problemText(file.problem), printable(file.name).c_str());
        if (!file.detail.empty()) std::printf(" (%s)", printable(file.detail).c_str());
        std::printf("\n");
        if (file.problem == hv::HVVerifiedFile::Problem::OtherContent) forget.push_back(file.entry);
    }
    // A file whose contents are not what the package says must be read again by the next build.
    if (!forget.empty()) {
        hv::HVError writeError;
        if (!hv::HVSharingPackageFile::write(*path, hv::HVPackageVerifier::forgettingDigests(package, forget),
                                             &writeError)) {
            std::fprintf(stderr, "halvena-tool verify: cannot update %s: %s\n", printable(*path).c_str(),
                         printable(writeError.description).c_str());
        }
    }
    std::printf("%zu files checked, %zu matching, %zu not\n", result.checked, result.checked - result.problems.size(),
                result.problems.size());
    return result.allMatch() ? 0 : 1;
}

}  // namespace hvtool
