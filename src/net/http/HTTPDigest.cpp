/*
 * Wraps OpenSSL for HTTP Digest. md5Hex runs the EVP MD5 digest and hex-encodes it, and response
 * chains three md5Hex calls into the qop "auth" answer. uuidString turns 16 random bytes into
 * version 4 UUID text, and constantTimeEquals compares through CRYPTO_memcmp. All methods are
 * static and share no state.
 */
#include "net/http/HTTPDigest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <memory>
#include <random>

namespace hv {

std::string HTTPDigest::md5Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        // Any failing EVP step yields an empty string, never a partial digest.
        return {};
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::size_t{length} * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // Each byte becomes two characters, high nibble first: 0xA5 gives "a5", so MD5's 16 bytes
        // give 32 characters.
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

std::string HTTPDigest::response(std::string_view username, std::string_view realm, std::string_view password,
                                 std::string_view method, std::string_view uri, std::string_view nonce,
                                 std::string_view nc, std::string_view cnonce, std::string_view qop) {
    const std::string ha1 = md5Hex(fmt::format("{}:{}:{}", username, realm, password));
    const std::string ha2 = md5Hex(fmt::format("{}:{}", method, uri));
    return md5Hex(fmt::format("{}:{}:{}:{}:{}:{}", ha1, nonce, nc, cnonce, qop, ha2));
}

std::string HTTPDigest::uuidString() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        // Never a predictable nonce: fall back to the kernel's generator.
        std::random_device device;
        for (auto& byte : b) byte = static_cast<unsigned char>(device());
    }
    // Sets the version nibble to 4 and the top two bits of byte 8 to 10, which leaves 122 random
    // bits.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // Gives 36 characters: upper-case hex digits in groups of 8, 4, 4, 4 and 12, joined by dashes.
    return fmt::format(
        "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", b[0],
        b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

bool HTTPDigest::constantTimeEquals(std::string_view a, std::string_view b) {
    // Texts of different length return at once; equal lengths go through CRYPTO_memcmp, which
    // reads every byte whatever the contents.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace hv
