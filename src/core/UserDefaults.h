#pragma once
// Per-user settings: a registration domain (the bundled defaults) under a
// persistent user domain stored as an XML property list. Every change is
// visible to the next lookup at once and written to disk straight away.
#include "core/Plist.h"

#include <mutex>
#include <optional>
#include <string>

namespace hv {

class UserDefaults {
public:
    /// The process-wide defaults, on the file of preferencesPath().
    static UserDefaults& standard();
    /// $XDG_CONFIG_HOME/Halvena/preferences.plist (~/.config when unset).
    static std::string preferencesPath();

    explicit UserDefaults(std::string path);

    /// Replaces the registration domain (values used when the user set none).
    void registerDefaults(const Plist& dictionary);

    std::optional<Plist> objectForKey(const std::string& key) const;
    std::string stringForKey(const std::string& key) const;
    bool boolForKey(const std::string& key) const;
    double doubleForKey(const std::string& key) const;
    std::int64_t integerForKey(const std::string& key) const;

    void setObject(const std::string& key, Plist value);
    void setBool(const std::string& key, bool value) { setObject(key, Plist(value)); }
    void setString(const std::string& key, const std::string& value) { setObject(key, Plist(value)); }
    void removeObject(const std::string& key);

    /// Writes the user domain to disk; false (logged) when that fails.
    bool synchronize();
    /// Forgets the in-memory state and reads the file again (tests, other processes).
    void reload();
    /// Points the defaults at another file and forgets both domains (tests with a temporary home).
    void reset(std::string path);
    std::string path() const;

    /// Appended to the name of an unreadable preferences file, which is kept
    /// aside before the first write instead of being written over.
    static constexpr const char* kDamagedSuffix = ".damaged";

private:
    void load();
    bool writeLocked();
    bool setDamagedFileAside();

    mutable std::mutex mutex_;
    std::string path_;
    Plist registration_ = Plist::dict();
    Plist user_ = Plist::dict();
    bool damaged_ = false;  // the file exists but could not be read
};

}  // namespace hv
