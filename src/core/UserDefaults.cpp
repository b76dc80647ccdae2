/*
 * Keeps two Plist dictionaries under one mutex: the registered defaults and the user domain read
 * from path_. Lookups check the user domain first and fall back to the registration domain. Every
 * set or remove writes the whole user dictionary back while the lock is held. A file that exists
 * but cannot be read sets damaged_, and the next write first renames that file to a free
 * ".damaged" name. If no such name can be used, the write is refused.
 */
#include "core/UserDefaults.h"

#include "core/HVAppSettings.h"
#include "core/HVLog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace hv {

std::string UserDefaults::preferencesPath() {
    std::string base;
    // Only an absolute XDG_CONFIG_HOME is used. An unset, empty or relative value falls back to
    // ~/.config.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else {
        base = HVAppSettings::homeDirectory() + "/.config";
    }
    return base + "/Halvena/preferences.plist";
}

UserDefaults& UserDefaults::standard() {
    // The instance is built once, on the first call; that first call also reads the file.
    static UserDefaults defaults(preferencesPath());
    return defaults;
}

// The constructor loads without the mutex; every other caller of load() holds it.
UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) { load(); }

void UserDefaults::load() {
    damaged_ = false;
    std::error_code ec;
    // A missing file, or one whose existence cannot be checked, yields an empty domain that is not
    // marked damaged.
    if (!std::filesystem::exists(path_, ec)) {
        user_ = Plist::dict();
        return;
    }
    HVError error;
    auto read = Plist::readFile(path_, &error);
    if (read && read->isDict()) {
        user_ = std::move(*read);
    } else {
        // A file that parsed but whose root is not a dictionary still counts as damaged.
        if (read) error.description = "the root is not a dictionary";
        HVLog("UserDefaults: load: ignoring unreadable preferences at {}: {}", path_, error.description);
        user_ = Plist::dict();
        damaged_ = true;
    }
}

bool UserDefaults::setDamagedFileAside() {
    namespace fs = std::filesystem;
    // A free name beside it; an older damaged file is never replaced.
    std::error_code ec;
    // Names tried, in order: path.damaged, then path.damaged-2, up to path.damaged-100.
    // symlink_status makes a dangling link count as a taken name.
    for (int n = 1; n <= 100; ++n) {
        const std::string aside = path_ + kDamagedSuffix + (n == 1 ? std::string() : "-" + std::to_string(n));
        if (fs::exists(fs::symlink_status(aside, ec))) continue;
        // ENOENT counts as success because the damaged file is already gone. Any other rename
        // failure stops the search.
        if (::rename(path_.c_str(), aside.c_str()) != 0 && errno != ENOENT) break;
        HVLog("UserDefaults: the unreadable preferences were kept as {}", aside);
        damaged_ = false;
        return true;
    }
    HVLog("UserDefaults: synchronize: could not set the unreadable preferences at {} aside; not writing over them",
          path_);
    return false;
}

void UserDefaults::reload() {
    std::lock_guard lock(mutex_);
    load();
}

void UserDefaults::reset(std::string path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
    registration_ = Plist::dict();
    load();
}

std::string UserDefaults::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

void UserDefaults::registerDefaults(const Plist& dictionary) {
    std::lock_guard lock(mutex_);
    if (!dictionary.isDict()) return;
    // Each key is added or overwritten. Keys registered earlier and absent from this dictionary
    // stay.
    for (const auto& [key, value] : *dictionary.dictEntries()) registration_.set(key, value);
}

std::optional<Plist> UserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    // A copy is returned, so the caller holds nothing once the lock is released.
    if (const Plist* v = user_.get(key)) return *v;
    if (const Plist* v = registration_.get(key)) return *v;
    return std::nullopt;
}

// A missing key yields "", false, 0.0 or 0 in the typed getters.
std::string UserDefaults::stringForKey(const std::string& key) const {
    auto v = objectForKey(key);
    return v ? v->stringValue() : std::string();
}

bool UserDefaults::boolForKey(const std::string& key) const {
    auto v = objectForKey(key);
    return v && v->boolValue();
}

double UserDefaults::doubleForKey(const std::string& key) const {
    auto v = objectForKey(key);
    return v ? v->realValue() : 0.0;
}

std::int64_t UserDefaults::integerForKey(const std::string& key) const {
    auto v = objectForKey(key);
    return v ? v->integerValue() : 0;
}

void UserDefaults::setObject(const std::string& key, Plist value) {
    std::lock_guard lock(mutex_);
    user_.set(key, std::move(value));
    writeLocked();
}

void UserDefaults::removeObject(const std::string& key) {
    std::lock_guard lock(mutex_);
    // Nothing is written when the key was not there.
    if (user_.remove(key)) writeLocked();
}

bool UserDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    return writeLocked();
}

bool UserDefaults::writeLocked() {
    std::error_code ec;
    // A failure to create the directory is ignored here; the write that follows reports it.
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    // A damaged file is set aside before anything is written, so it is never overwritten.
    if (damaged_ && !setDamagedFileAside()) return false;
    HVError error;
    if (!user_.writeFile(path_, &error)) {
        HVLog("UserDefaults: synchronize: could not write {}: {}", path_, error.description);
        return false;
    }
    return true;
}

}  // namespace hv
