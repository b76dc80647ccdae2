#pragma once
// Small helpers that write ISO/QuickTime boxes byte by byte, for crafted and
// damaged movies in memory.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mediatest {

inline std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string be32(std::uint32_t v) {
    return be16(static_cast<std::uint16_t>(v >> 16)) + be16(static_cast<std::uint16_t>(v));
}
inline std::string be64(std::uint64_t v) {
    return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}

/// A box with a 32-bit size.
inline std::string box(const std::string& type, const std::string& payload) {
    return be32(static_cast<std::uint32_t>(8 + payload.size())) + type + payload;
}
/// A box with a 64-bit size (size field 1).
inline std::string largeBox(const std::string& type, const std::string& payload) {
    return be32(1) + type + be64(16 + payload.size()) + payload;
}
/// A box with version and flags in front of its payload.
inline std::string fullBox(const std::string& type, std::uint8_t version, std::uint32_t flags,
                           const std::string& payload) {
    return box(type, std::string(1, static_cast<char>(version)) + be32(flags).substr(1) + payload);
}

inline std::string mvhd(std::uint32_t scale, std::uint64_t duration, int version = 0) {
    if (version == 1)
        return fullBox("mvhd", 1, 0, be64(0) + be64(0) + be32(scale) + be64(duration) + std::string(80, '\0'));
    return fullBox(
        "mvhd", 0, 0,
        be32(0) + be32(0) + be32(scale) + be32(static_cast<std::uint32_t>(duration)) + std::string(80, '\0'));
}

/// An iTunes item: key box holding one data box.
inline std::string ilstItem(const std::string& key, std::uint32_t type, const std::string& value) {
    return box(key, box("data", be32(type) + be32(0) + value));
}
/// udta/meta/ilst around items.
inline std::string itunesMeta(const std::string& items) {
    return fullBox("meta", 0, 0,
                   fullBox("hdlr", 0, 0, be32(0) + "mdir" + "appl" + std::string(9, '\0')) + box("ilst", items));
}
/// A QuickTime user-data text ("\xA9nam" and kin): size, language, text.
inline std::string userDataText(const std::string& key, std::uint16_t language, const std::string& text) {
    return box(key, be16(static_cast<std::uint16_t>(text.size())) + be16(language) + text);
}
/// A Nero chapter list (version 1), times in 100 ns.
inline std::string chpl(const std::vector<std::pair<std::uint64_t, std::string>>& chapters) {
    std::string payload = be32(0) + std::string(1, static_cast<char>(chapters.size()));
    for (const auto& [start, name] : chapters)
        payload += be64(start) + std::string(1, static_cast<char>(name.size())) + name;
    return fullBox("chpl", 1, 0, payload);
}

/// A whole movie: ftyp, mdat with the chapter text samples, moov with a video track
/// referring to a text chapter track, optional udta. Chunk offsets point into mdat.
struct CraftedMovie {
    std::uint32_t movieScale = 600;
    std::uint64_t movieDuration = 1800;
    int mvhdVersion = 0;
    std::uint32_t chapterScale = 1000;
    std::vector<std::pair<std::uint32_t, std::string>> chapters;  ///< duration (units), name
    bool wideOffsets = false;                                     ///< co64 instead of stco
    bool oneChunk = false;                                        ///< all samples in one chunk
    std::string udta;                                             ///< payload of moov/udta

    std::string bytes() const {
        const std::string ftyp = box("ftyp", std::string("M4V ") + be32(0) + "M4V isom");
        std::string samples;
        std::vector<std::uint64_t> offsets;
        const std::uint64_t mdatPayload = ftyp.size() + 8;
        for (const auto& [duration, name] : chapters) {
            offsets.push_back(mdatPayload + samples.size());
            samples += be16(static_cast<std::uint16_t>(name.size())) + name;
        }
        const std::string mdat = box("mdat", samples);

        std::string stts, stsz, chunkTable, stsc;
        for (const auto& [duration, name] : chapters) stts += be32(1) + be32(duration);
        for (const auto& [duration, name] : chapters) stsz += be32(static_cast<std::uint32_t>(2 + name.size()));
        const size_t chunks = oneChunk ? (chapters.empty() ? 0 : 1) : chapters.size();
        for (size_t i = 0; i < chunks; ++i)
            chunkTable += wideOffsets ? be64(offsets[i]) : be32(static_cast<std::uint32_t>(offsets[i]));
        stsc = oneChunk ? be32(1) + be32(1) + be32(static_cast<std::uint32_t>(chapters.size())) + be32(1)
                        : be32(1) + be32(1) + be32(1) + be32(1);
        const std::string stbl = box(
            "stbl",
            fullBox("stsd", 0, 0, be32(0)) +
                fullBox("stts", 0, 0, be32(static_cast<std::uint32_t>(chapters.size())) + stts) +
                fullBox("stsc", 0, 0, stsc) +
                fullBox("stsz", 0, 0, be32(0) + be32(static_cast<std::uint32_t>(chapters.size())) + stsz) +
                fullBox(wideOffsets ? "co64" : "stco", 0, 0, be32(static_cast<std::uint32_t>(chunks)) + chunkTable));
        const auto tkhd = [](std::uint32_t id) {
            return fullBox("tkhd", 0, 3, be32(0) + be32(0) + be32(id) + std::string(68, '\0'));
        };
        const auto hdlr = [](const char* type) {
            return fullBox("hdlr", 0, 0, be32(0) + type + std::string(13, '\0'));
        };
        const auto mdhd = [](std::uint32_t scale) {
            return fullBox("mdhd", 0, 0, be32(0) + be32(0) + be32(scale) + be32(0) + be32(0));
        };
        const std::string videoTrack = box("trak", tkhd(1) + box("tref", box("chap", be32(2))) +
                                                       box("mdia", mdhd(600) + hdlr("vide") + box("minf", "")));
        const std::string textTrack =
            box("trak", tkhd(2) + box("mdia", mdhd(chapterScale) + hdlr("text") + box("minf", stbl)));
        std::string moovPayload = mvhd(movieScale, movieDuration, mvhdVersion) + videoTrack + textTrack;
        if (!udta.empty()) moovPayload += box("udta", udta);
        return ftyp + mdat + box("moov", moovPayload);
    }
};

}  // namespace mediatest
