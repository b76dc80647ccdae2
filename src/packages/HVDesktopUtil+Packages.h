#pragma once
// The package-file operations of HVDesktopUtil.
#include "core/Plist.h"

#include <string>

namespace hv::HVDesktopUtil {

/// A sharing package file entry for the file at an absolute path; cache is a
/// previous entry or editor row (nullptr for none) whose digest is reused
/// while the file's modification date is unchanged. Never fails.
Plist buildFileDictionary(const std::string& path, const Plist* cache);
/// Whether the package lists an iOS database that exists on this machine.
bool doesSharingPackageContainiOSDatabase(const std::string& packagePath);

}  // namespace hv::HVDesktopUtil
