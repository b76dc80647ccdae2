#pragma once
// Reading and writing sharing package files: an Apple XML property list whose
// root dictionary holds "name", "iOSSmartCopy", "shouldAddiOSDatabaseToPackage",
// "targetRootSmartDir" (only when set) and "files", an array of file entries.
//
// Package files come from peers and drives, so reading trusts nothing: a file
// that is missing, too large, not a property list or whose root is not a
// dictionary reads as an empty dictionary, and the typed accessors below treat a
// value of the wrong type as absent.
#include "core/HVError.h"
#include "core/Plist.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct stat;

namespace hv {

class HVSharingPackageFile {
public:
    /// One version of a file on disk. Packages are always written anew and
    /// renamed into place, so a package whose stamp is unchanged still holds what
    /// was read from it under that stamp.
    struct Stamp {
        std::uint64_t device = 0, inode = 0;
        std::int64_t size = 0;
        std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
        std::int64_t changedSeconds = 0, changedNanoseconds = 0;
        bool operator==(const Stamp&) const = default;
    };
    /// The stamp of the file at path; nullopt when it cannot be read.
    static std::optional<Stamp> stampOf(const std::string& path);
    static Stamp stampOf(const struct ::stat& status);

    /// Package files larger than this are refused when read (a package of
    /// 100,000 entries takes about 40 MB).
    static constexpr std::uint64_t kMaxFileBytes = 96ull * 1024 * 1024;

    /// The package's root dictionary; an empty dictionary (error set) when the
    /// file cannot be read as a package.
    static Plist read(const std::string& path, HVError* error = nullptr);
    /// The same for bytes already in memory (a download, a fuzzer's input).
    static Plist fromBytes(std::string_view bytes, HVError* error = nullptr);

    /// Writes the package atomically in the XML format, after normalizedPackage().
    static bool write(const std::string& path, const Plist& package, HVError* error = nullptr);
    /// The same, normalizing the package in place rather than a copy of it.
    static bool write(const std::string& path, Plist&& package, HVError* error = nullptr);

    /// A complete package root; an empty targetRootSmartDir leaves the key out.
    static Plist makePackage(const std::string& name, const std::string& smartCopy, bool shouldAddiOSDatabase,
                             const std::string& targetRootSmartDir, Plist::ArrayItems files);

    /// The package as it is written: every dictionary's keys in sorted order (as
    /// the platform's writer has them), each entry through normalizedEntry(), and
    /// "targetRootSmartDir" only when it is a non-empty string.
    static Plist normalizedPackage(const Plist& package);
    /// An entry as it is written: without the editor's "relativePath", and
    /// "iOSDatabase" / "shouldiOSSync" present only as boolean true.
    static Plist normalizedEntry(const Plist& entry);
    /// The same two, changing the value itself.
    static void normalizePackageInPlace(Plist& package);
    static void normalizeEntryInPlace(Plist& entry);

    /// The dictionaries of "files" in order; other elements are skipped, and a
    /// missing or non-array "files" gives none.
    static std::vector<const Plist*> fileEntries(const Plist& package);
    /// The pointers would outlive a temporary package.
    static std::vector<const Plist*> fileEntries(Plist&& package) = delete;

    /// Typed reads of a dictionary value; nullopt when absent or of another type.
    static std::optional<std::string> stringValue(const Plist& dict, const char* key);
    static std::optional<std::int64_t> integerValue(const Plist& dict, const char* key);
    static std::optional<Plist::Date> dateValue(const Plist& dict, const char* key);
    /// True only for a boolean true.
    static bool flagValue(const Plist& dict, const char* key);

    /// The "fileName" of the last entry marked "iOSDatabase", if any.
    static std::optional<std::string> lastDatabaseFileName(const Plist& package);
    /// Whether the database a package names by fileName exists here (names
    /// resolve against the parent of the databases folder; a refused name is
    /// logged and counts as missing).
    static bool databaseFileExists(const std::string& fileName);

    /// Whether an entry names an iOS database: its "fileName" ends with "halvena".
    static bool isDatabaseEntry(const Plist& entry);

    /// Where an entry's file lives on this machine: a database in the databases
    /// folder under the last component of its "fileName", media below the media
    /// root. nullopt (error set) when the entry has no "fileName" string or the
    /// name is refused by HVSafePath.
    static std::optional<std::string> localPathForEntry(const Plist& entry, HVError* error = nullptr);
};

}  // namespace hv
