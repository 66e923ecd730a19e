// Search filters (RFC 4515) built from their parts, so that no value and no attribute name a caller passes in
// can change what the filter asks.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <varnel/ldap/export.hpp>

namespace Varnel::Ldap {

/// `value` as an RFC 4515 assertion value: the bytes as they are, except that '*', '(', ')', '\', NUL, the
/// other control characters, DEL and every byte from 0x80 up are written as '\' and two hex digits (upper
/// case), the rule of libldap's ldap_bv2escaped_filter_value. Non-ASCII text is therefore escaped byte by byte
/// ("Łukasz" gives "\C5\81ukasz"): the server decodes the escapes and matches the same UTF-8 bytes, and the
/// filter text stays printable ASCII whatever the value holds (binary values, malformed UTF-8, line breaks),
/// also where it is logged. For a value put into filter text by hand: "(cn=" + EscapeFilterValue(name) + ")".
/// Filter builds such texts for you.
[[nodiscard]] VARNEL_LDAP_EXPORT std::string EscapeFilterValue(std::string_view value);

/// A search filter whose text is always well-formed. It is made only by the functions below, which escape
/// every value (EscapeFilterValue) and accept as attribute names only RFC 4512 attribute descriptions (a
/// name such as "cn" or a numeric OID such as "2.5.4.3", each optionally followed by options such as
/// ";lang-en"). Anything else is refused with ArgumentException, before anything reaches a server. Values are
/// bytes: UTF-8 text or binary.
///
///     auto filter = Filter::Equal("objectClass", "person") && Filter::Equal("uid", userInput);
///     auto people = client.Search(base, filter);  // a Filter converts to the filter text Search takes
///
/// Nesting is bounded as for every search: a filter nested more than 1,000 levels deep (the depth of "(cn=x)"
/// is 1, of "(!(cn=x))" 2) is refused with ArgumentException when it is built.
///
/// An And or Or of no operand is RFC 4526's absolute true "(&)" or absolute false "(|)": an And of an empty
/// list of conditions matches every entry, an Or of an empty list none. OpenLDAP's server understands both;
/// a server that does not may refuse the search (protocol error) rather than guess.
///
/// Every factory throws ArgumentException for an attribute name that is not an attribute description, and
/// for a filter nested deeper than 1,000 levels.
///
/// @par Lifetime
/// A plain value: copy, compare (==, by text) and keep it freely.
/// @par Threads
/// A plain value: separate copies may be used on separate threads.
class VARNEL_LDAP_EXPORT Filter {
public:
    /// (attribute=value)
    /// @throws ArgumentException for an attribute name that is not an attribute description.
    [[nodiscard]] static Filter Equal(std::string_view attribute, std::string_view value);
    /// (attribute=*): the entry has the attribute.
    /// @throws ArgumentException for an attribute name that is not an attribute description.
    [[nodiscard]] static Filter Present(std::string_view attribute);
    /// (attribute=initial*any1*any2*final): the value starts with `initial`, holds the `any` parts in this
    /// order after it, and ends with `final`. An empty initial or final means none, and empty any parts are
    /// left out.
    /// @throws ArgumentException when no part is left (that would be Present), or for an attribute name that
    ///     is not an attribute description.
    /// @{
    [[nodiscard]] static Filter Substrings(std::string_view attribute, std::string_view initial,
                                           std::initializer_list<std::string_view> any, std::string_view final);
    [[nodiscard]] static Filter Substrings(std::string_view attribute, std::string_view initial,
                                           std::span<const std::string_view> any, std::string_view final);
    [[nodiscard]] static Filter Substrings(std::string_view attribute, std::string_view initial,
                                           std::span<const std::string> any, std::string_view final);
    /// @}
    /// (attribute>=value), in the attribute's ordering.
    /// @throws ArgumentException for an attribute name that is not an attribute description.
    [[nodiscard]] static Filter GreaterOrEqual(std::string_view attribute, std::string_view value);
    /// (attribute<=value), in the attribute's ordering.
    /// @throws ArgumentException for an attribute name that is not an attribute description.
    [[nodiscard]] static Filter LessOrEqual(std::string_view attribute, std::string_view value);
    /// (attribute~=value): approximately equal, as the server defines it.
    /// @throws ArgumentException for an attribute name that is not an attribute description.
    [[nodiscard]] static Filter Approx(std::string_view attribute, std::string_view value);
    /// (attribute:dn:matchingRule:=value): the value matched with `matchingRule` (a name or numeric OID), and
    /// with dnAttributes also against the attributes of the entry's DN. Either the attribute or the matching
    /// rule may be empty, not both.
    /// @throws ArgumentException when both are empty, or for a name that is not an attribute description or a
    ///     matching rule's name or OID.
    [[nodiscard]] static Filter Extensible(std::string_view attribute, std::string_view matchingRule,
                                           std::string_view value, bool dnAttributes = false);
    /// (&f1f2...): every operand matches. No operand: "(&)", which matches every entry.
    /// @throws ArgumentException for a result nested deeper than 1,000 levels.
    /// @{
    [[nodiscard]] static Filter And(std::initializer_list<Filter> operands);
    [[nodiscard]] static Filter And(std::span<const Filter> operands);
    /// @}
    /// (|f1f2...): some operand matches. No operand: "(|)", which matches no entry.
    /// @throws ArgumentException for a result nested deeper than 1,000 levels.
    /// @{
    [[nodiscard]] static Filter Or(std::initializer_list<Filter> operands);
    [[nodiscard]] static Filter Or(std::span<const Filter> operands);
    /// @}
    /// (!f): the operand does not match.
    /// @throws ArgumentException for a result nested deeper than 1,000 levels.
    [[nodiscard]] static Filter Not(const Filter& operand);

    /// The filter text, e.g. "(&(objectClass=person)(uid=jd\2A))".
    /// @{
    [[nodiscard]] const std::string& ToString() const& noexcept { return m_text; }
    [[nodiscard]] std::string ToString() && noexcept { return std::move(m_text); }
    /// @}
    /// The text, so that a Filter can be passed wherever the library takes filter text
    /// (Client::Search, Client::SearchStream).
    /// @{
    operator std::string() const& { return m_text; }
    operator std::string() && noexcept { return std::move(m_text); }
    /// @}

    /// The same text.
    friend bool operator==(const Filter& a, const Filter& b) noexcept { return a.m_text == b.m_text; }

    /// a && b is And({a, b}), a || b is Or({a, b}), !a is Not(a); both operands are always evaluated. Chains
    /// stay flat: a && b && c is (&abc), not (&(&ab)c), and adds to the text in place when the left operand
    /// is a temporary.
    /// @throws ArgumentException for a result nested deeper than 1,000 levels.
    /// @{
    friend VARNEL_LDAP_EXPORT Filter operator&&(Filter a, const Filter& b);
    friend VARNEL_LDAP_EXPORT Filter operator||(Filter a, const Filter& b);
    friend VARNEL_LDAP_EXPORT Filter operator!(const Filter& a);
    /// @}

private:
    enum class Kind : unsigned char { Item, And, Or, Not };

    Filter(std::string text, Kind kind, std::size_t depth) noexcept
        : m_text(std::move(text)), m_kind(kind), m_depth(depth) {}
    static Filter item(std::string_view attribute, std::string_view op, std::string_view value);
    static Filter list(Kind kind, std::span<const Filter> operands);
    static Filter joined(Kind kind, Filter a, const Filter& b);

    std::string m_text;
    Kind m_kind;
    std::size_t m_depth;  // the nesting of parentheses in m_text
};

}  // namespace Varnel::Ldap
