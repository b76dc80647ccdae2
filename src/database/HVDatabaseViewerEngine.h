#pragma once
// The database viewer's logic that needs no widgets: the fetches behind its section
// and title lists, the time texts under the movie, the speed choices and the texts
// the marker list is copied to the clipboard as.
#include "store/HVChapterMarker.h"
#include "store/HVMedia.h"
#include "store/ManagedObjectContext.h"
#include "store/Predicate.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hv {

class HVDatabaseViewerEngine {
public:
    /// The playback rates the speed box offers, in order.
    static const std::vector<double>& speedChoices();

    /// Elapsed or remaining time, truncated to whole seconds: "MM:SS" below an hour,
    /// "HH:MM:SS" from an hour on. Negative or non-finite times show as "00:00".
    static std::string stringFromTimeInterval(double seconds);

    /// The distinct section names of the titles matching `foundation`, sorted by
    /// sortIndex then sectionName ascending. Logs the record count.
    static std::vector<std::string> groupData(ManagedObjectContext& context, const Predicate& foundation);

    /// The titles of one section that also match `foundation`, sorted by sortIndex
    /// then sectionName. Logs the record count.
    static std::vector<HVMedia> titlesForSection(ManagedObjectContext& context, const std::string& sectionName,
                                                 const Predicate& foundation);

    /// The marker list as text, one line per marker: "index title" or, with time
    /// codes, "index title (1 m 15 s)". `doubleLineEnds` is asked at each line and
    /// makes that line end in a blank line.
    static std::string markersText(const std::vector<HVChapterMarker>& markers, bool withTimeCodes,
                                   const std::function<bool()>& doubleLineEnds = {});

    /// Which screen full screen uses: the second (1) when asked for and there is more
    /// than one, else the main screen (0).
    static int fullScreenIndex(bool useSecondMonitor, int screenCount);

    /// Where a chapter-following scroll should aim: the playing row plus half the
    /// visible rows (keeps it near the middle); none when that is past the list.
    static std::optional<int> scrollRowForChapter(int chapterIndex, int visibleRows, int markerCount);
};

}  // namespace hv
