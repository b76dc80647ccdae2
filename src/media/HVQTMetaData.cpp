/*
 * Reads a movie's metadata items into named text fields. fetchQTMetaData opens the file through
 * MovieFile, converts each item's value to text according to its data type with valueText, trims
 * the key with truncatedKey, and mapToLocalData stores the text in the field that key names.
 * description lays the fields out one per line, so it is meaningful only after fetchQTMetaData has
 * run.
 */
#include "media/HVQTMetaData.h"

#include "core/HVLog.h"
#include "media/MovieText.h"

#include <array>
#include <utility>

namespace hv {
namespace {

// Keys are compared as UTF-8 text; "\xC2\xA9" is the copyright sign.
#define HV_C "\xC2\xA9"

// Keys read from the file are cut to this many bytes.
constexpr std::size_t kMaxKeyBytes = 100;

std::string truncatedKey(const std::string& key) {
    if (key.size() <= kMaxKeyBytes) return key;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut falls on a character start.
    // For example, in a 101-byte key with a two-byte character at bytes 99–100, cut goes from 100
    // to 99 and 99 bytes are kept.
    std::size_t cut = kMaxKeyBytes;
    while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
    return key.substr(0, cut);
}

}  // namespace

HVQTMetaData::HVQTMetaData(std::string fileName) : fileName_(std::move(fileName)) {}

std::optional<std::string> HVQTMetaData::dataTypeName(std::uint32_t dataType) {
    // Codes 4–20 are named "undefined", so code 7 becomes the text "(undefined)". Codes 25 and
    // above get no name at all.
    static const std::array<const char*, 25> kNames = [] {
        std::array<const char*, 25> names{};
        names.fill("undefined");
        names[0] = "Binary";
        names[1] = "UTF-8";
        names[2] = "UTF-16BE";
        names[3] = "Mac-Encoded Text";
        names[21] = "Signed Integer (Big-Endian)";
        names[22] = "Unsigned Integer (Big-Endian)";
        names[23] = "32-bit Float (Big-Endian)";
        names[24] = "64-bit Float (Big-Endian)";
        return names;
    }();
    if (dataType >= kNames.size()) return std::nullopt;
    return std::string(kNames[dataType]);
}

HVQTMetaData::Text HVQTMetaData::valueText(const MovieMetadataItem& item) {
    switch (item.dataType) {
        // Only valid UTF-8 is taken; other item types are converted to UTF-8 or replaced by their
        // bracketed type name.
        case kMovieDataUTF8:
            if (!MovieText::isValidUTF8(item.value)) return std::nullopt;
            return item.value;
        case kMovieDataUTF16BE:
            return MovieText::fromUTF16BE(item.value);
        case kMovieDataMacEncodedText:
            return MovieText::fromMacRoman(item.value);
        default: {
            const auto name = dataTypeName(item.dataType);
            if (!name) return std::nullopt;  // no name to give: the item is skipped
            return "(" + *name + ")";
        }
    }
}

void HVQTMetaData::mapToLocalData(const std::string& key, const std::string& value) {
    // Each field has a second key with its characters in reverse order. Keys not in the table are
    // ignored.
    static const std::pair<const char*, Text HVQTMetaData::*> kTable[] = {
        {HV_C "nam", &HVQTMetaData::title_},   {"man" HV_C, &HVQTMetaData::title_},
        {HV_C "alb", &HVQTMetaData::album_},   {"bla" HV_C, &HVQTMetaData::album_},
        {HV_C "day", &HVQTMetaData::year_},    {"yad" HV_C, &HVQTMetaData::year_},
        {HV_C "gen", &HVQTMetaData::genre_},   {"neg" HV_C, &HVQTMetaData::genre_},
        {"disk", &HVQTMetaData::disk_},        {"cprt", &HVQTMetaData::copyright_},
        {"cpil", &HVQTMetaData::compilation_}, {"trkn", &HVQTMetaData::tracknum_},
        {HV_C "cmt", &HVQTMetaData::comment_}, {"tmc" HV_C, &HVQTMetaData::comment_},
        {"tvsh", &HVQTMetaData::TVShowName_},  {"hsvt", &HVQTMetaData::TVShowName_},
        {"tves", &HVQTMetaData::TVEpisode_},   {"stik", &HVQTMetaData::stik_},
        {HV_C "lyr", &HVQTMetaData::lyrics_},
    };
    for (const auto& [name, member] : kTable) {
        if (key == name) {
            // Every matching item overwrites the field, so when a key repeats in the file, the
            // last item wins.
            this->*member = value;
            return;
        }
    }
}

void HVQTMetaData::fetchQTMetaData() {
    HVLog("fetchQTMetaData: starting init sequence for: {}", fileName_);
    // When the file cannot be opened, this returns before touching isValidFile_ or any field,
    // leaving their earlier values.
    if (!MovieFile::canOpenFile(fileName_)) return;
    HVLog("fetchQTMetaData: checkpoint 1");
    HVError error;
    const auto movie = MovieFile::openFile(fileName_, &error);
    HVLog("fetchQTMetaData: checkpoint 2");
    if (!movie) {
        HVLog("fetchQTMetaData: file: {} movieError: {}", fileName_, error.localizedDescription());
        isValidFile_ = false;
        return;
    }
    for (const auto& item : movie->metadataItems()) {
        // An item with undecodable text or an unnamed data type is skipped, and the rest of the
        // items are still read.
        if (const auto text = valueText(item)) mapToLocalData(truncatedKey(item.key), *text);
    }
    isValidFile_ = true;
}

std::string HVQTMetaData::description() const {
    const std::string indent(23, ' ');
    // Fields never filled show as "(null)".
    const auto show = [](const Text& t) { return t ? *t : std::string("(null)"); };
    std::string out = "fileName: " + fileName_ + "\n";
    const std::pair<const char*, const Text*> lines[] = {
        {"title", &title_},
        {"album", &album_},
        {"year", &year_},
        {"genre", &genre_},
        {"artist", &artist_},
        {"disk", &disk_},
        {"copyright", &copyright_},
        {"compilation", &compilation_},
        {"tracknum", &tracknum_},
        {"comment", &comment_},
        {"TVShowName", &TVShowName_},
        {"TVSeasonNum", &TVSeasonNum_},
        {"TVEpisode", &TVEpisode_},
        {"TVEposideNum", &TVEposideNum_},
        {"stik", &stik_},
        {"lyrics", &lyrics_},
    };
    for (const auto& [name, value] : lines) {
        // Only the stik line gets a space before its newline.
        out += indent + name + ": " + show(*value) + (value == &stik_ ? " \n" : "\n");
    }
    return out;
}

}  // namespace hv
