// The package-file operations of HVDesktopUtil.
#include "HVAppSettings.h"
#include "HVDesktopUtil.h"
#include "HVLog.h"
#include "HVPackageConstants.h"
#include "HVPackageEntryBuilder.h"
#include "HVSafePath.h"
#include "HVSharingPackageFile.h"

#include <sys/stat.h>

namespace hv {

Plist HVDesktopUtil::buildFileDictionary(const std::string& path, const Plist* cache) {
    // Without a cancel flag the builder always yields an entry.
    return HVPackageEntryBuilder::buildEntry(path, cache).value_or(Plist::dict());
}

bool HVDesktopUtil::doesSharingPackageContainiOSDatabase(const std::string& packagePath) {
    const Plist package = HVSharingPackageFile::read(packagePath);
    const Plist* last = nullptr;
    for (const Plist* entry : HVSharingPackageFile::fileEntries(package)) {
        if (HVSharingPackageFile::flagValue(*entry, kFileiOSDatabaseKey)) last = entry;
    }
    if (!last) return false;
    const auto fileName = HVSharingPackageFile::stringValue(*last, kFileNameKey);
    if (!fileName) return false;
    // Database names start with the databases folder's own name, so they resolve
    // against that folder's parent.
    std::string databases = HVAppSettings::databasesDirectory();
    while (databases.size() > 1 && databases.back() == '/') databases.pop_back();
    const auto slash = databases.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : slash == 0 ? "/" : databases.substr(0, slash);
    HVError error;
    const auto path = HVSafePath::join(parent, *fileName, &error);
    if (!path) {
        HVLog("doesSharingPackageContainiOSDatabase: {}", error.description);
        return false;
    }
    struct stat st {};
    return ::stat(path->c_str(), &st) == 0;
}

}  // namespace hv
