// Movies arrive on drives and in packages from peers; reading one must never crash,
// hang or allocate beyond what its bytes justify.
#include "media/HVQTMetaData.h"
#include "media/KDQTHelper.h"
#include "media/MemoryByteSource.h"
#include "media/MovieFile.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto source = hv::MemoryByteSource::borrowing(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)hv::MovieFile::canOpenSource(source);
    const auto movie = hv::MovieFile::openSource(source);
    if (!movie) return 0;
    (void)hv::KDQTHelper::SMPTEStringFromTime(movie->duration());
    (void)hv::KDQTHelper::niceStringFromTime(movie->duration());
    // Up to 65,536 chapters: looking each one up in a list out of order would take
    // the harness quadratic time, so only the first ones are looked up.
    std::size_t looked = 0;
    for (const auto& chapter : movie->chapters()) {
        (void)hv::KDQTHelper::niceiOSStringFromTime(chapter.startTime);
        if (++looked <= 256) (void)movie->chapterIndexForTime(chapter.startTime);
        (void)chapter.startTime.text();
    }
    for (const auto& item : movie->metadataItems()) (void)hv::HVQTMetaData::valueText(item);
    return 0;
}
