/*
 * Widget-free helpers for the database viewer, all static and sharing no state. Two fetches on a
 * ManagedObjectContext list a predicate's sections and then one section's titles. The rest format
 * the clock text and the marker clipboard text, and choose the full-screen screen and the chapter
 * scroll row. A failed fetch is logged and gives an empty list.
 */
#include "database/HVDatabaseViewerEngine.h"

#include "core/HVLog.h"
#include "media/KDQTHelper.h"
#include "media/MovieTime.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace hv {

const std::vector<double>& HVDatabaseViewerEngine::speedChoices() {
    // Built once on the first call and shared by every caller after that.
    static const std::vector<double> choices{0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0, 4.0};
    return choices;
}

std::string HVDatabaseViewerEngine::stringFromTimeInterval(double seconds) {
    // A movie not yet loaded reports a duration of 0, so the remaining time can go
    // below zero for a moment; never show "-1:-1".
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    // Truncates toward zero, so 59.9 seconds shows as "00:59".
    const auto t = static_cast<std::int64_t>(seconds);
    // 75 gives "01:15" and 3725 gives "01:02:05". Hours do not wrap, so 90000 gives "25:00:00".
    if (t < 3600) return fmt::format("{:02}:{:02}", (t / 60) % 60, t % 60);
    return fmt::format("{:02}:{:02}:{:02}", t / 3600, (t / 60) % 60, t % 60);
}

std::vector<std::string> HVDatabaseViewerEngine::groupData(ManagedObjectContext& context, const Predicate& foundation) {
    FetchRequest request;
    request.entityName = HVMedia::kEntityName;
    request.predicate = foundation;
    request.sortDescriptors = {{"sortIndex", true}, {"sectionName", true}};
    request.propertiesToFetch = {"sectionName"};
    // Only sectionName is fetched, with duplicates removed, so each section name comes back once.
    request.returnsDistinctResults = true;
    HVError error;
    std::vector<std::string> groups;
    if (auto rows = context.executeDictionaryFetchRequest(request, &error)) {
        for (const auto& row : *rows) {
            auto it = row.find("sectionName");
            // A row without the key, or with a value that is not a string, adds an empty name
            // instead of being skipped.
            groups.push_back(it == row.end() ? std::string() : it->second.stringValue().value_or(""));
        }
    } else {
        HVLog("HViOSDatabaseViewController: loadData: fetch error: {}", error.description);
    }
    HVLog("HViOSDatabaseViewController: loadData:loaded {} group records", groups.size());
    return groups;
}

std::vector<HVMedia> HVDatabaseViewerEngine::titlesForSection(ManagedObjectContext& context,
                                                              const std::string& sectionName,
                                                              const Predicate& foundation) {
    FetchRequest request;
    request.entityName = HVMedia::kEntityName;
    // Both must hold: sectionName must equal the section exactly, and foundation must also match.
    request.predicate =
        Predicate::andPredicate(Predicate::comparison("sectionName", StoreValue(sectionName)), foundation);
    request.sortDescriptors = {{"sortIndex", true}, {"sectionName", true}};
    HVError error;
    std::vector<HVMedia> titles;
    if (auto objects = context.executeFetchRequest(request, &error)) {
        for (const auto& object : *objects) titles.push_back(HVMedia::cast(object));
    } else {
        HVLog("HViOSDatabaseViewController: updateTitles: fetch error: {}", error.description);
    }
    HVLog("HViOSDatabaseViewController: updateTitles: loaded {} records", titles.size());
    return titles;
}

std::string HVDatabaseViewerEngine::markersText(const std::vector<HVChapterMarker>& markers, bool withTimeCodes,
                                                const std::function<bool()>& doubleLineEnds) {
    std::string text;
    for (const auto& marker : markers) {
        // Asked again for each marker; an empty function always gives a single newline.
        const std::string lineEnd = doubleLineEnds && doubleLineEnds() ? "\n\n" : "\n";
        // A marker with no index leaves the number empty, so its line starts with a space.
        const std::string index = marker.index() ? std::to_string(*marker.index()) : std::string();
        const std::string title = marker.title().value_or("");
        if (withTimeCodes) {
            const std::string start =
                KDQTHelper::niceiOSStringFromTime(MovieTime::fromSeconds(marker.startTime().value_or(0)));
            text += fmt::format("{} {} ({}){}", index, title, start, lineEnd);
        } else {
            text += fmt::format("{} {}{}", index, title, lineEnd);
        }
    }
    return text;
}

int HVDatabaseViewerEngine::fullScreenIndex(bool useSecondMonitor, int screenCount) {
    // With only one screen, asking for the second still gives 0.
    return useSecondMonitor && screenCount > 1 ? 1 : 0;
}

std::optional<int> HVDatabaseViewerEngine::scrollRowForChapter(int chapterIndex, int visibleRows, int markerCount) {
    // Integer halving: chapter 4 with 7 visible rows aims at row 4 + 3 = 7.
    const int row = chapterIndex + visibleRows / 2;
    // Row 7 in a list of 7 markers is past the end, so the result is none.
    if (row < 0 || row >= markerCount) return std::nullopt;
    return row;
}

}  // namespace hv
