/*
 * Names the settings keys, file names, bundled resource names and notification names that the rest
 * of the program looks up by string. Settings are stored under these key strings, so changing one
 * leaves values saved under the old string unread.
 */
#pragma once
// Keys, fixed file names and notification names shared by the whole system.

namespace hv {

// Path settings.
inline constexpr const char* kRootDirKey = "rootDir";
// This key, the next two and kRootDirKey name folder settings that are tilde-expanded and stripped
// of trailing slashes when read.
inline constexpr const char* kDatabaseDirKey = "databaseDir";
inline constexpr const char* kPackagesDirKey = "packagesDir";
inline constexpr const char* kMediaRootDirKey = "mediaRootDir";

// Other settings.
inline constexpr const char* kShouldStartSharingKey = "shouldStartSharing";
inline constexpr const char* kShowAdvancedSharingOptionsKey = "showAdvancedSharingOptions";
inline constexpr const char* kRemoteServersKey = "remoteServers";
inline constexpr const char* kEnableUsersWhenSharingKey = "enableUsersWhenSharing";
// Holds a file URL or a plain path; the drive picker opens there only while it is still an
// existing folder.
inline constexpr const char* kLastUsedTargetURLKey = "lastUsedTargetURL";
// Once this is set, the version 1.1 upgrade question is never asked again.
inline constexpr const char* kHasRunBefore11Key = "hasRunBefore1.1";
inline constexpr const char* kAddiOSDatabaseToPackageKey = "addiOSDatabaseToPackage";
inline constexpr const char* kPreferredSpeedKey = "preferredSpeed";
/// The most clients the sharing server serves at once; more are closed at once.
inline constexpr const char* kMaxSharingConnectionsKey = "maxSharingConnections";

// Fixed names.
inline constexpr const char* kSyncPackageExtension = "sharingpackage";
// This extension and kSyncPackageExtension are among those whose interrupted-save leftovers are
// deleted at start-up.
inline constexpr const char* kiOSDatabaseExtension = "halvena";
inline constexpr const char* kSharingIndexFileName = "PackageSharing.index";
inline constexpr const char* kDatabasesToLoadFileName = ".DatabasesToLoad.plist";
// The leading dot keeps the self-test copy hidden among the packages.
inline constexpr const char* kSelfTestFileName = ".selftest.html";
// Appended to the application support base, giving for example ~/.local/share/Halvena.
inline constexpr const char* kHalvenaFolderName = "Halvena";
// trimAbsolutePath keeps this many trailing characters of the databases folder.
inline constexpr const char* kDatabasesFolderName = "Databases";
inline constexpr const char* kPackagesFolderName = "Packages";
inline constexpr const char* kBundleIdentifier = "org.halvena.Halvena";
inline constexpr const char* kUserDefaultsResource = "UserDefaults";
inline constexpr const char* kSelfTestResource = "SelfTest";

// Notifications.
inline constexpr const char* kNewSharingPackageNotification = "NewSharingPackageNotification";
inline constexpr const char* kNewDatabaseNotification = "NewDatabaseNotification";
/// The list of databases to load was written (object: none); pages that show it reload.
inline constexpr const char* kDatabasesToLoadChangedNotification = "DatabasesToLoadChangedNotification";
inline constexpr const char* kRemoteServersChangedNotification = "RemoteServersChanged";
inline constexpr const char* kSharingNotification = "SharingtNotification";
inline constexpr const char* kFileDownloadAttemptNotification = "FileDownloadAttemptNotification";
inline constexpr const char* kUserLoginAttemptNotification = "UserLoginAttemptNotification";
inline constexpr const char* kUsersChangedNotification = "UsersChangedNotification";
inline constexpr const char* kHTTPConnectionDidDieNotification = "HTTPConnectionDidDie";

}  // namespace hv
