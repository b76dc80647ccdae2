/*
 * Turns package files into a root dictionary and back, and maps entries to paths on this machine.
 * Reading from a path or from bytes gives an empty dictionary, with the error set, when the input
 * is not a regular file, cannot be read whole, does not parse or has no dictionary root. Writing
 * first normalizes the package in place: each "files" entry loses its editor-only key and keeps
 * its flags only as boolean true, then every dictionary's keys are sorted at every depth. The
 * typed accessors here also back the database lookups and the path resolution, so a value of the
 * wrong type is absent in all of them.
 */
#include "packages/HVSharingPackageFile.h"

#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/HVFileIO.h"
#include "core/HVLog.h"
#include "core/HVUtil.h"
#include "packages/HVPackageConstants.h"
#include "packages/HVSafePath.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace hv {
namespace {
// Every dictionary's keys in sorted order, a key given twice keeping its order.
void sortKeys(Plist& value) {
    // Dictionaries are sorted and then searched below; arrays are only searched; every other value
    // is left as it is.
    if (auto* entries = value.dictEntries()) {
        // Compares keys alone, so the sort never reorders two entries that share a key.
        const auto before = [](const auto& a, const auto& b) { return a.first < b.first; };
        // An entry's handful of keys: insertion keeps equal keys in order and,
        // unlike stable_sort, asks for no buffer each time.
        if (entries->size() <= 16) {
            // Insertion sort; for keys c, a, b: at i=1 a moves before c giving a, c, b; at i=2 b
            // moves before c and stops behind a, giving a, b, c.
            for (std::size_t i = 1; i < entries->size(); ++i) {
                for (std::size_t k = i; k > 0 && before((*entries)[k], (*entries)[k - 1]); --k) {
                    std::swap((*entries)[k], (*entries)[k - 1]);
                }
            }
        } else {
            std::stable_sort(entries->begin(), entries->end(), before);
        }
        // Children are sorted after their parent, at every depth.
        for (auto& [key, child] : *entries) sortKeys(child);
    } else if (auto* items = value.arrayItems()) {
        for (auto& child : *items) sortKeys(child);
    }
}

}  // namespace

// A missing or unreachable path gives nullopt rather than an all-zero stamp.
std::optional<HVSharingPackageFile::Stamp> HVSharingPackageFile::stampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return stampOf(st);
}

// Device and inode tell a file renamed into place from the one it replaced even when size and
// times match; the change time also moves when the modification time is kept.
HVSharingPackageFile::Stamp HVSharingPackageFile::stampOf(const struct ::stat& st) {
    return Stamp{static_cast<std::uint64_t>(st.st_dev),
                 static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::int64_t>(st.st_size),
                 st.st_mtim.tv_sec,
                 st.st_mtim.tv_nsec,
                 st.st_ctim.tv_sec,
                 st.st_ctim.tv_nsec};
}

Plist HVSharingPackageFile::read(const std::string& path, HVError* error) {
    // Opening a FIFO for reading blocks until a writer comes: look before opening.
    struct stat st {};
    // When stat fails, the read below is still tried, so its error is the one reported.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // A directory reports EISDIR; a FIFO, socket or device reports EINVAL.
        if (error) *error = posixError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path);
        return Plist::dict();
    }
    HVError readError;
    // Files over kMaxFileBytes are refused here rather than parsed.
    auto bytes = readWholeFile(path, kMaxFileBytes, &readError);
    if (!bytes) {
        if (error) *error = readError;
        return Plist::dict();
    }
    return fromBytes(*bytes, error);
}

Plist HVSharingPackageFile::fromBytes(std::string_view bytes, HVError* error) {
    HVError parseError;
    auto value = Plist::fromBytes(bytes, &parseError);
    if (!value) {
        if (error) *error = parseError;
        return Plist::dict();
    }
    // A valid property list whose root is an array or a string is still refused.
    if (!value->isDict()) {
        if (error) *error = HVError{"HVPlistErrorDomain", EINVAL, "the package's root is not a dictionary"};
        return Plist::dict();
    }
    return std::move(*value);
}

bool HVSharingPackageFile::write(const std::string& path, const Plist& package, HVError* error) {
    // Normalizes a copy, so the caller's package keeps its keys and order.
    return write(path, Plist(package), error);
}

bool HVSharingPackageFile::write(const std::string& path, Plist&& package, HVError* error) {
    // The same normalization as normalizedPackage, so the file written matches what that returns.
    normalizePackageInPlace(package);
    return package.writeFile(path, error);
}

Plist HVSharingPackageFile::makePackage(const std::string& name, const std::string& smartCopy,
                                        bool shouldAddiOSDatabase, const std::string& targetRootSmartDir,
                                        Plist::ArrayItems files) {
    Plist package = Plist::dict();
    package.set(kPackageNameKey, name);
    package.set(kPackageSmartCopyKey, smartCopy);
    package.set(kPackageShouldAddiOSDatabaseKey, shouldAddiOSDatabase);
    // Matches the rule in normalizePackageInPlace: an empty value leaves the key out.
    if (!targetRootSmartDir.empty()) package.set(kPackageTargetRootSmartDirKey, targetRootSmartDir);
    package.set(kPackageFilesKey, Plist::array(std::move(files)));
    return package;
}

void HVSharingPackageFile::normalizeEntryInPlace(Plist& entry) {
    if (entry.isDict()) {
        // "relativePath" is the editor's own and is never written.
        entry.remove(kFileRelativePathKey);
        // For example "shouldiOSSync" as false, as the string "yes" or as 1 is dropped, while
        // boolean true is set again as true.
        for (const char* flag : {kFileiOSDatabaseKey, kFileShouldiOSSyncKey}) {
            const bool on = flagValue(entry, flag);
            entry.remove(flag);
            if (on) entry.set(flag, true);
        }
    }
    // Sorted here too, so normalizedEntry on its own gives sorted keys.
    sortKeys(entry);
}

void HVSharingPackageFile::normalizePackageInPlace(Plist& package) {
    // Removed when it is not a string or is an empty string.
    if (const Plist* target = package.get(kPackageTargetRootSmartDirKey);
        target && (!target->isString() || target->stringPtr()->empty())) {
        package.remove(kPackageTargetRootSmartDirKey);
    }
    if (Plist* files = package.get(kPackageFilesKey); files && files->arrayItems()) {
        for (Plist& entry : *files->arrayItems()) normalizeEntryInPlace(entry);
    }
    sortKeys(package);
}

Plist HVSharingPackageFile::normalizedEntry(const Plist& entry) {
    Plist result = entry;
    normalizeEntryInPlace(result);
    return result;
}

Plist HVSharingPackageFile::normalizedPackage(const Plist& package) {
    Plist result = package;
    normalizePackageInPlace(result);
    return result;
}

std::vector<const Plist*> HVSharingPackageFile::fileEntries(const Plist& package) {
    std::vector<const Plist*> entries;
    const Plist* files = package.get(kPackageFilesKey);
    if (!files || !files->arrayItems()) return entries;
    entries.reserve(files->size());
    for (const Plist& item : *files->arrayItems()) {
        // Non-dictionary elements are skipped; the pointers refer into package and are valid only
        // while it lives unchanged.
        if (item.isDict()) entries.push_back(&item);
    }
    return entries;
}

std::optional<std::string> HVSharingPackageFile::stringValue(const Plist& dict, const char* key) {
    const Plist* value = dict.get(key);
    if (!value || !value->isString()) return std::nullopt;
    return *value->stringPtr();
}

std::optional<std::int64_t> HVSharingPackageFile::integerValue(const Plist& dict, const char* key) {
    const Plist* value = dict.get(key);
    if (!value || !value->isInteger()) return std::nullopt;
    return value->integerValue();
}

std::optional<Plist::Date> HVSharingPackageFile::dateValue(const Plist& dict, const char* key) {
    const Plist* value = dict.get(key);
    if (!value) return std::nullopt;
    return value->dateValue();
}

bool HVSharingPackageFile::flagValue(const Plist& dict, const char* key) {
    const Plist* value = dict.get(key);
    return value && value->isBool() && value->boolValue();
}

std::optional<std::string> HVSharingPackageFile::lastDatabaseFileName(const Plist& package) {
    const Plist* last = nullptr;
    for (const Plist* entry : fileEntries(package)) {
        // Keeps scanning, so the last marked entry wins over earlier ones.
        if (flagValue(*entry, kFileiOSDatabaseKey)) last = entry;
    }
    if (!last) return std::nullopt;
    return stringValue(*last, kFileNameKey);
}

bool HVSharingPackageFile::databaseFileExists(const std::string& fileName) {
    // Database names start with the databases folder's own name, so they resolve
    // against that folder's parent.
    std::string databases = HVAppSettings::databasesDirectory();
    while (databases.size() > 1 && databases.back() == '/') databases.pop_back();
    const auto slash = databases.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : slash == 0 ? "/" : databases.substr(0, slash);
    HVError error;
    // A name HVSafePath refuses is logged and reported as missing.
    const auto path = HVSafePath::join(parent, fileName, &error);
    if (!path) {
        HVLog("doesSharingPackageContainiOSDatabase: {}", error.description);
        return false;
    }
    struct stat st {};
    // Any kind of file at the path counts as existing.
    return ::stat(path->c_str(), &st) == 0;
}

bool HVSharingPackageFile::isDatabaseEntry(const Plist& entry) {
    const auto name = stringValue(entry, kFileNameKey);
    // Decided by the suffix of "fileName" alone.
    return name && name->ends_with(kiOSDatabaseExtension);
}

std::optional<std::string> HVSharingPackageFile::localPathForEntry(const Plist& entry, HVError* error) {
    const auto name = stringValue(entry, kFileNameKey);
    if (!name) {
        if (error) *error = HVError{kSafePathErrorDomain, EINVAL, "The entry has no file name."};
        return std::nullopt;
    }
    if (name->ends_with(kiOSDatabaseExtension)) {
        // Checked whole first, so that the last component is a plain name too.
        if (!HVSafePath::join("/", *name, error)) return std::nullopt;
        const std::string last = HVUtil::lastPathComponent(*name);
        return HVSafePath::join(HVAppSettings::databasesDirectory(), last, error);
    }
    // Every other name resolves below the media root.
    return HVSafePath::join(HVAppSettings::mediaRootDirectory(), *name, error);
}

}  // namespace hv
