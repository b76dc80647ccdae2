#pragma once
// Package entries a peer or a drive may send that must never be written, whatever
// the transport. The media folder of these cases is the data root itself, the
// worst place the settings allow: hidden names and our own folders lie below it.
#include <string>
#include <vector>

namespace hvtest {

struct HostileName {
    std::string name;
    bool database = false;  // sent as a database entry
};

inline const std::vector<HostileName>& hostileNames() {
    static const std::vector<HostileName> names = {
        {".bashrc"},
        {".ssh/authorized_keys"},
        {".config/autostart/evil.desktop"},
        {"Media/.hidden/talk.m4v"},
        {"Databases/.DatabasesToLoad.plist"},
        {"Packages/PackageSharing.index"},
        {"Packages/Other.sharingpackage"},
        {"Databases/notes.txt"},
        {"../escape.m4v"},
        {"Databases/.hidden.halvena", true},
    };
    return names;
}

}  // namespace hvtest
