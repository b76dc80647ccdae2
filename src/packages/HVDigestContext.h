#pragma once
// One running MD5 or SHA-256 computation over OpenSSL's EVP interface, fed in
// pieces so that large files never have to be held in memory.
#include "packages/HashValue.h"

#include <cstddef>
#include <cstdint>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace hv {

class HVDigestContext {
public:
    /// type is HashValue::kMD5 or HashValue::kSHA256; any other type digests as SHA-256.
    explicit HVDigestContext(std::int32_t type);
    ~HVDigestContext();
    HVDigestContext(const HVDigestContext&) = delete;
    HVDigestContext& operator=(const HVDigestContext&) = delete;

    void update(const void* data, std::size_t length);
    /// The digest of everything fed so far; the context starts over afterwards.
    HashValue finish();

private:
    std::int32_t type_;
    EVP_MD_CTX* context_;
};

}  // namespace hv
