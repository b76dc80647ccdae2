#pragma once
// A response whose body is already in memory (a page made for the request),
// with its own status and header fields.
#include "HTTPResponse.h"

#include <string>
#include <utility>
#include <vector>

namespace hv {

class HTTPDataResponse : public HTTPResponse {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    HTTPDataResponse(std::string body, Headers headers = {}, int status = 200)
        : body_(std::move(body)), headers_(std::move(headers)), status_(status) {}

    std::uint64_t contentLength() override { return body_.size(); }
    std::uint64_t offset() override { return offset_; }
    void setOffset(std::uint64_t offset) override { offset_ = std::min<std::uint64_t>(offset, body_.size()); }
    std::optional<std::string> readDataOfLength(std::size_t length) override {
        const std::size_t n = std::min<std::uint64_t>(length, body_.size() - offset_);
        std::string piece = body_.substr(offset_, n);
        offset_ += n;
        return piece;
    }
    bool isDone() override { return offset_ >= body_.size(); }
    int status() override { return status_; }
    Headers httpHeaders() override { return headers_; }

    const std::string& body() const { return body_; }

private:
    std::string body_;
    Headers headers_;
    int status_;
    std::uint64_t offset_ = 0;
};

}  // namespace hv
