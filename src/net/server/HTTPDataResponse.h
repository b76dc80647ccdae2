#pragma once
// A response whose body is already made (a page for the request), with its own
// status and header fields. The body may also lie in an open file with the same
// bytes (a page kept in memory as a file), so that it is sent without copying.
#include "net/server/HTTPResponse.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hv {

class HTTPDataResponse : public HTTPResponse {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    HTTPDataResponse(std::shared_ptr<const std::string> body, Headers headers = {}, int status = 200,
                     std::shared_ptr<FileHandle> file = nullptr)
        : body_(std::move(body)), headers_(std::move(headers)), status_(status), file_(std::move(file)) {}

    std::uint64_t contentLength() override { return body_->size(); }
    std::uint64_t offset() override { return offset_; }
    void setOffset(std::uint64_t offset) override { offset_ = std::min<std::uint64_t>(offset, body_->size()); }
    std::optional<std::string> readDataOfLength(std::size_t length) override {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, body_->size() - offset_));
        std::string piece = body_->substr(static_cast<std::size_t>(offset_), n);
        offset_ += n;
        return piece;
    }
    bool isDone() override { return offset_ >= body_->size(); }
    int status() override { return status_; }
    Headers httpHeaders() override { return headers_; }
    std::shared_ptr<FileHandle> fileForNextBytes(std::size_t length) override {
        if (!file_) return nullptr;
        offset_ += length;
        return file_;
    }

private:
    std::shared_ptr<const std::string> body_;
    Headers headers_;
    int status_;
    std::shared_ptr<FileHandle> file_;
    std::uint64_t offset_ = 0;
};

}  // namespace hv
