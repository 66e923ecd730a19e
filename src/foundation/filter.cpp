/*
 * Builds LDAP search filter strings in RFC 4515 text form from typed parts. A Filter carries its
 * text, its kind (Item, And, Or or Not) and its nesting depth. The leaf factories check the
 * attribute description, escape each value through appendEscaped and return an Item of depth 1.
 * And, Or and Not wrap their operands and set the depth to the deepest operand plus one, throwing
 * ArgumentException above c_maxFilterDepth. The && and || operators flatten operands of the same
 * kind, so a && b && c yields one (&...) list rather than nested ones. EscapeFilterValue exposes
 * the same escaping for callers who write filter text themselves.
 */
#include <varnel/ldap/exceptions.hpp>
#include <varnel/ldap/filter.hpp>

#include <algorithm>

#include "foundation/attribute_syntax.hpp"
#include "foundation/errors.hpp"
#include "foundation/filter_depth.hpp"

namespace Varnel::Ldap {

namespace {

// The bytes ldap_bv2escaped_filter_value escapes: the ones RFC 4515 requires ('*', '(', ')', '\', NUL), the
// control characters, DEL, and everything outside ASCII, so that the text stays printable.
constexpr bool needsEscape(unsigned char c) noexcept {
    // The test is on unsigned bytes, so every byte of a multi-byte UTF-8 character is escaped. For
    // example, 'é' (C3 A9) becomes \C3\A9. NUL falls under c < 0x20.
    return c < 0x20 || c >= 0x7F || c == '*' || c == '(' || c == ')' || c == '\\';
}

// Makes two passes: the first sizes the output so that a single reserve suffices. Each escaped
// byte grows from 1 character to 3, hence the +2. For example, "a*b" gives length 5 and "a\2Ab".
void appendEscaped(std::string& out, std::string_view value) {
    static constexpr char c_hex[] = "0123456789ABCDEF";
    std::size_t length = value.size();
    for (const char c : value) length += needsEscape(static_cast<unsigned char>(c)) ? 2U : 0U;
    out.reserve(out.size() + length);
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (needsEscape(byte)) {
            out += '\\';
            // High nibble first, then the low one, in uppercase. '*' (0x2A) becomes \, 2, A.
            out += c_hex[byte >> 4];
            out += c_hex[byte & 0x0F];
        } else {
            out += c;
        }
    }
}

// Validation is left to isAttributeDescription; the attribute text is never escaped, so anything
// that passes this check is copied into the filter verbatim.
void checkAttribute(std::string_view attribute) {
    if (!isAttributeDescription(attribute)) {
        throw ArgumentException("The attribute " + quoted(attribute) +
                                " is not an attribute description (a name or numeric OID with options).");
    }
}

// The limit is on the resulting depth; a filter of exactly c_maxFilterDepth levels is accepted.
void checkDepth(std::size_t depth) {
    if (depth > c_maxFilterDepth) {
        throw ArgumentException("The filter is nested more than " + std::to_string(c_maxFilterDepth) + " levels deep.");
    }
}

}  // namespace

// An empty value gives an empty string.
std::string EscapeFilterValue(std::string_view value) {
    std::string out;
    appendEscaped(out, value);
    return out;
}

// Shared by Equal, GreaterOrEqual, LessOrEqual and Approx. The reserve counts the two parentheses
// but not the escapes; appendEscaped reserves again for those.
Filter Filter::item(std::string_view attribute, std::string_view op, std::string_view value) {
    checkAttribute(attribute);
    std::string text;
    text.reserve(attribute.size() + op.size() + value.size() + 2);
    text += '(';
    text += attribute;
    text += op;
    appendEscaped(text, value);
    text += ')';
    // A single comparison is one level of parentheses, so leaves start at depth 1.
    return Filter(std::move(text), Kind::Item, 1);
}

Filter Filter::Equal(std::string_view attribute, std::string_view value) { return item(attribute, "=", value); }

// The only builder that writes an unescaped '*' right after '='. Equal("cn", "*") escapes the star
// to \2A and so matches a literal asterisk, not presence.
Filter Filter::Present(std::string_view attribute) {
    checkAttribute(attribute);
    std::string text;
    text.reserve(attribute.size() + 4);
    text += '(';
    text += attribute;
    text += "=*)";
    return Filter(std::move(text), Kind::Item, 1);
}

Filter Filter::GreaterOrEqual(std::string_view attribute, std::string_view value) {
    return item(attribute, ">=", value);
}

Filter Filter::LessOrEqual(std::string_view attribute, std::string_view value) { return item(attribute, "<=", value); }

Filter Filter::Approx(std::string_view attribute, std::string_view value) { return item(attribute, "~=", value); }

namespace {

// A template so that the string_view and std::string span overloads share one body.
template <class Part>
std::string substringsText(std::string_view attribute, std::string_view initial, std::span<const Part> any,
                           std::string_view final) {
    checkAttribute(attribute);
    // Only non-empty any parts count; the loop below skips the empty ones as well.
    const bool someAny = std::any_of(any.begin(), any.end(), [](const Part& part) { return !part.empty(); });
    // With every part empty the text would be "(attr=*)", a presence filter. It is refused rather
    // than silently changing meaning, and the attribute in the message is cut to 64 characters.
    if (initial.empty() && final.empty() && !someAny) {
        throw ArgumentException("A substrings filter needs an initial, an any or a final part; (" +
                                std::string(attribute.substr(0, 64)) + "=*) is Filter::Present.");
    }
    // Layout is initial*any*...*final. For example, cn with initial "ab", any {"c"} and final "d"
    // gives (cn=ab*c*d); with only initial "ab" it gives (cn=ab*).
    std::string text = "(";
    text += attribute;
    text += '=';
    appendEscaped(text, initial);
    text += '*';
    for (const Part& part : any) {
        if (part.empty()) continue;  // "**" would be an empty part, which servers refuse; it means nothing
        appendEscaped(text, part);
        text += '*';
    }
    appendEscaped(text, final);
    text += ')';
    return text;
}

}  // namespace

Filter Filter::Substrings(std::string_view attribute, std::string_view initial,
                          std::initializer_list<std::string_view> any, std::string_view final) {
    // The span views the initializer_list's array, which lives until the end of the full
    // expression, longer than the call it is passed to.
    return Substrings(attribute, initial, std::span<const std::string_view>(any.begin(), any.size()), final);
}

Filter Filter::Substrings(std::string_view attribute, std::string_view initial, std::span<const std::string_view> any,
                          std::string_view final) {
    return Filter(substringsText(attribute, initial, any, final), Kind::Item, 1);
}

Filter Filter::Substrings(std::string_view attribute, std::string_view initial, std::span<const std::string> any,
                          std::string_view final) {
    return Filter(substringsText(attribute, initial, any, final), Kind::Item, 1);
}

// Produces (attr:dn:rule:=value) with each piece optional, except that there must be an attribute,
// a rule or both. For example, attribute cn, rule R and dnAttributes give (cn:dn:R:=value); with
// no attribute the text begins (:dn:R:=.
Filter Filter::Extensible(std::string_view attribute, std::string_view matchingRule, std::string_view value,
                          bool dnAttributes) {
    if (attribute.empty() && matchingRule.empty()) {
        throw ArgumentException("An extensible match needs an attribute, a matching rule or both.");
    }
    if (!attribute.empty()) checkAttribute(attribute);
    // The rule is only checked when present; an empty rule simply omits the :rule part.
    if (!matchingRule.empty() && !isOid(matchingRule)) {
        throw ArgumentException("The matching rule " + quoted(matchingRule) + " is not a name or numeric OID.");
    }
    std::string text = "(";
    text += attribute;
    if (dnAttributes) text += ":dn";
    if (!matchingRule.empty()) {
        text += ':';
        text += matchingRule;
    }
    text += ":=";
    appendEscaped(text, value);
    text += ')';
    return Filter(std::move(text), Kind::Item, 1);
}

// length starts at 3 for '(', the operator and ')'. An empty operand list gives "(&)" or "(|)" at
// depth 1, the absolute true and false filters of RFC 4526.
Filter Filter::list(Kind kind, std::span<const Filter> operands) {
    std::size_t length = 3;
    std::size_t deepest = 0;
    for (const Filter& f : operands) {
        length += f.m_text.size();
        deepest = std::max(deepest, f.m_depth);
    }
    // Checked before any text is built, so a too-deep list throws without allocating its result.
    checkDepth(deepest + 1);
    std::string text;
    text.reserve(length);
    text += '(';
    // Any kind other than And writes '|'; only And and Or reach this function.
    text += kind == Kind::And ? '&' : '|';
    for (const Filter& f : operands) text += f.m_text;
    text += ')';
    return Filter(std::move(text), kind, deepest + 1);
}

Filter Filter::And(std::initializer_list<Filter> operands) {
    return list(Kind::And, std::span<const Filter>(operands.begin(), operands.size()));
}
Filter Filter::And(std::span<const Filter> operands) { return list(Kind::And, operands); }
Filter Filter::Or(std::initializer_list<Filter> operands) {
    return list(Kind::Or, std::span<const Filter>(operands.begin(), operands.size()));
}
Filter Filter::Or(std::span<const Filter> operands) { return list(Kind::Or, operands); }

// Adds one level: "(!" and ")" around the operand, at its depth plus one.
Filter Filter::Not(const Filter& operand) {
    checkDepth(operand.m_depth + 1);
    std::string text;
    text.reserve(operand.m_text.size() + 3);
    text += "(!";
    text += operand.m_text;
    text += ')';
    return Filter(std::move(text), Kind::Not, operand.m_depth + 1);
}

// A list of the same kind on either side is opened up, so a chain of operators gives one flat list; the left
// one grows in place.
Filter Filter::joined(Kind kind, Filter a, const Filter& b) {
    // b's text can be opened only because every And or Or text starts with a two-character "(&" or
    // "(|" and ends with ')', as list and joined build them.
    const bool openB = b.m_kind == kind;
    // Strips the two-character prefix and the final ')'. For example, "(&(a=1)(b=2))" becomes
    // "(a=1)(b=2)".
    const std::string_view bText =
        openB ? std::string_view(b.m_text).substr(2, b.m_text.size() - 3) : std::string_view(b.m_text);
    // An opened b contributes its operands directly, so its own depth already counts them; a b
    // left whole becomes one operand, one level deeper.
    const std::size_t bDepth = openB ? b.m_depth : b.m_depth + 1;  // its depth as an operand of the list
    // a is taken by value, so when it is already a list of this kind its buffer is reused. The
    // closing ')' is dropped, b's part appended, and ')' put back.
    if (a.m_kind == kind) {
        const std::size_t depth = std::max(a.m_depth, bDepth);
        checkDepth(depth);
        // Example: (&(a=1)(b=2)) && (c=3) gives (&(a=1)(b=2)(c=3)), with depth max(2, 2) = 2.
        a.m_text.pop_back();
        a.m_text += bText;
        a.m_text += ')';
        a.m_depth = depth;
        return a;
    }
    // Here a becomes an operand and gains a level. For example, (a=1) && (b=2) gives (&(a=1)(b=2))
    // at depth 2.
    const std::size_t depth = std::max(a.m_depth + 1, bDepth);
    checkDepth(depth);
    std::string text;
    text.reserve(a.m_text.size() + bText.size() + 3);
    text += '(';
    text += kind == Kind::And ? '&' : '|';
    text += a.m_text;
    text += bText;
    text += ')';
    return Filter(std::move(text), kind, depth);
}

// a is by value, so in a chain like x && y && z each temporary result is moved in and grown in
// place.
Filter operator&&(Filter a, const Filter& b) { return Filter::joined(Filter::Kind::And, std::move(a), b); }
Filter operator||(Filter a, const Filter& b) { return Filter::joined(Filter::Kind::Or, std::move(a), b); }
// The same as Filter::Not: no double-negation folding, so !!f nests two levels.
Filter operator!(const Filter& a) { return Filter::Not(a); }

}  // namespace Varnel::Ldap
