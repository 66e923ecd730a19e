// Distinguished names (RFC 4514) as values: read from text, taken apart, built, compared and written back.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <varnel/ldap/export.hpp>

namespace Varnel::Ldap {

/// One attribute type and value of an RDN ("cn=Smith\, Joe" is {"cn", "Smith, Joe"}).
struct AttributeTypeAndValue {
    /// The attribute type as written: a name ("cn") or a numeric OID ("2.5.4.3").
    std::string type{};
    /// The value's bytes with the DN's escapes removed: UTF-8 for text. For a value written in the \#hex form,
    /// the BER encoding that the hex digits stand for (tag, length and contents, e.g. 04 02 48 69 for
    /// "\#04024869"), with `ber` set.
    std::string value{};
    /// True when `value` holds a BER encoding (the \#hex form); such a value is written as \#hex again.
    bool ber = false;
};

/// One RDN: one attribute type and value, or several for a multi-valued RDN ("OU=Sales+CN=J. Smith").
///
/// Equality (==) is the one DistinguishedName describes; the order of the pairs of a multi-valued RDN does not
/// count.
///
/// @par Lifetime
/// A plain value: copy and keep it freely.
/// @par Threads
/// A plain value: separate copies may be used on separate threads.
class VARNEL_LDAP_EXPORT RelativeDistinguishedName {
public:
    /// An RDN of the pairs given, in this order.
    /// @throws ArgumentException when there is no pair, a type is not an attribute type name or numeric OID,
    ///     or a BER value is not exactly one BER element (tag, definite length and as many content bytes as the
    ///     length says).
    explicit RelativeDistinguishedName(std::vector<AttributeTypeAndValue> pairs);
    /// The same from a list: Rdn({{"ou", "Sales"}, {"cn", "J. Smith"}}).
    /// @throws ArgumentException as the constructor from a vector.
    explicit RelativeDistinguishedName(std::initializer_list<AttributeTypeAndValue> pairs)
        : RelativeDistinguishedName(std::vector<AttributeTypeAndValue>(pairs)) {}
    /// An RDN of one pair: RelativeDistinguishedName("cn", "Smith, Joe"). The value is bytes, escaped as needed
    /// when written.
    /// @throws ArgumentException when `type` is not an attribute type name or numeric OID.
    RelativeDistinguishedName(std::string_view type, std::string_view value);

    /// Reads the text of one RDN ("cn=Smith\, Joe", "OU=Sales+CN=J. Smith").
    /// @throws ArgumentException when it is not exactly one RDN, or is longer than
    ///     DistinguishedName::MaxTextSize.
    [[nodiscard]] static RelativeDistinguishedName Parse(std::string_view text);

    /// The pairs, in the order written.
    [[nodiscard]] const std::vector<AttributeTypeAndValue>& get_Pairs() const noexcept { return m_pairs; }
    /// The RDN in the string form of DistinguishedName::ToString.
    [[nodiscard]] std::string ToString() const;

    /// The same RDN, as DistinguishedName's equality compares RDNs.
    friend VARNEL_LDAP_EXPORT bool operator==(const RelativeDistinguishedName& a, const RelativeDistinguishedName& b);

private:
    friend class DistinguishedName;
    struct Trusted {};
    RelativeDistinguishedName(std::vector<AttributeTypeAndValue> pairs, Trusted) noexcept : m_pairs(std::move(pairs)) {}
    /// What equality compares: every pair's type and value in their compared forms, in one order.
    [[nodiscard]] std::string key() const;

    std::vector<AttributeTypeAndValue> m_pairs;
};

using Rdn = RelativeDistinguishedName;

/// A distinguished name: its RDNs from the entry's own (leftmost) to the one below the root. The default
/// value is the root DN "" (no RDN).
///
///     DistinguishedName people("ou=People,dc=example,dc=com");
///     DistinguishedName jane = people.Child(Rdn("cn", userInput));  // any value: escaped where needed
///     client.Search(jane.ToString(), "(objectClass=*)", Scope::Base);
///     entry->get_DistinguishedName() == jane;  // the server's spelling or another: same name
///
/// Text is read with libldap's parser in the LDAPv3 syntax (RFC 4514): spaces around ',', '+' and '=' are
/// allowed, escapes in both forms (\, and \2C), UTF-8 as is or escaped, \#hex BER values. A text that is not
/// such a DN is refused with ArgumentException naming the text and libldap's reason (older forms such as
/// ';' between RDNs or quoted values are refused as well). A \#hex value must be exactly one BER element with a
/// definite length (tag, length and as many content bytes as the length says) with nothing but spaces after
/// its hex digits: "cn=#", "cn=# a", "cn=#0402" and "cn=#04024869 a" are refused, where libldap would read
/// an empty or cut value and drop the rest. A text longer than MaxTextSize is refused before it is parsed.
///
/// ToString writes the LDAPv3 string form the library uses for every DN it builds (Entry::get_DN after a
/// Move or Rename): RDNs joined by ", ", multi-valued RDNs joined by '+', types as written, UTF-8 kept as
/// UTF-8. In values, ",", "+", '"', "\", "<", ">", ";" and "=" are escaped as '\' and two hex digits, as are
/// a leading '\#', leading and trailing spaces, NUL and the other control characters, DEL and bytes that are
/// not well-formed UTF-8; BER values are written \#hex. The text read back is the same DN, with the same bytes
/// in every value.
///
/// Equality (==) is what a directory means by the same name for the naming attributes in common use (cn,
/// ou, o, dc, uid, c, l, st, street, all matched ignoring case): types compare ignoring letter case, with the
/// names RFC 4514 lists (CN, L, ST, O, OU, C, STREET, DC, UID and their long forms such as commonName) equal
/// to their numeric OIDs; values compare ignoring letter case (full Unicode case folding, as the library
/// compares attribute names), with leading and trailing spaces ignored and runs of spaces counted as one;
/// how a value was escaped or spaced in the text does not count. BER values equal only the same BER bytes.
/// For an attribute whose values are case-sensitive this can call two different names the same; the server
/// decides with the attribute's own matching rule. Hash and std::hash agree with ==.
///
/// @par Lifetime
/// A plain value: copy and keep it freely.
/// @par Threads
/// A plain value: separate copies may be used on separate threads.
class VARNEL_LDAP_EXPORT DistinguishedName {
public:
    /// The longest DN text (in bytes) Parse and Rdn::Parse read, and the library hands to libldap's parser
    /// anywhere: 32 KiB, far above any real DN. libldap's parser takes time that grows with the square of the
    /// number of RDNs (seconds for a few megabytes of text); at this size it stays near a millisecond.
    static constexpr std::size_t MaxTextSize = std::size_t{32} * 1024;

    /// The root DN "".
    DistinguishedName() noexcept = default;
    /// Parse(text).
    /// @throws ArgumentException as Parse.
    explicit DistinguishedName(std::string_view text);
    /// The DN of these RDNs, the entry's own first.
    explicit DistinguishedName(std::vector<RelativeDistinguishedName> rdns) noexcept : m_rdns(std::move(rdns)) {}

    /// Reads a DN in the LDAPv3 syntax.
    /// @throws ArgumentException when `text` is not one (or holds a NUL character: write it \\00), or is longer
    ///     than MaxTextSize.
    [[nodiscard]] static DistinguishedName Parse(std::string_view text);

    /// The RDNs, the entry's own (leftmost) first.
    [[nodiscard]] const std::vector<RelativeDistinguishedName>& get_Rdns() const noexcept { return m_rdns; }
    /// True for the root DN "".
    [[nodiscard]] bool IsEmpty() const noexcept { return m_rdns.empty(); }
    /// The DN without its first RDN: the parent entry's.
    /// @throws InvalidOperationException for the root DN, which has no parent.
    [[nodiscard]] DistinguishedName Parent() const;
    /// The DN of the entry named `rdn` below this one.
    [[nodiscard]] DistinguishedName Child(const RelativeDistinguishedName& rdn) const;
    /// True when this DN lies strictly below `ancestor` (a DN is not its own descendant); every DN but the root
    /// lies below the root DN.
    [[nodiscard]] bool IsDescendantOf(const DistinguishedName& ancestor) const;

    /// The LDAPv3 string form (see above); "" for the root DN.
    [[nodiscard]] std::string ToString() const;

    /// `value` written as an RDN value, escaped as ToString escapes it: "cn=" + EscapeValue(name) is an RDN
    /// whose value is exactly `name`, whatever bytes it holds.
    [[nodiscard]] static std::string EscapeValue(std::string_view value);

    /// A hash that agrees with ==.
    [[nodiscard]] std::size_t Hash() const;

    /// The same name, as described above.
    friend VARNEL_LDAP_EXPORT bool operator==(const DistinguishedName& a, const DistinguishedName& b);

private:
    std::vector<RelativeDistinguishedName> m_rdns;
};

}  // namespace Varnel::Ldap

/// DistinguishedName::Hash, for unordered containers.
template <>
struct std::hash<Varnel::Ldap::DistinguishedName> {
    /// dn.Hash().
    std::size_t operator()(const Varnel::Ldap::DistinguishedName& dn) const { return dn.Hash(); }
};
