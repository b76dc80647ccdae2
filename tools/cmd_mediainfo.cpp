// halvena-tool mediainfo: what our movie reader sees in a file, as JSON, so a user can
// tell why a title is filed as it is and the reader can be checked from outside.
#include "ToolCommands.h"
#include "core/HVDesktopUtil.h"
#include "database/HVMediaCategories.h"
#include "media/HVPictureFile.h"
#include "media/HVQTMetaData.h"
#include "media/KDQTHelper.h"
#include "media/MovieFile.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace hvtool {
namespace {

// Absent text becomes JSON null.
std::string jsonOrNull(const std::optional<std::string>& text) { return text ? jsonString(*text) : "null"; }

// Prints the raw value, scale and flags alongside the seconds the time computes from them.
std::string timeJson(const hv::MovieTime& time) {
    return fmt::format(R"({{"value": {}, "scale": {}, "flags": {}, "seconds": {}}})", time.timeValue, time.timeScale,
                       time.flags, time.seconds());
}

// Two lowercase hex digits per byte, so bytes 0x0a and 0xff give "0aff".
std::string hexBytes(const std::string& bytes) {
    std::string out;
    for (const unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// A storage value outside the three named cases gives an empty name.
const char* storageName(hv::MovieMetadataItem::Storage storage) {
    switch (storage) {
        case hv::MovieMetadataItem::Storage::UserData:
            return "userdata";
        case hv::MovieMetadataItem::Storage::ITunes:
            return "itunes";
        case hv::MovieMetadataItem::Storage::QuickTimeKeys:
            return "keys";
    }
    return "";
}

// Builds one indented JSON object per file; runMediaInfo joins these objects into an array.
std::string fileJson(const std::string& path, const std::optional<std::string>& root) {
    std::string out = "  {\n    \"file\": " + jsonString(path) + ",\n";
    const bool canOpen = hv::MovieFile::canOpenFile(path);
    out += fmt::format("    \"canOpen\": {}", canOpen ? "true" : "false");
    hv::HVError error;
    // The file is only opened when canOpenFile agrees. If opening still fails, the error's
    // localized description is added instead of the movie fields.
    const auto movie = canOpen ? hv::MovieFile::openFile(path, &error) : nullptr;
    if (canOpen && !movie) out += ",\n    \"error\": " + jsonString(error.localizedDescription());
    if (movie) {
        const hv::MovieTime d = movie->duration();
        out += fmt::format(
            ",\n    \"duration\": {{\"value\": {}, \"scale\": {}, \"flags\": {}, \"seconds\": {}, \"text\": {}, "
            "\"smpte\": {}}}",
            d.timeValue, d.timeScale, d.flags, d.seconds(), jsonString(hv::KDQTHelper::niceiOSStringFromTime(d)),
            jsonString(hv::KDQTHelper::SMPTEStringFromTime(d)));
        out += ",\n    \"chapters\": [";
        const auto& chapters = movie->chapters();
        for (size_t i = 0; i < chapters.size(); ++i) {
            out += fmt::format("{}\n      {{\"name\": {}, \"start\": {}}}", i ? "," : "", jsonString(chapters[i].name),
                               timeJson(chapters[i].startTime));
        }
        // An empty chapter list closes as "[]", and a non-empty one closes on its own line.
        out += chapters.empty() ? "]" : "\n    ]";
        out += ",\n    \"metadata\": [";
        const auto& items = movie->metadataItems();
        for (size_t i = 0; i < items.size(); ++i) {
            const auto& item = items[i];
            // A "bytes" field in hex is added only for a non-empty value whose data type falls
            // outside the text range kMovieDataUTF8 through kMovieDataMacEncodedText.
            out += fmt::format(
                "{}\n      {{\"key\": {}, \"type\": {}, \"typeName\": {}, \"storage\": \"{}\", \"size\": {}, "
                "\"value\": {}{}}}",
                i ? "," : "", jsonString(item.key), item.dataType,
                jsonOrNull(hv::HVQTMetaData::dataTypeName(item.dataType)), storageName(item.storage), item.valueSize,
                jsonOrNull(hv::HVQTMetaData::valueText(item)),
                item.value.empty() ||
                        (item.dataType >= hv::kMovieDataUTF8 && item.dataType <= hv::kMovieDataMacEncodedText)
                    ? ""
                    : ", \"bytes\": \"" + hexBytes(item.value) + "\"");
        }
        out += items.empty() ? "]" : "\n    ]";
    }
    // These properties are read by HVQTMetaData whether or not MovieFile could open the file.
    hv::HVQTMetaData meta(path);
    meta.fetchQTMetaData();
    // Pairs each JSON name with a pointer into meta. The fields are printed in this order, and the
    // names are printed as they stand.
    const std::pair<const char*, const hv::HVQTMetaData::Text*> properties[] = {
        {"title", &meta.title()},
        {"album", &meta.album()},
        {"year", &meta.year()},
        {"genre", &meta.genre()},
        {"artist", &meta.artist()},
        {"disk", &meta.disk()},
        {"copyright", &meta.copyright()},
        {"compilation", &meta.compilation()},
        {"tracknum", &meta.tracknum()},
        {"comment", &meta.comment()},
        {"TVShowName", &meta.TVShowName()},
        {"TVSeasonNum", &meta.TVSeasonNum()},
        {"TVEpisode", &meta.TVEpisode()},
        {"TVEposideNum", &meta.TVEposideNum()},
        {"stik", &meta.stik()},
        {"lyrics", &meta.lyrics()},
    };
    out += fmt::format(",\n    \"properties\": {{\n      \"isValidFile\": {}", meta.isValidFile() ? "true" : "false");
    for (const auto& [name, value] : properties) out += fmt::format(",\n      \"{}\": {}", name, jsonOrNull(*value));
    out += "\n    }";
    if (root) {
        // How the generator would file the title in the database of package `root`.
        const std::string relative = hv::HVDesktopUtil::trimAbsolutePath(path);
        const bool picture = hv::HVPictureFile::hasPictureExtension(path);
        // A static, so it is built once and shared by every file in the run.
        static const hv::KDScriptureUtility scripture;
        // Pictures are filed by their relative path alone. Movies also use the root, the metadata
        // title and year, and the scripture utility.
        const auto filed =
            picture ? hv::HVMediaCategories::forPicture(relative)
                    : hv::HVMediaCategories::forMovie(*root, path, relative, meta.title(), meta.year(), scripture);
        out += fmt::format(
            ",\n    \"filed\": {{\"root\": {}, \"fileName\": {}, \"title\": {}, \"sectionName\": {}, "
            "\"mainCategory\": {}, \"subCategory\": {}}}",
            jsonString(*root), jsonString(relative), jsonString(filed.title), jsonOrNull(filed.sectionName),
            jsonOrNull(filed.mainCategory), jsonOrNull(filed.subCategory));
    }
    out += "\n  }";
    return out;
}

}  // namespace

int runMediaInfo(const Args& args) {
    const auto usage = [] {
        std::fprintf(stderr, "usage: halvena-tool mediainfo [--root PACKAGE] FILE...\n");
        return 2;
    };
    std::optional<std::string> root;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i) {
        // A trailing --root with nothing after it falls through to the dash check below and prints
        // the usage.
        if (args[i] == "--root" && i + 1 < args.size()) {
            root = args[++i];
        } else if (args[i].starts_with("-")) {
            return usage();  // an option misspelt, not a file
        } else {
            files.push_back(args[i]);
        }
    }
    if (files.empty()) return usage();
    std::string out = "[\n";
    for (size_t i = 0; i < files.size(); ++i) out += (i ? ",\n" : "") + fileJson(files[i], root);
    out += "\n]\n";
    // The whole array is built first and then written once, so nothing is printed until every file
    // has been read.
    std::fputs(out.c_str(), stdout);
    return 0;
}

}  // namespace hvtool
