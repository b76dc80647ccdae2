#pragma once
// One HTTP/1.x request or response: start line, header fields and body. A request
// is built from received bytes (header lines are appended as they arrive and parsed
// by Boost.Beast once the header is complete); a response is built field by field
// and serialized with messageData(). The fields are kept in one piece of text, so a
// message reused for the next request on a connection allocates nothing new.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hv {

class HTTPMessage {
public:
    /// Why appendData refused the bytes.
    enum class ParseError { None, Malformed, BadContentLength, TooLarge };

    /// An empty request, ready for appendData.
    static HTTPMessage emptyRequest();
    /// Empties this request for the next one, keeping its (small) buffers.
    void resetRequest();
    /// Makes this a response with the standard reason phrase and no fields, keeping
    /// its (small) buffers: a connection reuses one for all its answers.
    void resetResponse(int statusCode);
    static HTTPMessage request(std::string method, std::string url, std::string version = "HTTP/1.1");
    /// A response; an empty description means the standard reason phrase.
    static HTTPMessage response(int statusCode, std::string description = {}, std::string version = "HTTP/1.1");

    /// Appends received header bytes (whole lines); false when they are not a valid request.
    bool appendData(std::string_view data);
    bool isHeaderComplete() const { return headerComplete_; }
    ParseError parseError() const { return error_; }
    /// Raw header bytes received so far, for logs; once the header is complete, only
    /// its first kLoggedHeaderBytes.
    const std::string& receivedData() const { return raw_; }
    static constexpr std::size_t kLoggedHeaderBytes = 512;

    bool isRequest() const { return isRequest_; }
    /// "HTTP/1.1", "HTTP/1.0", ...
    const std::string& version() const { return version_; }
    const std::string& method() const { return method_; }
    /// The request target as received (its relative form, query included).
    const std::string& url() const { return url_; }
    int statusCode() const { return status_; }
    const std::string& statusDescription() const { return description_; }

    /// The fields in the order received (or set).
    std::vector<std::pair<std::string, std::string>> allHeaderFields() const;
    /// The value of the named field (case-insensitive name); the first when repeated.
    std::optional<std::string> headerField(std::string_view name) const;
    /// The same, valid until the message changes.
    std::optional<std::string_view> headerValue(std::string_view name) const;
    /// Sets or replaces a field (a replaced field moves to the end).
    void setHeaderField(std::string_view name, std::string_view value);

    /// The serialized message: start line, fields, empty line, body.
    std::string messageData() const;
    /// The same, appended to out.
    void appendMessageData(std::string& out) const;
    const std::string& body() const { return body_; }
    void setBody(std::string body) { body_ = std::move(body); }

    /// Largest header accepted, request line and empty line included.
    static constexpr std::size_t kMaxHeaderBytes = std::size_t{32} * 1024;

private:
    struct Field {
        std::uint32_t name = 0;  // offsets into fieldText_
        std::uint32_t nameLength = 0;
        std::uint32_t value = 0;
        std::uint32_t valueLength = 0;
    };
    class Parser;

    HTTPMessage() = default;
    bool parseHeader();
    void addField(std::string_view name, std::string_view value);
    std::string_view nameOf(const Field& f) const { return {fieldText_.data() + f.name, f.nameLength}; }
    std::string_view valueOf(const Field& f) const { return {fieldText_.data() + f.value, f.valueLength}; }

    bool isRequest_ = true;
    bool headerComplete_ = false;
    ParseError error_ = ParseError::None;
    std::string raw_;
    std::string method_;
    std::string url_;
    std::string version_;
    int status_ = 0;
    std::string description_;
    std::string fieldText_;
    std::vector<Field> fields_;
    std::string body_;
};

}  // namespace hv
