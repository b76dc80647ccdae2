/*
 * Thin package helpers that hand the work to the entry builder and the sharing package file
 * reader, turning their optional results into a plain dictionary or a yes or no answer.
 */
#include "packages/HVDesktopUtil+Packages.h"
#include "packages/HVPackageEntryBuilder.h"
#include "packages/HVSharingPackageFile.h"

namespace hv {

Plist HVDesktopUtil::buildFileDictionary(const std::string& path, const Plist* cache) {
    // Without a cancel flag the builder always yields an entry.
    return HVPackageEntryBuilder::buildEntry(path, cache).value_or(Plist::dict());
}

bool HVDesktopUtil::doesSharingPackageContainiOSDatabase(const std::string& packagePath) {
    const auto fileName = HVSharingPackageFile::lastDatabaseFileName(HVSharingPackageFile::read(packagePath));
    // False when the package names no database file; otherwise true only if that named file
    // exists.
    return fileName && HVSharingPackageFile::databaseFileExists(*fileName);
}

}  // namespace hv
