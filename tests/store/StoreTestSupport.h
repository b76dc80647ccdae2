#pragma once
// Helpers shared by the object store tests: stores of the media model written
// through the real layer, and the sqlite3 command-line tool as an outside reader.
#include "TestSupport.h"
#include "store/HVChapterMarker.h"
#include "store/HVMedia.h"
#include "store/HVMediaModel.h"
#include "store/HVMediaModule.h"
#include "store/HVPicture.h"
#include "store/ManagedObjectContext.h"
#include "store/PersistentStoreCoordinator.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace hv {
inline void PrintTo(const StoreValue& value, std::ostream* out) { *out << value.description(); }
}  // namespace hv

namespace storetest {

inline std::shared_ptr<hv::PersistentStoreCoordinator> newCoordinator() {
    return std::make_shared<hv::PersistentStoreCoordinator>(hv::HVMediaModel::loadModel());
}

inline hv::StoreOptions migrating() {
    hv::StoreOptions options;
    options.migratePersistentStoresAutomatically = true;
    options.inferMappingModelAutomatically = true;
    return options;
}

struct MediaSpec {
    std::string fileName;
    std::string sectionName;
    int sortIndex = 0;
    std::vector<double> chapterStarts;  // seconds
    double duration = 0;
};

/// Writes a store holding one module with the given media (chapters end where the
/// next begins, the last at the duration), as the generator does.
inline void writeModuleStore(const std::string& path, const std::string& title, const std::vector<MediaSpec>& media) {
    auto coordinator = newCoordinator();
    hv::HVError error;
    auto store = coordinator->addPersistentStore(path, {}, &error);
    ASSERT_TRUE(store) << error.description;
    hv::ManagedObjectContext context(coordinator);
    auto module = hv::HVMediaModule::insertNewObject(context);
    module.setTitle(title);
    module.setSectionName("Library");
    module.setSortIndex(hv::HVMediaModule::sortIndexForTitle(title));
    ASSERT_TRUE(context.assignObject(module, store));
    for (const auto& spec : media) {
        auto item = hv::HVMedia::insertNewObject(context);
        ASSERT_TRUE(context.assignObject(item, store));
        item.setFileName(spec.fileName);
        item.setTitle(spec.fileName);
        item.setSectionName(spec.sectionName);
        item.setSortIndex(spec.sortIndex);
        item.setFileDuration(spec.duration);
        for (std::size_t k = 0; k < spec.chapterStarts.size(); ++k) {
            auto marker = hv::HVChapterMarker::insertNewObject(context);
            marker.setIndex(static_cast<std::int64_t>(k) + 1);
            marker.setTitle("Chapter " + std::to_string(k + 1));
            marker.setStartTime(spec.chapterStarts[k]);
            marker.setEndTime(k + 1 < spec.chapterStarts.size() ? spec.chapterStarts[k + 1] : spec.duration);
            marker.setHvMedia(item);
        }
        module.addMediasObject(item);
    }
    ASSERT_TRUE(context.save(&error)) << error.description;
}

/// Runs SQL on a file with the sqlite3 tool; the output with "|" between columns.
inline std::string sqlite(const std::string& path, const std::string& sql) {
    const auto result = hvtest::runCommand("sqlite3 -batch -noheader " + hvtest::shellQuoted(path) + " " +
                                           hvtest::shellQuoted(sql) + " 2>&1");
    EXPECT_EQ(result.status, 0) << sql << ": " << result.output;
    return result.output;
}

/// Overwrites `count` bytes at `offset` of a file.
inline void overwrite(const std::string& path, long offset, const std::string& bytes) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(offset);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace storetest
