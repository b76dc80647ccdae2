#pragma once
// Keys and fixed texts of sharing package files and the package lists.

namespace hv {

// Package file root.
inline constexpr const char* kPackageNameKey = "name";
inline constexpr const char* kPackageSmartCopyKey = "iOSSmartCopy";
inline constexpr const char* kPackageShouldAddiOSDatabaseKey = "shouldAddiOSDatabaseToPackage";
inline constexpr const char* kPackageTargetRootSmartDirKey = "targetRootSmartDir";
inline constexpr const char* kPackageFilesKey = "files";

// File entry.
inline constexpr const char* kFileNameKey = "fileName";
inline constexpr const char* kFileSizeKey = "fileSize";
inline constexpr const char* kFileModificationDateKey = "fileModificationDate";
inline constexpr const char* kFileHashKey = "hash";
inline constexpr const char* kFileTitleKey = "title";
inline constexpr const char* kFileReleaseDateKey = "releaseDate";
inline constexpr const char* kFileiOSDatabaseKey = "iOSDatabase";
inline constexpr const char* kFileShouldiOSSyncKey = "shouldiOSSync";
/// Only on the editor's working rows; never written to a package file.
inline constexpr const char* kFileRelativePathKey = "relativePath";

// Smart-copy labels.
inline constexpr const char* kSmartCopyManual = "Manual";
inline constexpr const char* kSmartCopyAll = "All";
inline constexpr const char* kSmartCopyLast3Months = "Last 3 Months";
inline constexpr const char* kSmartCopyLast9Months = "Last 9 Months";
inline constexpr const char* kSmartCopyLastYear = "Last Year";
inline constexpr const char* kSmartCopyLast2Years = "Last 2 Years";

// Detailed package list entry.
inline constexpr const char* kPackageListTitleKey = "title";
inline constexpr const char* kPackageListPathKey = "path";
inline constexpr const char* kPackageListLastModifiedKey = "lastModified";
inline constexpr const char* kPackageListStatusImageKey = "statusImage";
inline constexpr const char* kStatusImageWithDatabase = "RunningDot.tiff";
inline constexpr const char* kStatusImageWithoutDatabase = "RedDot.tiff";

}  // namespace hv
