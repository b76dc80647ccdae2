/*
 * Reads one request as a state machine whose only output is step_: each feed call takes exactly
 * the bytes the current step asked for, advances state_ and sets the next step. Header lines build
 * up in request_ until it reports the header complete. headerComplete then checks Content-Length
 * and Transfer-Encoding against the policy and picks a fixed-length body, a chunked body or no
 * body. A chunked body cycles through ChunkSize, ChunkData and ChunkTrailer until a zero size
 * leads to footer lines that end with an empty line. consume drives feed from a buffer.
 */
#include "net/server/HTTPRequestReader.h"

#include "net/server/HTTPText.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace hv {

namespace {
using httptext::iequals;
using httptext::parseDecimal;
using httptext::trimBlanks;

// A length field: decimal digits between optional blanks.
std::optional<std::uint64_t> parseLength(std::string_view text) { return parseDecimal(trimBlanks(text)); }

}  // namespace

HTTPRequestReader::HTTPRequestReader(HTTPRequestPolicy& policy) : policy_(policy) { reset(); }

void HTTPRequestReader::reset() {
    request_.resetRequest();
    state_ = State::Header;
    headerLines_ = 0;
    headerBytes_ = 0;
    footerLines_ = 0;
    remaining_ = 0;
    // Leaves step_ asking for the request line; without it a reused reader would keep the previous
    // request's Complete step.
    readHeaderLine();
}

// The next line may be as long as a line may be, and no longer than what is left of the header.
void HTTPRequestReader::readHeaderLine() {
    // The min keeps the subtraction from wrapping once headerBytes_ has reached the limit. With 10
    // bytes left, the next line may be at most 10 bytes long, even though a line may otherwise be
    // 8190.
    const std::size_t left = kMaxHeaderBytes - std::min(headerBytes_, kMaxHeaderBytes);
    if (left < 2) return close();  // not even room for the empty line
    step_ = Step{Step::Kind::ReadLine, std::min(kMaxHeaderLineLength, left), kHeaderLineTimeout, 0, {}};
}

void HTTPRequestReader::fail(int status, std::string reason) {
    state_ = State::Done;
    // A Duration of -1 means no timeout, so ending steps never start a timer.
    step_ = Step{Step::Kind::Fail, 0, Clock::Duration(-1), status, std::move(reason)};
}

void HTTPRequestReader::close() {
    state_ = State::Done;
    step_ = Step{Step::Kind::Close, 0, Clock::Duration(-1), 0, {}};
}

void HTTPRequestReader::readBody() {
    // A body is read in pieces of at most kBodyPieceLength bytes. For example, 300000 bytes are
    // read as 131072, 131072 and 36856.
    step_ = Step{Step::Kind::ReadLength,
                 static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kBodyPieceLength)),
                 Clock::Duration(-1),
                 0,
                 {}};
}

void HTTPRequestReader::readChunkSize() {
    state_ = State::ChunkSize;
    step_ = Step{Step::Kind::ReadLine, kMaxChunkLineLength, Clock::Duration(-1), 0, {}};
}

void HTTPRequestReader::feed(std::string_view data) {
    switch (state_) {
        case State::Header: {
            // The empty line after the request line completes the header: it is not one too many.
            const bool completes = data == "\r\n" && !request_.receivedData().empty();
            // The request line and each field line count against kMaxHeaderLines. The closing
            // empty line does not count.
            if (!completes && ++headerLines_ > kMaxHeaderLines) return close();
            headerBytes_ += data.size();
            if (headerBytes_ > kMaxHeaderBytes) return close();
            if (!request_.appendData(data)) {
                return fail(400, request_.parseError() == HTTPMessage::ParseError::BadContentLength
                                     ? "Unable to parse Content-Length header into a valid number"
                                     : "Malformed request");
            }
            if (request_.isHeaderComplete()) return headerComplete();
            return readHeaderLine();
        }
        case State::Body:
        case State::ChunkData: {
            policy_.processBodyData(data);
            // The min keeps remaining_ from wrapping below zero if more bytes arrive than were
            // asked for.
            remaining_ -= std::min<std::uint64_t>(remaining_, data.size());
            if (remaining_ > 0) return readBody();
            if (state_ == State::ChunkData) {
                state_ = State::ChunkTrailer;
                // Each chunk's data is followed by CR LF, which is read as exactly two bytes and
                // checked in ChunkTrailer.
                step_ = Step{Step::Kind::ReadLength, 2, Clock::Duration(-1), 0, {}};
                return;
            }
            policy_.finishBody();
            state_ = State::Done;
            step_ = Step{Step::Kind::Complete, 0, Clock::Duration(-1), 0, {}};
            return;
        }
        case State::ChunkSize: {
            std::string_view line = data;
            if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") line.remove_suffix(2);
            // Chunk extensions after ';' are dropped. For example, "1a;x=y\r\n" becomes "1a",
            // which is a chunk of 26 bytes.
            line = trimBlanks(line.substr(0, line.find(';')));
            std::uint64_t size = 0;
            // Sixteen hex digits are the most that fit in 64 bits, so a longer size is refused
            // instead of overflowing.
            const bool hex = !line.empty() && line.size() <= 16 && std::all_of(line.begin(), line.end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c));
            });
            if (hex) std::from_chars(line.data(), line.data() + line.size(), size, 16);
            if (!hex) return fail(400, "Method expects chunk size, but received something else");
            // A zero-size chunk ends the data. Footer lines then follow until an empty line.
            if (size == 0) {
                state_ = State::Footer;
                step_ = Step{Step::Kind::ReadLine, kMaxHeaderLineLength, Clock::Duration(-1), 0, {}};
                return;
            }
            state_ = State::ChunkData;
            remaining_ = size;
            return readBody();
        }
        case State::ChunkTrailer:
            if (data != "\r\n") return fail(400, "Method expects chunk trailer, but is missing");
            return readChunkSize();
        case State::Footer:
            // The empty line that ends the footer also counts toward kMaxFooterLines.
            if (++footerLines_ > kMaxFooterLines) return close();
            if (data == "\r\n") {
                policy_.finishBody();
                state_ = State::Done;
                step_ = Step{Step::Kind::Complete, 0, Clock::Duration(-1), 0, {}};
            }
            return;
        case State::Done:
            return;
    }
}

void HTTPRequestReader::headerComplete() {
    const std::string& method = request_.method();
    const std::string& path = request_.url();
    const auto contentLength = request_.headerValue("Content-Length");
    const auto transferEncoding = request_.headerValue("Transfer-Encoding");
    bool chunked = false;
    std::uint64_t length = 0;
    if (policy_.expectsRequestBodyFromMethod(method, path)) {
        // When a body is expected, a chunked Transfer-Encoding takes precedence and any
        // Content-Length is ignored.
        if (transferEncoding && iequals(trimBlanks(*transferEncoding), "chunked")) {
            chunked = true;
        } else if (!contentLength) {
            return fail(400, "Method expects request body, but had no specified Content-Length");
        } else if (const auto parsed = parseLength(*contentLength)) {
            length = *parsed;
        } else {
            return fail(400, "Unable to parse Content-Length header into a valid number");
        }
    } else {
        if (contentLength) {
            const auto parsed = parseLength(*contentLength);
            if (!parsed) return fail(400, "Unable to parse Content-Length header into a valid number");
            if (*parsed != 0) return fail(400, "Method not expecting request body had non-zero Content-Length");
        }
        // A body the server would not read would be taken for the next request.
        if (transferEncoding) return fail(400, "Method not expecting request body had a Transfer-Encoding");
    }
    // The method check comes after the body headers are checked. A malformed length therefore gets
    // 400 even for a method that is not supported.
    if (!policy_.supportsMethod(method, path)) return fail(405, "Method not allowed");
    if (chunked) {
        policy_.prepareForBodyWithSize(std::nullopt);
        return readChunkSize();
    }
    // With a length of zero, prepareForBodyWithSize and finishBody are never called, and the
    // request completes at once.
    if (length > 0) {
        policy_.prepareForBodyWithSize(length);
        state_ = State::Body;
        remaining_ = length;
        return readBody();
    }
    state_ = State::Done;
    step_ = Step{Step::Kind::Complete, 0, Clock::Duration(-1), 0, {}};
}

std::size_t HTTPRequestReader::consume(std::string_view data) {
    std::size_t used = 0;
    for (;;) {
        // step_ is copied because feed replaces it during the loop.
        const Step step = step_;
        const std::string_view rest = data.substr(used);
        if (step.kind == Step::Kind::ReadLine) {
            const std::string_view window = rest.substr(0, step.amount);
            const auto end = window.find("\r\n");
            if (end == std::string_view::npos) {
                // If a full window of step.amount bytes holds no CR LF, the line is too long and
                // reading closes. If the window is short, the loop waits for more data.
                if (rest.size() >= step.amount) close();
                return used;
            }
            feed(rest.substr(0, end + 2));
            used += end + 2;
        } else if (step.kind == Step::Kind::ReadLength) {
            // A fixed-length step is fed only once every requested byte is present.
            if (rest.size() < step.amount) return used;
            feed(rest.substr(0, step.amount));
            used += step.amount;
        } else {
            // The Complete, Fail and Close steps end the loop, so any bytes left over are not
            // used.
            return used;
        }
    }
}

}  // namespace hv
