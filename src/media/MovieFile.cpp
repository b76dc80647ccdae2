/*
 * Parses QuickTime and MP4 files from a byte source into a MovieFile holding a duration, a chapter
 * list and metadata items. The top-level boxes are walked to the first movie box, which is read
 * into memory when it is small enough. The movie header, each track's chapter references and
 * sample-table positions, and the user data and meta boxes are then read from it; chapter names
 * are fetched as text samples from the file. Chapters come from the first referenced text track
 * that yields any, otherwise from a Nero list. Every read is bounds-checked, and box headers count
 * against a budget.
 */
#include "media/MovieFile.h"

#include "core/KDUtility.h"
#include "media/FileByteSource.h"
#include "media/MovieText.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

namespace hv {
namespace {

// Packs a four-character box type big-endian, first character in the high byte, so it compares
// directly with the type word from a box header.
constexpr std::uint32_t code(const char (&s)[5]) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[2])) << 8 | static_cast<std::uint8_t>(s[3]);
}

// The inverse of code: the four bytes of a type, for turning it into a key text.
std::string codeBytes(std::uint32_t c) {
    const char bytes[4] = {static_cast<char>(c >> 24), static_cast<char>(c >> 16), static_cast<char>(c >> 8),
                           static_cast<char>(c)};
    return std::string(bytes, 4);
}

// The moov box is read in one piece when it is no larger than this; its sample
// tables and item boxes are then parsed from memory.
constexpr std::uint64_t kMaxPreloadedMovieBox = 16ULL * 1024 * 1024;
// Time units of a Nero chapter list: 100 ns.
constexpr std::int32_t kNeroChapterScale = 10000000;
// A QuickTime text sample is a 16-bit length and at most that many bytes.
constexpr std::uint64_t kMaxTextSample = 2 + 65535;

// Header is 8 bytes, or 16 with a 64-bit size; size includes the header, so the payload is size -
// header bytes after it. A full box has four more bytes of version and flags inside its payload.
struct Box {
    std::uint32_t type = 0;
    std::uint64_t start = 0;
    std::uint64_t header = 0;
    std::uint64_t size = 0;
    std::uint64_t payload() const { return start + header; }
    std::uint64_t payloadSize() const { return size - header; }
    std::uint64_t end() const { return start + size; }
};

// Serves reads inside one preloaded range from memory, all others from the source.
class PreloadedSource : public ByteSource {
public:
    PreloadedSource(const ByteSource& base, std::uint64_t start, std::string bytes)
        : base_(base), start_(start), bytes_(std::move(bytes)) {}
    // Reports the file's size, so length checks made against size() still see the whole file.
    std::uint64_t size() const override { return base_.size(); }
    bool readAt(std::uint64_t offset, void* buffer, std::size_t length) const override {
        // The first two tests keep offset - start_ within the buffer so the length test cannot
        // wrap; a read that runs even partly outside the range goes whole to the base source.
        if (offset >= start_ && offset - start_ <= bytes_.size() && length <= bytes_.size() - (offset - start_)) {
            if (length > 0) std::memcpy(buffer, bytes_.data() + (offset - start_), length);
            return true;
        }
        return base_.readAt(offset, buffer, length);
    }

private:
    const ByteSource& base_;
    std::uint64_t start_;
    std::string bytes_;
};

// Bounded big-endian reads and box walking over a source. Every box header read
// counts against a budget, so no file can make the walk run unbounded.
class BoxReader {
public:
    explicit BoxReader(const ByteSource& source) : source_(&source) {}
    void setSource(const ByteSource& source) { source_ = &source; }
    const ByteSource& source() const { return *source_; }
    // Once over the budget, every later boxAt fails, so every walk in progress stops.
    bool exhausted() const { return boxesRead_ > MovieFile::kMaxBoxes; }

    bool read(std::uint64_t offset, void* buffer, std::size_t length) const {
        return source_->readAt(offset, buffer, length);
    }
    std::optional<std::string> bytes(std::uint64_t offset, std::uint64_t length) const {
        // A stated length above the whole source is refused before allocating, so a damaged length
        // field cannot force a huge buffer.
        if (length > source_->size()) return std::nullopt;
        std::string out(static_cast<std::size_t>(length), '\0');
        if (!read(offset, out.data(), out.size())) return std::nullopt;
        return out;
    }
    template <typename T>
    std::optional<T> number(std::uint64_t offset) const {
        std::uint8_t b[sizeof(T)];
        if (!read(offset, b, sizeof b)) return std::nullopt;
        // Big-endian: each new byte shifts the earlier ones up by eight bits.
        std::uint64_t v = 0;
        for (const std::uint8_t x : b) v = v << 8 | x;
        return static_cast<T>(v);
    }
    std::optional<std::uint8_t> u8(std::uint64_t o) const { return number<std::uint8_t>(o); }
    std::optional<std::uint16_t> u16(std::uint64_t o) const { return number<std::uint16_t>(o); }
    std::optional<std::uint32_t> u32(std::uint64_t o) const { return number<std::uint32_t>(o); }
    std::optional<std::uint64_t> u64(std::uint64_t o) const { return number<std::uint64_t>(o); }

    // The box starting at `offset` that must end by `limit`; none when its header
    // cannot be read or its size does not fit (smaller than its header, past the limit).
    std::optional<Box> boxAt(std::uint64_t offset, std::uint64_t limit) {
        // The budget counts every attempt, including those that fail afterwards.
        if (++boxesRead_ > MovieFile::kMaxBoxes) return std::nullopt;
        // Eight bytes must remain before the limit for the size and type words.
        if (offset > limit || limit - offset < 8) return std::nullopt;
        std::uint8_t h[8];
        if (!read(offset, h, 8)) return std::nullopt;
        Box box;
        box.start = offset;
        box.header = 8;
        box.size = static_cast<std::uint64_t>(h[0]) << 24 | h[1] << 16 | h[2] << 8 | h[3];
        box.type = static_cast<std::uint32_t>(h[4]) << 24 | h[5] << 16 | h[6] << 8 | h[7];
        // Size 1 means a 64-bit size follows the type, making the header 16 bytes, so 16 bytes
        // must remain.
        if (box.size == 1) {
            if (limit - offset < 16) return std::nullopt;
            const auto large = u64(offset + 8);
            if (!large) return std::nullopt;
            box.size = *large;
            box.header = 16;
        } else if (box.size == 0) {
            box.size = limit - offset;  // runs to the end of what holds it
        }
        // Example: a box at 100 with limit 1000 and a stated size of 32 spans 100 to 132; a stated
        // size of 4 (below its header) or 2000 (past the limit) is refused.
        if (box.size < box.header || box.size > limit - offset) return std::nullopt;
        return box;
    }

    // Calls f(box) for each child in [begin, end) until f returns false or a child
    // is malformed (the children before it are kept).
    template <typename F>
    void children(std::uint64_t begin, std::uint64_t end, F&& f) {
        // Each step moves forward, since a box is never shorter than its header of at least 8
        // bytes.
        std::uint64_t offset = begin;
        while (offset < end) {
            const auto box = boxAt(offset, end);
            if (!box || !f(*box)) return;
            offset = box->end();
        }
    }
    template <typename F>
    void children(const Box& parent, F&& f) {
        children(parent.payload(), parent.end(), std::forward<F>(f));
    }

    std::optional<Box> child(const Box& parent, std::uint32_t type, std::uint64_t skip = 0) {
        std::optional<Box> found;
        // skip steps over a full box's version and flags; a payload shorter than that has no
        // children.
        if (parent.payloadSize() < skip) return found;
        children(parent.payload() + skip, parent.end(), [&](const Box& b) {
            // Only the first child of the type is kept; returning false ends the walk there.
            if (b.type == type) found = b;
            return !found;
        });
        return found;
    }

private:
    const ByteSource* source_;
    std::uint64_t boxesRead_ = 0;
};

// Where a track's sample tables lie, and what the chapter search needs of it.
struct Track {
    std::uint32_t id = 0;
    std::uint32_t handler = 0;
    std::uint32_t mediaScale = 0;
    std::vector<std::uint32_t> chapterTrackIds;
    // Sample-table boxes are kept only as positions; their contents are read later, and only for a
    // chapter track.
    std::optional<Box> stts, stsc, stsz, stco, co64;
};

// Boxes whose payload starts with a version byte and three flag bytes.
constexpr std::uint64_t kFullBoxHeader = 4;

}  // namespace

class MovieFileParser {
public:
    // reader_ starts on the file; parse may switch it to the preloaded movie box, while file_
    // stays on the file.
    MovieFileParser(const ByteSource& source, MovieFile& movie) : file_(source), reader_(source), movie_(movie) {}

    bool parse(HVError* error) {
        // This walk counts its box headers against the same budget as the rest of the parse.
        const auto moov = findMovieBox(reader_, file_.size());
        if (!moov) return fail(error, 1, "The file holds no movie box (not a movie, or damaged).");
        // Everything the reader needs lies inside moov except chapter text samples.
        std::optional<PreloadedSource> preloaded;
        // Larger movie boxes are read piecewise from the file. preloaded lives until parse
        // returns, which covers every read made through reader_.
        if (moov->size <= kMaxPreloadedMovieBox) {
            auto bytes = reader_.bytes(moov->start, moov->size);
            if (!bytes) return fail(error, 2, "The movie box cannot be read.");
            preloaded.emplace(file_, moov->start, std::move(*bytes));
            reader_.setSource(*preloaded);
        }
        // The header comes first, so a movie without a usable time scale fails before any track is
        // examined.
        if (!readMovieHeader(*moov, error)) return false;
        std::vector<Track> tracks;
        // Children are handled in file order; a malformed child ends the walk but keeps what came
        // before it.
        reader_.children(*moov, [&](const Box& box) {
            if (box.type == code("trak"))
                tracks.push_back(readTrack(box));
            else if (box.type == code("udta"))
                readUserData(box);
            else if (box.type == code("meta"))
                readMeta(box);
            return true;
        });
        // Hitting the box budget fails the whole open instead of returning a partial movie.
        if (reader_.exhausted()) return fail(error, 4, "The movie has too many boxes.");
        readChapterTrack(tracks);
        // Nero chapters are collected while reading udta but used only when no chapter track gave
        // any.
        if (movie_.chapters_.empty()) movie_.chapters_ = std::move(neroChapters_);
        orderItems();
        return true;
    }

    // Walks the top-level boxes up to the first moov; none when the sequence is
    // malformed before it or there is none.
    static std::optional<Box> findMovieBox(BoxReader& reader, std::uint64_t fileSize) {
        std::optional<Box> moov;
        reader.children(0, fileSize, [&](const Box& box) {
            if (box.type == code("moov")) moov = box;
            return !moov;
        });
        return moov;
    }

private:
    bool fail(HVError* error, int codeValue, const std::string& text) {
        // Codes used: 1 no movie box, 2 unreadable movie box, 3 bad movie header, 4 too many
        // boxes. The error is written only when the caller passed one.
        if (error) *error = HVError{MovieFile::kErrorDomain, codeValue, text};
        return false;
    }

    bool readMovieHeader(const Box& moov, HVError* error) {
        const auto mvhd = reader_.child(moov, code("mvhd"));
        if (!mvhd) return fail(error, 3, "The movie has no movie header.");
        const auto version = reader_.u8(mvhd->payload());
        std::optional<std::uint32_t> scale;
        std::optional<std::uint64_t> duration;
        bool allOnes = false;
        // After the version and flags, version 0 has 32-bit creation and modification times, so
        // the scale is at 12 and a 32-bit duration at 16; version 1 has 64-bit times, so the scale
        // is at 20 and a 64-bit duration at 24. Any other version fails below.
        if (version == 0 && mvhd->payloadSize() >= 20) {
            scale = reader_.u32(mvhd->payload() + 12);
            const auto d = reader_.u32(mvhd->payload() + 16);
            // An all-ones duration marks an unknown length.
            if (d) duration = *d, allOnes = *d == 0xFFFFFFFFu;
        } else if (version == 1 && mvhd->payloadSize() >= 32) {
            scale = reader_.u32(mvhd->payload() + 20);
            duration = reader_.u64(mvhd->payload() + 24);
            allOnes = duration == std::numeric_limits<std::uint64_t>::max();
        }
        if (!scale || !duration) return fail(error, 3, "The movie header is damaged.");
        // The scale must be nonzero and fit MovieTime's signed 32-bit scale.
        if (*scale == 0 || *scale > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
            return fail(error, 3, "The movie header has an invalid time scale.");
        }
        MovieTime d = MovieTime::make(0, static_cast<std::int32_t>(*scale));
        // Durations that fit int64 are kept, so a 32-bit all-ones value stays 4294967295 but is
        // still flagged indefinite. An all-ones 64-bit value becomes the largest int64; any other
        // value above it fails.
        if (*duration <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            d.timeValue = static_cast<std::int64_t>(*duration);
        } else if (allOnes) {
            d.timeValue = std::numeric_limits<std::int64_t>::max();
        } else {
            return fail(error, 3, "The movie header has an invalid duration.");
        }
        if (allOnes) d.flags |= MovieTime::kIndefinite;
        movie_.duration_ = d;
        return true;
    }

    Track readTrack(const Box& trak) {
        Track track;
        reader_.children(trak, [&](const Box& box) {
            if (box.type == code("tkhd")) {
                const auto version = reader_.u8(box.payload());
                // The track id follows the creation and modification times: at 12 in version 0, at
                // 20 in version 1.
                const std::uint64_t at = version == 1 ? 20 : 12;
                if (box.payloadSize() >= at + 4) track.id = reader_.u32(box.payload() + at).value_or(0);
            } else if (box.type == code("tref")) {
                reader_.children(box, [&](const Box& ref) {
                    if (ref.type != code("chap")) return true;
                    // Each entry is a 32-bit track id; at most 64 are read per chap box.
                    const std::uint64_t count = std::min<std::uint64_t>(ref.payloadSize() / 4, 64);
                    for (std::uint64_t i = 0; i < count; ++i) {
                        if (const auto id = reader_.u32(ref.payload() + 4 * i)) track.chapterTrackIds.push_back(*id);
                    }
                    return true;
                });
            } else if (box.type == code("mdia")) {
                readMedia(box, track);
            }
            return true;
        });
        return track;
    }

    void readMedia(const Box& mdia, Track& track) {
        reader_.children(mdia, [&](const Box& box) {
            if (box.type == code("mdhd")) {
                const auto version = reader_.u8(box.payload());
                // The media time scale sits at the same offsets as the track id in tkhd.
                const std::uint64_t at = version == 1 ? 20 : 12;
                if (box.payloadSize() >= at + 4) track.mediaScale = reader_.u32(box.payload() + at).value_or(0);
            } else if (box.type == code("hdlr")) {
                // The handler type follows the version, flags and a four-byte predefined word.
                if (box.payloadSize() >= 12) track.handler = reader_.u32(box.payload() + 8).value_or(0);
            } else if (box.type == code("minf")) {
                // Only the first stbl is read; a later table box of the same type replaces an
                // earlier one.
                if (const auto stbl = reader_.child(box, code("stbl"))) {
                    reader_.children(*stbl, [&](const Box& t) {
                        if (t.type == code("stts"))
                            track.stts = t;
                        else if (t.type == code("stsc"))
                            track.stsc = t;
                        else if (t.type == code("stsz"))
                            track.stsz = t;
                        else if (t.type == code("stco"))
                            track.stco = t;
                        else if (t.type == code("co64"))
                            track.co64 = t;
                        return true;
                    });
                }
            }
            return true;
        });
    }

    // Entry count of a table box and how many entries of `entrySize` bytes after a
    // header of `headerSize` bytes its payload really holds.
    std::uint64_t tableEntries(const Box& box, std::uint64_t headerSize, std::uint64_t entrySize,
                               std::uint64_t stated) const {
        // Example: a stated count of 1000 in a 40-byte payload with an 8-byte header and 8-byte
        // entries gives 4, so no loop reads past the box.
        if (box.payloadSize() < headerSize) return 0;
        return std::min(stated, (box.payloadSize() - headerSize) / entrySize);
    }

    void readChapterTrack(const std::vector<Track>& tracks) {
        for (const Track& referrer : tracks) {
            for (const std::uint32_t id : referrer.chapterTrackIds) {
                // Track id 0, the default for a track without a readable tkhd, is never matched.
                const auto it = std::find_if(tracks.begin(), tracks.end(), [&](const Track& t) { return t.id == id; });
                if (it == tracks.end() || id == 0) continue;
                // Only text or subtitle handler tracks can carry chapter names.
                if (it->handler != code("text") && it->handler != code("sbtl")) continue;
                readTextSamples(*it);
                // The first referenced track that yields any chapter wins; later references are
                // not read.
                if (!movie_.chapters_.empty()) return;
            }
        }
    }

    // Chapter names and start times from a text track: sample times from stts,
    // sample positions from stsc, stsz and stco/co64. Stops at the first sample
    // the tables cannot place or the file cannot supply.
    void readTextSamples(const Track& track) {
        // The media scale becomes the chapters' MovieTime scale, so it must be nonzero and fit
        // int32.
        if (track.mediaScale == 0 ||
            track.mediaScale > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
            return;
        if (!track.stts || !track.stsc || !track.stsz || !(track.stco || track.co64)) return;
        // The stsz payload holds version and flags, a constant sample size at 4 (0 when sizes
        // vary), the count at 8 and per-sample sizes from 12.
        const auto stszHead = reader_.u32(track.stsz->payload() + 4);
        const auto stszCount = reader_.u32(track.stsz->payload() + 8);
        if (!stszHead || !stszCount || track.stsz->payloadSize() < 12) return;
        const std::uint32_t constantSize = *stszHead;
        // The count is capped at kMaxChapters and, when sizes vary, also by how many sizes the box
        // really holds.
        std::uint64_t samples = std::min<std::uint64_t>(*stszCount, MovieFile::kMaxChapters);
        if (constantSize == 0) samples = tableEntries(*track.stsz, 12, 4, samples);

        // Start times.
        std::vector<std::int64_t> starts;
        {
            // stts holds (count, delta) pairs from 8, and the starts accumulate the deltas: pairs
            // (2, 600) and (1, 300) give starts 0, 600 and 1200. A start past the int64 range
            // stops the list.
            const auto count = reader_.u32(track.stts->payload() + 4);
            const std::uint64_t entries = count ? tableEntries(*track.stts, 8, 8, *count) : 0;
            std::uint64_t time = 0;
            for (std::uint64_t e = 0; e < entries && starts.size() < samples; ++e) {
                const auto n = reader_.u32(track.stts->payload() + 8 + 8 * e);
                const auto delta = reader_.u32(track.stts->payload() + 12 + 8 * e);
                if (!n || !delta) break;
                for (std::uint64_t k = 0; k < *n && starts.size() < samples; ++k) {
                    if (time > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) break;
                    starts.push_back(static_cast<std::int64_t>(time));
                    time += *delta;
                }
            }
        }
        // A sample without a start time cannot become a chapter.
        samples = std::min<std::uint64_t>(samples, starts.size());

        // Chunk offsets.
        const bool wide = !track.stco && track.co64;
        // stco is used when both offset tables exist; co64 only when stco is absent.
        const Box& chunkBox = wide ? *track.co64 : *track.stco;
        const auto chunkCountStated = reader_.u32(chunkBox.payload() + 4);
        const std::uint64_t chunks = chunkCountStated ? tableEntries(chunkBox, 8, wide ? 8 : 4, *chunkCountStated) : 0;
        // Chunk numbers in stsc are 1-based; this takes a 0-based index and refuses any past the
        // table.
        const auto chunkOffset = [&](std::uint64_t chunkIndex) -> std::optional<std::uint64_t> {
            if (chunkIndex >= chunks) return std::nullopt;
            if (wide) return reader_.u64(chunkBox.payload() + 8 + 8 * chunkIndex);
            return reader_.u32(chunkBox.payload() + 8 + 4 * chunkIndex);
        };
        // A constant size applies to every sample; otherwise sizes come from the table, whose
        // length was already bounded.
        const auto sampleSize = [&](std::uint64_t i) -> std::optional<std::uint32_t> {
            if (constantSize != 0) return constantSize;
            return reader_.u32(track.stsz->payload() + 12 + 4 * i);
        };

        // stsc holds 12-byte runs: first chunk, samples per chunk and a description index.
        const auto stscCount = reader_.u32(track.stsc->payload() + 4);
        const std::uint64_t runs = stscCount ? tableEntries(*track.stsc, 8, 12, *stscCount) : 0;
        std::uint64_t sample = 0;
        bool broken = false;
        for (std::uint64_t r = 0; r < runs && sample < samples && !broken; ++r) {
            const auto firstChunk = reader_.u32(track.stsc->payload() + 8 + 12 * r);
            const auto perChunk = reader_.u32(track.stsc->payload() + 12 + 12 * r);
            // A first chunk of 0 cannot be placed and ends the search; a run with no samples per
            // chunk is skipped.
            if (!firstChunk || !perChunk || *firstChunk == 0) break;
            if (*perChunk == 0) continue;
            // A run covers chunks up to the next run's first chunk, or to the last chunk for the
            // final run: runs (1, 2) and (3, 1) over 4 chunks put 2 samples in chunks 1 and 2 and
            // 1 in chunks 3 and 4. A next first chunk not above this one stops the search, so runs
            // never overlap.
            std::uint64_t nextFirst = chunks + 1;
            if (r + 1 < runs) {
                const auto next = reader_.u32(track.stsc->payload() + 8 + 12 * (r + 1));
                if (!next || *next <= *firstChunk) break;
                nextFirst = std::min<std::uint64_t>(*next, chunks + 1);
            }
            for (std::uint64_t chunk = *firstChunk; chunk < nextFirst && sample < samples && !broken; ++chunk) {
                auto offset = chunkOffset(chunk - 1);
                if (!offset) {
                    broken = true;
                    break;
                }
                // Samples in a chunk lie back to back, so each one starts where the previous
                // ended.
                for (std::uint64_t k = 0; k < *perChunk && sample < samples; ++k, ++sample) {
                    const auto size = sampleSize(sample);
                    if (!size) {
                        broken = true;
                        break;
                    }
                    const auto name = textSample(*offset, *size);
                    if (!name) {
                        broken = true;
                        break;
                    }
                    // The sample's start from stts is kept in the track's media scale.
                    movie_.chapters_.push_back(
                        {*name, MovieTime::make(starts[sample], static_cast<std::int32_t>(track.mediaScale))});
                    // An offset that would pass the 64-bit range stops the list instead of
                    // wrapping.
                    if (*offset > std::numeric_limits<std::uint64_t>::max() - *size) {
                        broken = true;
                        break;
                    }
                    *offset += *size;
                }
            }
        }
    }

    // The text of one QuickTime text sample (16-bit length, then the text); none
    // when the sample lies outside the file.
    std::optional<std::string> textSample(std::uint64_t offset, std::uint32_t size) {
        // A sample too short for its length field gives an empty name, not a failure; the chapter
        // is still added.
        if (size < 2) return std::string();
        // At most the length field and 65535 bytes are read; a stated text length beyond the bytes
        // read is cut short by substr.
        const std::uint64_t take = std::min<std::uint64_t>(size, kMaxTextSample);
        const auto bytes = reader_.bytes(offset, take);
        if (!bytes) return std::nullopt;
        const std::size_t length = static_cast<std::uint8_t>((*bytes)[0]) << 8 | static_cast<std::uint8_t>((*bytes)[1]);
        return MovieText::decodeGuessing(std::string_view(*bytes).substr(2, length));
    }

    void readUserData(const Box& udta) {
        reader_.children(udta, [&](const Box& box) {
            if (box.type == code("meta")) {
                readMeta(box);
            } else if (box.type == code("chpl")) {
                readNeroChapters(box);
            } else if ((box.type >> 24) == 0xA9) {
                readUserDataText(box);
            }
            return true;
        });
    }

    // "©xxx" user data: text entries of a 16-bit size and a 16-bit language code,
    // or (as some writers do) the iTunes form with data boxes. The first entry counts.
    void readUserDataText(const Box& box) {
        const std::string key = MovieText::fourCharCodeText(codeBytes(box.type));
        // A "data" type at payload offset 4 means the entry starts with a data box rather than a
        // size and language.
        const auto dataType = reader_.u32(box.payload() + 4);
        if (box.payloadSize() >= 16 && dataType == code("data")) {
            readItemData(box, key, MovieMetadataItem::Storage::UserData);
            return;
        }
        const auto size = reader_.u16(box.payload());
        const auto language = reader_.u16(box.payload() + 2);
        // The stated text size must fit after the four bytes of size and language, or the entry is
        // dropped.
        if (!size || !language || box.payloadSize() < 4 || *size > box.payloadSize() - 4) return;
        auto text = reader_.bytes(box.payload() + 4, *size);
        if (!text) return;
        MovieMetadataItem item;
        item.key = key;
        item.storage = MovieMetadataItem::Storage::UserData;
        item.valueSize = *size;
        const bool bom = text->size() >= 2 && static_cast<std::uint8_t>((*text)[0]) == 0xFE &&
                         static_cast<std::uint8_t>((*text)[1]) == 0xFF;
        // Language codes below 0x400 (and 0x7FFF) are classic Mac languages with
        // Mac-encoded text; packed ISO 639 codes come with Unicode text.
        if (bom)
            item.dataType = kMovieDataUTF16BE;
        else if (*language < 0x400 || *language == 0x7FFF)
            item.dataType = kMovieDataMacEncodedText;
        else
            item.dataType = kMovieDataUTF8;
        item.value = std::move(*text);
        addItem(std::move(item));
    }

    void readNeroChapters(const Box& chpl) {
        const auto version = reader_.u8(chpl.payload());
        if (!version) return;
        // Version 1 and above have four extra bytes between the flags and the one-byte chapter
        // count.
        std::uint64_t at = chpl.payload() + kFullBoxHeader + (*version >= 1 ? 4 : 0);
        const auto count = reader_.u8(at);
        if (!count || at >= chpl.end()) return;
        ++at;
        for (unsigned i = 0; i < *count; ++i) {
            // Each entry is an 8-byte start, a 1-byte name length and the name; an entry that does
            // not fit before the box end stops the list and keeps the ones before it.
            if (chpl.end() - at < 9) return;
            const auto start = reader_.u64(at);
            const auto length = reader_.u8(at + 8);
            if (!start || !length || chpl.end() - at - 9 < *length) return;
            // A start above the int64 range also stops the list.
            if (*start > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return;
            const auto name = reader_.bytes(at + 9, *length);
            if (!name) return;
            neroChapters_.push_back({MovieText::decodeGuessing(*name),
                                     MovieTime::make(static_cast<std::int64_t>(*start), kNeroChapterScale)});
            at += 9 + *length;
        }
    }

    // A meta box: in ISO files a full box (version and flags first), in QuickTime
    // files a plain one; told apart by where the handler box sits.
    void readMeta(const Box& meta) {
        std::uint64_t skip = kFullBoxHeader;
        // When the handler box is the very first child, payload offset 4 holds its "hdlr" type,
        // and no version bytes are skipped.
        if (meta.payloadSize() >= 8 && reader_.u32(meta.payload() + 4) == code("hdlr")) skip = 0;
        std::optional<Box> ilst;
        std::vector<std::string> keys;
        bool keyed = false;
        if (meta.payloadSize() < skip) return;
        reader_.children(meta.payload() + skip, meta.end(), [&](const Box& box) {
            if (box.type == code("hdlr") && box.payloadSize() >= 12) {
                // An mdta handler marks keyed metadata, whose ilst entries are indexes into the
                // keys box.
                keyed = reader_.u32(box.payload() + 8) == code("mdta");
            } else if (box.type == code("keys")) {
                keys = readKeys(box);
            } else if (box.type == code("ilst")) {
                ilst = box;
            }
            return true;
        });
        // ilst is read only after the whole meta box has been walked, so a keys box placed after
        // it still supplies the keys.
        if (!ilst) return;
        const auto storage = keyed ? MovieMetadataItem::Storage::QuickTimeKeys : MovieMetadataItem::Storage::ITunes;
        reader_.children(*ilst, [&](const Box& entry) {
            std::string key;
            // With an mdta handler or any keys read, an entry's type is a 1-based index: type 2
            // takes the second key.
            if (keyed || !keys.empty()) {
                if (entry.type >= 1 && entry.type <= keys.size())
                    key = keys[entry.type - 1];
                else
                    return true;  // index without a key
            } else if (entry.type == code("----")) {
                key = freeformName(entry);
            } else {
                key = MovieText::fourCharCodeText(codeBytes(entry.type));
            }
            readItemData(entry, key, storage);
            // Returning false once the item cap is reached stops the walk.
            return items_.size() < MovieFile::kMaxMetadataItems;
        });
    }

    std::vector<std::string> readKeys(const Box& box) {
        std::vector<std::string> keys;
        // The keys payload holds version and flags, a count at 4, then entries of a 4-byte size, a
        // 4-byte namespace and the name; a size below 8 or past the box end stops the list.
        const auto count = reader_.u32(box.payload() + 4);
        if (!count || box.payloadSize() < 8) return keys;
        std::uint64_t at = box.payload() + 8;
        for (std::uint32_t i = 0; i < *count && keys.size() < MovieFile::kMaxMetadataItems; ++i) {
            const auto size = reader_.u32(at);
            if (!size || *size < 8 || box.end() - at < *size) break;
            const auto name = reader_.bytes(at + 8, *size - 8);
            if (!name) break;
            keys.push_back(MovieText::decodeGuessing(*name));
            at += *size;
        }
        return keys;
    }

    // The key of an iTunes free-form item: the text of its "name" box.
    std::string freeformName(const Box& entry) {
        if (const auto name = reader_.child(entry, code("name"))) {
            // A name longer than 1024 bytes, or a missing name box, falls back to "----".
            if (name->payloadSize() >= kFullBoxHeader && name->payloadSize() - kFullBoxHeader <= 1024) {
                if (const auto text =
                        reader_.bytes(name->payload() + kFullBoxHeader, name->payloadSize() - kFullBoxHeader))
                    return MovieText::decodeGuessing(*text);
            }
        }
        return "----";
    }

    // Every data box of an item: a type word (type set 0 and a 24-bit type code),
    // a locale word and the value.
    void readItemData(const Box& entry, const std::string& key, MovieMetadataItem::Storage storage) {
        reader_.children(entry, [&](const Box& data) {
            // Only data boxes with both words present and type set 0 count; others are skipped
            // without ending the walk.
            if (data.type != code("data")) return true;
            if (data.payloadSize() < 8) return true;
            const auto typeWord = reader_.u32(data.payload());
            if (!typeWord || (*typeWord >> 24) != 0) return true;
            MovieMetadataItem item;
            item.key = key;
            item.storage = storage;
            // The low 24 bits are the type code.
            item.dataType = *typeWord & 0xFFFFFF;
            item.valueSize = data.payloadSize() - 8;
            // Text types are the range from UTF-8 to Mac-encoded text; text above kMaxTextValue is
            // dropped, while a long binary value becomes an item with its size but no bytes.
            const bool text = item.dataType >= kMovieDataUTF8 && item.dataType <= kMovieDataMacEncodedText;
            if (text && item.valueSize > MovieFile::kMaxTextValue) return true;
            if (text || item.valueSize <= MovieFile::kMaxInlineBinaryValue) {
                auto value = reader_.bytes(data.payload() + 8, item.valueSize);
                if (!value) return true;
                item.value = std::move(*value);
            }
            addItem(std::move(item));
            // Each data box becomes its own item, so one entry can yield several.
            return items_.size() < MovieFile::kMaxMetadataItems;
        });
    }

    void addItem(MovieMetadataItem item) {
        // Items past the cap are dropped silently; user-data texts pass through here as well.
        if (items_.size() < MovieFile::kMaxMetadataItems) items_.push_back(std::move(item));
    }

    // User-data texts first, then iTunes items, then keyed items; file order within each.
    void orderItems() {
        // stable_sort keeps file order within each storage kind.
        std::stable_sort(items_.begin(), items_.end(), [](const MovieMetadataItem& a, const MovieMetadataItem& b) {
            return static_cast<int>(a.storage) < static_cast<int>(b.storage);
        });
        movie_.items_ = std::move(items_);
    }

    const ByteSource& file_;
    BoxReader reader_;
    MovieFile& movie_;
    std::vector<MovieChapter> neroChapters_;
    std::vector<MovieMetadataItem> items_;
};

bool MovieFile::hasMovieExtension(const std::string& path) {
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    // A dot before the last slash belongs to a directory, as in "a.b/file", and means there is no
    // extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = path.substr(dot);
    // Compared case-insensitively, so "clip.MOV" counts.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".m4v" || ext == ".mp4" || ext == ".mov";
}

bool MovieFile::canOpenSource(const ByteSource& source) {
    BoxReader reader(source);
    // Only the top-level walk is done: a file counts as openable once a movie box is found, even
    // when the full parse would fail.
    return MovieFileParser::findMovieBox(reader, source.size()).has_value();
}

bool MovieFile::canOpenFile(const std::string& path) {
    if (!hasMovieExtension(path)) return false;
    const auto source = FileByteSource::open(path);
    return source && canOpenSource(*source);
}

std::shared_ptr<const MovieFile> MovieFile::openSource(const ByteSource& source, HVError* error) {
    // A failed parse discards the partly filled movie.
    auto movie = std::make_shared<MovieFile>();
    MovieFileParser parser(source, *movie);
    if (!parser.parse(error)) return nullptr;
    // Recorded so chapterIndexForTime can binary search when the starts ascend.
    movie->chaptersInOrder_ =
        std::is_sorted(movie->chapters_.begin(), movie->chapters_.end(),
                       [](const MovieChapter& a, const MovieChapter& b) { return a.startTime < b.startTime; });
    return movie;
}

std::shared_ptr<const MovieFile> MovieFile::openFile(const std::string& path, HVError* error) {
    const auto source = FileByteSource::open(path, error);
    if (!source) return nullptr;
    return openSource(*source, error);
}

std::shared_ptr<const MovieFile> MovieFile::openURL(const std::string& url, HVError* error) {
    static const std::string kScheme = "file://";
    if (url.compare(0, kScheme.size(), kScheme) == 0) {
        std::string rest = url.substr(kScheme.size());
        if (rest.compare(0, 9, "localhost") == 0) rest = rest.substr(9);
        return openFile(percentDecode(rest), error);
    }
    return openFile(url, error);
}

std::optional<std::size_t> MovieFile::chapterIndexForTime(const MovieTime& time) const {
    // A movie without chapters gives none.
    if (chapters_.empty()) return std::nullopt;
    if (chaptersInOrder_) {
        // The last start at or before the time: one before the first start after it.
        const auto after = std::upper_bound(chapters_.begin(), chapters_.end(), time,
                                            [](const MovieTime& t, const MovieChapter& c) { return t < c.startTime; });
        // Example: with starts at 0, 60 and 120 seconds and a time of 90 s, the first start after
        // is index 2, giving chapter 1. A time before the first start gives 0.
        return after == chapters_.begin() ? 0 : static_cast<std::size_t>(after - chapters_.begin()) - 1;
    }
    // A damaged list out of time order: the last start at or before the time wins.
    std::size_t index = 0;
    // A time before every start leaves index 0.
    for (std::size_t i = 0; i < chapters_.size(); ++i) {
        if (chapters_[i].startTime <= time) index = i;
    }
    return index;
}

}  // namespace hv
