/*
 * Parses predicate format texts into a flat list of key == value comparisons and evaluates that
 * list against objects or dictionaries. The Parser walks the text once with a single offset and
 * takes each %@ from the argument vector in order. Parentheses only group, so nested expressions
 * flatten into the same AND list. Evaluation passes only when every comparison matches, so an
 * empty list matches any valid object and any dictionary.
 */
#include "store/Predicate.h"

#include "core/HVText.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace hv {

namespace {

/// Recursive-descent reader for: expr := term (AND term)*;
/// term := '(' expr ')' | key ('=='|'=') value.
class Parser {
public:
    // args_ is a reference: each %@ moves its argument out of the vector, so the vector is spent
    // once parsing ends.
    Parser(std::string_view text, std::vector<PredicateArgument>& args) : text_(text), args_(args) {}

    bool parse(std::vector<Predicate::Comparison>& out) {
        if (!expression(out, 0)) return false;
        skipSpace();
        // After a full expression, only whitespace may remain. For example, 'a == 1 b' stops
        // before b and fails with 'unexpected text at offset 7'.
        return pos_ == text_.size() || fail("unexpected text");
    }
    const std::string& reason() const { return reason_; }

private:
    static constexpr int kMaxDepth = 32;

    bool fail(const std::string& why) {
        // Only the first reason is kept, because callers unwind through several returns that may
        // call fail again at a later offset.
        if (reason_.empty()) reason_ = fmt::format("{} at offset {}", why, pos_);
        return false;
    }
    void skipSpace() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    bool consume(std::string_view token) {
        skipSpace();
        if (text_.substr(pos_, token.size()) != token) return false;
        pos_ += token.size();
        return true;
    }
    // Reads letters, digits and underscores. A run that starts with a digit is not a key, so the
    // offset is restored and an empty view returned.
    std::string_view identifier() {
        skipSpace();
        const std::size_t start = pos_;
        while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) {
            ++pos_;
        }
        if (start < text_.size() && std::isdigit(static_cast<unsigned char>(text_[start]))) {
            pos_ = start;
            return {};
        }
        return text_.substr(start, pos_ - start);
    }
    // The word form of AND is read as a whole identifier, case-insensitively, so 'android' is not
    // taken as AND. When there is no match, the offset goes back for the caller.
    bool andKeyword() {
        skipSpace();
        if (consume("&&")) return true;
        const std::size_t save = pos_;
        if (HVText::asciiLowercased(identifier()) == "and") return true;
        pos_ = save;
        return false;
    }

    bool expression(std::vector<Predicate::Comparison>& out, int depth) {
        // depth rises by one for each opening parenthesis, so more than 32 nested groups fail
        // instead of recursing further.
        if (depth > kMaxDepth) return fail("nested too deeply");
        do {
            if (!term(out, depth)) return false;
        } while (andKeyword());
        return true;
    }

    bool term(std::vector<Predicate::Comparison>& out, int depth) {
        // The comparisons of a group are appended to the same list; this is sound only because AND
        // is the only joiner.
        if (consume("(")) {
            if (!expression(out, depth + 1)) return false;
            return consume(")") || fail("missing )");
        }
        const std::string key(identifier());
        if (key.empty()) return fail("expected a key");
        // '==' is tried before '='; otherwise '=' would match and leave a second '=' in front of
        // the value.
        if (!consume("==") && !consume("=")) return fail("expected ==");
        PredicateArgument value;
        if (!readValue(value)) return false;
        out.push_back({key, std::move(value)});
        return true;
    }

    bool readValue(PredicateArgument& value) {
        skipSpace();
        // %@ is checked first and takes the next unused argument whatever its type; a
        // ManagedObject value can enter only this way.
        if (consume("%@")) {
            if (nextArg_ >= args_.size()) return fail("too few arguments for %@");
            value = std::move(args_[nextArg_++]);
            return true;
        }
        if (pos_ < text_.size() && (text_[pos_] == '\'' || text_[pos_] == '"')) return quoted(value);
        if (pos_ < text_.size() &&
            (std::isdigit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '-' || text_[pos_] == '+')) {
            return number(value);
        }
        // Bare words are case-insensitive. Anything other than the boolean and none words, such as
        // another key, is refused.
        const std::string word = HVText::asciiLowercased(identifier());
        if (word == "true" || word == "yes") {
            value = StoreValue(true);
        } else if (word == "false" || word == "no") {
            value = StoreValue(false);
        } else if (word == "nil" || word == "null") {
            value = StoreValue();
        } else {
            return fail("expected a value");
        }
        return true;
    }

    bool quoted(PredicateArgument& value) {
        const char quote = text_[pos_++];
        std::string s;
        while (pos_ < text_.size() && text_[pos_] != quote) {
            // A backslash keeps the next character literally, so 'it\'s' reads as it's.
            if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
            s.push_back(text_[pos_++]);
        }
        if (pos_ >= text_.size()) return fail("unterminated string");
        ++pos_;
        value = StoreValue(std::move(s));
        return true;
    }

    bool number(PredicateArgument& value) {
        const std::size_t start = pos_;
        // A dot, e or E marks the token as real, and a sign counts only right after e. For
        // example, '-1.5e+3' reads as the double -1500, while '42' reads as an integer.
        if (text_[pos_] == '-' || text_[pos_] == '+') ++pos_;
        bool real = false;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (std::isdigit(static_cast<unsigned char>(c))) {
                ++pos_;
            } else if (c == '.' || c == 'e' || c == 'E' ||
                       ((c == '-' || c == '+') && (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E'))) {
                real = true;
                ++pos_;
            } else {
                break;
            }
        }
        const std::string token(text_.substr(start, pos_ - start));
        char* end = nullptr;
        errno = 0;
        if (real) {
            const double d = std::strtod(token.c_str(), &end);
            // The whole token must convert. '1.2.3' stops strtod at the second dot, leaving *end
            // non-zero, and overflow sets errno; both fail.
            if (*end || errno) return fail("bad number");
            value = StoreValue(d);
        } else {
            const long long i = std::strtoll(token.c_str(), &end, 10);
            if (*end || errno || token == "-" || token == "+") return fail("bad number");
            value = StoreValue(static_cast<std::int64_t>(i));
        }
        return true;
    }

    std::string_view text_;
    std::vector<PredicateArgument>& args_;
    std::size_t pos_ = 0;
    std::size_t nextArg_ = 0;
    std::string reason_;
};

// Only a StoreValue argument can match an attribute value; an object argument never does.
bool argumentMatches(const PredicateArgument& expected, const StoreValue& actual) {
    const auto* value = std::get_if<StoreValue>(&expected);
    return value && StoreValue::predicateEqual(actual, *value);
}

}  // namespace

Predicate Predicate::comparison(std::string key, PredicateArgument value) {
    Predicate p;
    p.comparisons_.push_back({std::move(key), std::move(value)});
    return p;
}

Predicate Predicate::andPredicate(const Predicate& a, const Predicate& b) {
    Predicate p = a;
    p.comparisons_.insert(p.comparisons_.end(), b.comparisons_.begin(), b.comparisons_.end());
    return p;
}

std::optional<Predicate> Predicate::predicateWithFormat(std::string_view format,
                                                        std::vector<PredicateArgument> arguments, HVError* error) {
    Predicate p;
    Parser parser(format, arguments);
    if (!parser.parse(p.comparisons_)) {
        if (error) {
            *error = HVError{"HVObjectStoreErrorDomain", 9,
                             fmt::format("Unable to parse the format string \"{}\": {}", format, parser.reason())};
        }
        return std::nullopt;
    }
    return p;
}

bool Predicate::evaluateWithObject(const ManagedObject& object) const {
    const EntityDescription* entity = object.entity();
    // An object with no entity, or one that is no longer valid, matches nothing.
    if (!entity || !object.isValid()) return false;
    for (const auto& c : comparisons_) {
        // Attribute keys are tried first. A key that is neither an attribute nor a to-one
        // relationship makes the whole predicate false.
        if (entity->attributeIndex(c.key)) {
            if (!argumentMatches(c.value, object.valueForKey(c.key))) return false;
            continue;
        }
        const auto rel = entity->relationshipIndex(c.key);
        if (!rel || entity->relationships()[*rel].toMany) return false;
        const ManagedObject target = object.relatedObject(c.key);
        if (const auto* obj = std::get_if<ManagedObject>(&c.value)) {
            // An object argument matches the same object, or one with an equal object ID when the
            // argument's ID is permanent. A missing target or a null argument never matches.
            if (!target || !*obj ||
                !(target == *obj || (!obj->objectID().isTemporaryID() && target.objectID() == obj->objectID()))) {
                return false;
            }
        } else if (!std::get<StoreValue>(c.value).isNone() || target) {
            return false;
        }
    }
    return true;
}

bool Predicate::evaluateWithDictionary(const Plist& dictionary) const {
    for (const auto& c : comparisons_) {
        const Plist* value = dictionary.get(c.key);
        // A key missing from the dictionary is compared as an empty StoreValue.
        if (!argumentMatches(c.value, value ? StoreValue::fromPlist(*value) : StoreValue())) return false;
    }
    return true;
}

std::string Predicate::predicateFormat() const {
    std::string out;
    for (std::size_t i = 0; i < comparisons_.size(); ++i) {
        const auto& c = comparisons_[i];
        // The list is flat, so the comparisons are rejoined with AND and no parentheses.
        if (i) out += " AND ";
        const auto* obj = std::get_if<ManagedObject>(&c.value);
        out += fmt::format("{} == {}", c.key, obj ? obj->description() : std::get<StoreValue>(c.value).description());
    }
    return out;
}

}  // namespace hv
