#pragma once
// Our reader of ISO base media / QuickTime movie files (.m4v, .mp4, .mov). It reads
// only the box headers and the few small boxes it needs (movie header, sample tables
// of the chapter track, user data, metadata), with bounded sizes and counts; media
// data is never read. Everything is read while opening, so a MovieFile holds no file
// and may be used from any thread.
#include "core/HVError.h"
#include "media/ByteSource.h"
#include "media/MovieTime.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hv {

/// One chapter: its name and where it starts.
struct MovieChapter {
    std::string name;
    MovieTime startTime;
};

/// Data-type codes of metadata values.
enum MovieDataType : std::uint32_t {
    kMovieDataBinary = 0,
    kMovieDataUTF8 = 1,
    kMovieDataUTF16BE = 2,
    kMovieDataMacEncodedText = 3,
    kMovieDataSignedIntegerBE = 21,
    kMovieDataUnsignedIntegerBE = 22,
    kMovieDataFloat32BE = 23,
    kMovieDataFloat64BE = 24,
};

/// One metadata item in the common form, whatever its storage in the file.
struct MovieMetadataItem {
    /// Where the item came from.
    enum class Storage { UserData, ITunes, QuickTimeKeys };

    std::string key;  ///< key text in UTF-8: a four-character code ("©nam") or a reverse-DNS name
    std::uint32_t dataType = kMovieDataBinary;
    /// The value bytes as stored. Kept for text types and for short other values
    /// (up to kMaxInlineBinaryValue bytes); empty for longer binary values such as artwork.
    std::string value;
    std::uint64_t valueSize = 0;  ///< size of the value in the file
    Storage storage = Storage::ITunes;
};

class MovieFile {
public:
    /// Binary values up to this size are kept in `MovieMetadataItem::value`.
    static constexpr std::uint64_t kMaxInlineBinaryValue = 64;
    /// Text values larger than this are left out (no real title or lyric comes near).
    static constexpr std::uint64_t kMaxTextValue = 16ULL * 1024 * 1024;
    /// At most this many chapters and metadata items are read.
    static constexpr std::size_t kMaxChapters = 65536;
    static constexpr std::size_t kMaxMetadataItems = 10000;
    /// A file needing more box headers than this is refused as damaged.
    static constexpr std::uint64_t kMaxBoxes = 1000000;
    /// Error domain of failed opens.
    static constexpr const char* kErrorDomain = "HVMovieErrorDomain";

    /// The can-open test, made before any attempt to open: the name ends in ".m4v",
    /// ".mp4" or ".mov" (any case) and the file is a well-formed box sequence holding
    /// a movie box. Pictures, text files and damaged files are refused.
    static bool canOpenFile(const std::string& path);
    /// The content part of the test, for any byte source.
    static bool canOpenSource(const ByteSource& source);
    /// Whether the file name has one of the accepted extensions.
    static bool hasMovieExtension(const std::string& path);

    /// Opens and reads a movie; none with `error` filled when it cannot.
    static std::shared_ptr<const MovieFile> openFile(const std::string& path, HVError* error = nullptr);
    /// The same for a "file://" URL or a plain path.
    static std::shared_ptr<const MovieFile> openURL(const std::string& url, HVError* error = nullptr);
    /// The same for bytes from anywhere (the source is not kept).
    static std::shared_ptr<const MovieFile> openSource(const ByteSource& source, HVError* error = nullptr);

    /// The movie's duration exactly as its header stores it (value and scale).
    MovieTime duration() const { return duration_; }
    bool hasChapters() const { return !chapters_.empty(); }
    std::size_t chapterCount() const { return chapters_.size(); }
    /// Chapters in order, from the chapter text track, else from a Nero chapter list.
    const std::vector<MovieChapter>& chapters() const { return chapters_; }
    /// Index of the chapter that holds `time` (the last one starting at or before it;
    /// 0 for a time before the first); none when there are no chapters.
    std::optional<std::size_t> chapterIndexForTime(const MovieTime& time) const;
    /// Every metadata item: user-data texts, then iTunes items, then keyed items.
    const std::vector<MovieMetadataItem>& metadataItems() const { return items_; }

private:
    friend class MovieFileParser;
    MovieTime duration_;
    std::vector<MovieChapter> chapters_;
    bool chaptersInOrder_ = true;
    std::vector<MovieMetadataItem> items_;
};

}  // namespace hv
