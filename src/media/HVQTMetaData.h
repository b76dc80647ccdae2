#pragma once
// The iTunes-style metadata of one movie file as plain texts (title, album, year, ...),
// and whether the file could be opened as a movie at all.
#include "media/MovieFile.h"

#include <optional>
#include <string>

namespace hv {

class HVQTMetaData {
public:
    using Text = std::optional<std::string>;

    /// A reader for the movie at `fileName`; nothing is read until fetchQTMetaData.
    explicit HVQTMetaData(std::string fileName);

    /// Opens the file and fills the properties from its metadata items. A file that
    /// cannot be opened as a movie leaves every property unset and isValidFile false.
    void fetchQTMetaData();
    /// Stores `value` in the property that `key` names ("©nam" or its byte-reversed
    /// form "man©" is the title, and so on); unknown keys are ignored, and a later
    /// value replaces an earlier one.
    void mapToLocalData(const std::string& key, const std::string& value);
    /// "fileName: ...\n" and one indented "name: value" line per property.
    std::string description() const;

    /// Name of a metadata data-type code (0 "Binary", 1 "UTF-8", ... 24); none above 24.
    static std::optional<std::string> dataTypeName(std::uint32_t dataType);
    /// The text an item contributes: the value itself for the text types (none when it
    /// is not valid in its encoding), "(<type name>)" for every other known type,
    /// none for unknown types.
    static Text valueText(const MovieMetadataItem& item);

    const std::string& fileName() const { return fileName_; }
    const Text& title() const { return title_; }
    const Text& album() const { return album_; }
    const Text& year() const { return year_; }
    const Text& genre() const { return genre_; }
    const Text& artist() const { return artist_; }
    const Text& disk() const { return disk_; }
    const Text& copyright() const { return copyright_; }
    const Text& compilation() const { return compilation_; }
    const Text& tracknum() const { return tracknum_; }
    const Text& comment() const { return comment_; }
    const Text& TVShowName() const { return TVShowName_; }
    const Text& TVSeasonNum() const { return TVSeasonNum_; }
    const Text& TVEpisode() const { return TVEpisode_; }
    const Text& TVEposideNum() const { return TVEposideNum_; }
    const Text& stik() const { return stik_; }
    const Text& lyrics() const { return lyrics_; }
    bool isValidFile() const { return isValidFile_; }

private:
    std::string fileName_;
    Text title_, album_, year_, genre_, artist_, disk_, copyright_, compilation_, tracknum_, comment_, TVShowName_,
        TVSeasonNum_, TVEpisode_, TVEposideNum_, stik_, lyrics_;
    bool isValidFile_ = false;
};

}  // namespace hv
