/*
 * Wraps one OpenSSL digest context. The constructor initialises it, update feeds bytes, and finish
 * returns the result and initialises the same context again, so one object can digest several
 * inputs in turn.
 */
#include "packages/HVDigestContext.h"

#include <openssl/evp.h>

#include <new>

namespace hv {
namespace {
// Fetched once: an implicit fetch on every init takes a lock inside OpenSSL.
const EVP_MD* digestFor(std::int32_t type) {
    static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return type == HashValue::kMD5 ? md5 : sha256;
}
}  // namespace

HVDigestContext::HVDigestContext(std::int32_t type)
    : type_(type == HashValue::kMD5 ? HashValue::kMD5 : HashValue::kSHA256), context_(EVP_MD_CTX_new()) {
    // Failure to allocate or initialise is raised as bad_alloc, so a constructed object holds a
    // ready context.
    if (!context_ || EVP_DigestInit_ex(context_, digestFor(type_), nullptr) != 1) throw std::bad_alloc();
}

HVDigestContext::~HVDigestContext() { EVP_MD_CTX_free(context_); }

void HVDigestContext::update(const void* data, std::size_t length) {
    if (length > 0) EVP_DigestUpdate(context_, data, length);
}

HashValue HVDigestContext::finish() {
    HashValue::Buffer buffer{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, buffer.data(), &length);
    // Starting over right after the final step lets the next update begin a fresh digest without a
    // new context.
    EVP_DigestInit_ex(context_, digestFor(type_), nullptr);
    return HashValue(buffer, type_);
}

}  // namespace hv
