#pragma once
// Where sharing packages live and which ones this machine has. One manager per
// process; its lists are snapshots taken by refreshLocalSharingPackages().
#include "core/HVError.h"
#include "core/Plist.h"
#include "packages/HVSharingPackageFile.h"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace hv {

class HVSharingPackageManager {
public:
    /// The process's manager, created (and its lists filled) on first use.
    static HVSharingPackageManager& sharedManager();
    /// The process's manager when it has been made, otherwise nullptr (making it
    /// would read every package).
    static HVSharingPackageManager* existingSharedManager();

    /// root/"Packages"/name, with ".sharingpackage" appended unless name already
    /// ends with "sharingpackage".
    static std::string fileNameForSyncPackage(const std::string& name);
    /// rootFolder/"Packages"/name.sharingpackage (always appends; for a drive).
    static std::string fileNameForSyncPackage(const std::string& name, const std::string& rootFolder);
    /// The same as fileNameForSyncPackage(name) for a name from untrusted input
    /// (a peer's index, a drive): nullopt (error set) unless the name is a single
    /// plain path component that HVSafePath accepts.
    static std::optional<std::string> safeFileNameForSyncPackage(const std::string& name, HVError* error = nullptr);
    /// baseURL + "/Packages/" + name + ".sharingpackage", the name percent-escaped
    /// as a URL path component.
    static std::string URLForSyncPackage(const std::string& name, const std::string& baseURL);

    void refreshLocalSharingPackages();
    /// Package names (file names without the extension) in the packages folder;
    /// names beginning with "." are temporary downloads and never listed.
    void generateListOfSyncPackages();
    /// The same walk, one entry per package: "title", "path", "lastModified",
    /// "statusImage". A file whose attributes cannot be read is logged and skipped.
    /// Only packages changed since the last walk are read again.
    void generateListOfAdvancedSyncPackages();

    /// Copies of the last snapshots.
    std::vector<std::string> listOfSyncPackages() const;
    std::vector<Plist> listOfAdvancedSyncPackages() const;

    HVSharingPackageManager(const HVSharingPackageManager&) = delete;
    HVSharingPackageManager& operator=(const HVSharingPackageManager&) = delete;

private:
    HVSharingPackageManager() = default;

    mutable std::mutex mutex_;
    std::vector<std::string> listOfSyncPackages_;
    std::vector<Plist> listOfAdvancedSyncPackages_;

    // What the last walk read from each package, by path: a package whose stamp
    // is unchanged is not parsed again (its database file is still looked for).
    struct ReadPackage {
        HVSharingPackageFile::Stamp stamp;
        std::optional<std::string> databaseFileName;
    };
    std::mutex walkMutex_;  // one walk at a time; guards readPackages_
    std::unordered_map<std::string, ReadPackage> readPackages_;
};

}  // namespace hv
