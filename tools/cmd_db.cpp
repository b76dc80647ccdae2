/*
 * Implements `halvena-tool db show FILE`: it opens a media database read-only through a store
 * coordinator built on the media model, then prints its modules, their media and each media's
 * chapter markers on stdout as one JSON document. runDatabase checks the arguments and
 * showDatabase does the rest. Modules and media are sorted by sortIndex, with a missing index
 * counted as 0. Optional fields go through the text, number and integer helpers, which print
 * either a JSON value or null. Usage errors exit with 2; a missing or unopenable file exits with
 * 1.
 */
#include "ToolCommands.h"
#include "core/HVText.h"
#include "store/HVChapterMarker.h"
#include "store/HVMediaModel.h"
#include "store/HVMediaModule.h"
#include "store/HVPicture.h"
#include "store/ManagedObjectContext.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace hvtool {
namespace {
// Absent strings become JSON null; present ones are quoted by jsonString.
std::string text(const std::optional<std::string>& value) { return value ? jsonString(*value) : "null"; }
std::string number(const std::optional<double>& value) {
    if (!value) return "null";
    char buffer[64];
    // %.17g prints enough digits for the double to round-trip, so 0.1 prints as
    // 0.10000000000000001.
    std::snprintf(buffer, sizeof buffer, "%.17g", *value);
    return buffer;
}
std::string integer(const std::optional<std::int64_t>& value) { return value ? std::to_string(*value) : "null"; }

int showDatabase(const std::string& path) {
    std::error_code ec;
    // The error_code overload makes a missing or unreadable path give false rather than throw.
    if (!std::filesystem::is_regular_file(path, ec)) {
        std::fprintf(stderr, "halvena-tool db show: no database at %s\n", hv::HVText::escaped(path).c_str());
        return 1;
    }
    auto coordinator = std::make_shared<hv::PersistentStoreCoordinator>(hv::HVMediaModel::loadModel());
    hv::HVError error;
    hv::StoreOptions options;
    options.readOnly = true;  // showing a file never changes it
    if (!coordinator->addPersistentStore(path, options, &error)) {
        std::fprintf(stderr, "halvena-tool db show: cannot open %s: %s\n", hv::HVText::escaped(path).c_str(),
                     hv::HVText::escaped(error.description).c_str());
        return 1;
    }
    hv::ManagedObjectContext context(coordinator);
    std::vector<hv::HVMediaModule> modules;
    for (auto& o : context.fetchObjectsForEntityName("HVMediaModule")) modules.push_back(hv::HVMediaModule::cast(o));
    // std::sort is not stable, so modules with equal sortIndex, or with none, come out in an
    // unspecified order.
    std::sort(modules.begin(), modules.end(),
              [](const auto& a, const auto& b) { return a.sortIndex().value_or(0) < b.sortIndex().value_or(0); });
    std::printf("{\"file\": %s, \"modules\": [", jsonString(path).c_str());
    for (size_t m = 0; m < modules.size(); ++m) {
        const auto& module = modules[m];
        // Every element after the first is preceded by a comma, so the array never ends with a
        // trailing comma.
        std::printf(
            "%s\n  {\"title\": %s, \"sectionName\": %s, \"sortIndex\": %s, \"useTwoLevelsOnly\": %s, \"media\": [",
            m ? "," : "", text(module.title()).c_str(), text(module.sectionName()).c_str(),
            integer(module.sortIndex()).c_str(),
            module.useTwoLevelsOnly() ? (*module.useTwoLevelsOnly() ? "true" : "false") : "null");
        auto medias = module.medias();
        std::sort(medias.begin(), medias.end(),
                  [](const auto& a, const auto& b) { return a.sortIndex().value_or(0) < b.sortIndex().value_or(0); });
        for (size_t i = 0; i < medias.size(); ++i) {
            const auto& media = medias[i];
            // playDuration is only printed when this cast yields a picture.
            const auto picture = hv::HVPicture::cast(media);
            std::printf(
                "%s\n    {\"entity\": %s, \"fileName\": %s, \"fileSize\": %s, \"title\": %s, \"subTitle\": %s, "
                "\"sectionName\": %s, \"mainCategory\": %s, \"subCategory\": %s, \"sortIndex\": %s, "
                "\"fileDuration\": %s, \"niceDuration\": %s",
                i ? "," : "", jsonString(media.entityName()).c_str(), text(media.fileName()).c_str(),
                integer(media.fileSize()).c_str(), text(media.title()).c_str(), text(media.subTitle()).c_str(),
                text(media.sectionName()).c_str(), text(media.mainCategory()).c_str(),
                text(media.subCategory()).c_str(), integer(media.sortIndex()).c_str(),
                number(media.fileDuration()).c_str(), text(media.niceDuration()).c_str());
            if (picture) std::printf(", \"playDuration\": %s", number(picture.playDuration()).c_str());
            std::printf(", \"markers\": [");
            const auto markers = media.sortedMarkers();
            for (size_t k = 0; k < markers.size(); ++k) {
                std::printf(
                    "%s\n      {\"index\": %s, \"title\": %s, \"startTime\": %s, \"endTime\": %s, "
                    "\"niceDuration\": %s}",
                    k ? "," : "", integer(markers[k].index()).c_str(), text(markers[k].title()).c_str(),
                    number(markers[k].startTime()).c_str(), number(markers[k].endTime()).c_str(),
                    text(markers[k].niceDuration()).c_str());
            }
            // The array closes on its own line only when it has elements, so an empty list prints
            // as "[]".
            std::printf("%s]}", markers.empty() ? "" : "\n    ");
        }
        std::printf("%s]}", medias.empty() ? "" : "\n  ");
    }
    std::printf("\n]}\n");
    return 0;
}
}  // namespace

int runDatabase(const Args& args) {
    // Exactly two arguments are accepted, and the first must be "show".
    if (args.size() != 2 || args[0] != "show") {
        std::fprintf(stderr, "usage: halvena-tool db show FILE\n");
        return 2;
    }
    return showDatabase(args[1]);
}

}  // namespace hvtool
