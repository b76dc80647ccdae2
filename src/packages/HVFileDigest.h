#pragma once
// Digests of whole files, read in fixed-size chunks: memory stays bounded
// however large the file (videos run to several gigabytes).
#include "core/HVError.h"
#include "packages/HashValue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hv {

class HVFileDigest {
public:
    /// Bytes read from the file per step.
    static constexpr std::size_t kChunkSize = std::size_t{1024} * 1024;
    /// Told after each chunk: bytes read so far and the file's size.
    using ChunkRead = std::function<void(std::uint64_t bytesRead, std::uint64_t fileSize)>;

    /// One digest per requested type, all from a single pass over the file.
    /// nullopt (with error) when the path is not a readable regular file, when a
    /// read fails, or when cancel became true between two chunks.
    static std::optional<std::vector<HashValue>> digestsOfFile(const std::string& path,
                                                               std::span<const std::int32_t> types,
                                                               HVError* error = nullptr,
                                                               const std::atomic<bool>* cancel = nullptr,
                                                               const ChunkRead& onChunk = {});

    static std::optional<HashValue> sha256OfFile(const std::string& path, HVError* error = nullptr,
                                                 const std::atomic<bool>* cancel = nullptr,
                                                 const ChunkRead& onChunk = {});

    /// The SHA-256 text form of a file's contents; a file that cannot be read
    /// counts as empty contents.
    static std::string sha256TextOfFile(const std::string& path);

    /// The SHA-256 text form of zero bytes.
    static const std::string& emptySHA256Text();
};

}  // namespace hv
