// Active Directory's own value types and reasons: objectGUID and objectSid values, and the codes AD puts in its
// diagnostic messages.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <varnel/ldap/export.hpp>
#include <varnel/ldap/filter.hpp>
#include <varnel/ldap/modification.hpp>
#include <varnel/ldap/types.hpp>

namespace Varnel::Ldap {

/// An objectGUID: 16 bytes as Active Directory stores them (the first three fields little-endian), and the text
/// form AD's tools show, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (the fields in their numeric order). A value
/// type: copied, compared and hashed by its bytes.
///
///     const ObjectGuid guid = ObjectGuid::FromBytes(entry->get_Attributes()->get_Item("objectGUID")
///                                                       ->get_Values()->get_Item(0)->get_BinaryValue());
///     client.Search(base, guid.ToFilter().ToString());  // the same entry, found by its GUID
class VARNEL_LDAP_EXPORT ObjectGuid {
public:
    /// The nil GUID (all zero).
    ObjectGuid() noexcept = default;
    /// From a value's 16 bytes.
    /// @throws ArgumentException for any other length.
    static ObjectGuid FromBytes(std::span<const std::uint8_t> bytes);
    /// From the text form, with or without braces, in either letter case.
    /// @throws ArgumentException for anything else.
    static ObjectGuid Parse(std::string_view text);

    /// The 16 bytes as AD stores them: what a value holds and what a filter compares.
    [[nodiscard]] ByteArray ToBytes() const;
    /// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
    [[nodiscard]] std::string ToString() const;
    /// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, as Windows writes a GUID.
    [[nodiscard]] std::string ToBracedString() const;
    /// (attribute=the 16 bytes, escaped): the filter that finds the entry with this GUID.
    [[nodiscard]] Filter ToFilter(std::string_view attribute = "objectGUID") const;
    /// A hash of the bytes (std::hash uses it).
    [[nodiscard]] std::size_t GetHashCode() const noexcept;

    /// By bytes.
    /// @{
    friend bool operator==(const ObjectGuid&, const ObjectGuid&) noexcept = default;
    friend std::strong_ordering operator<=>(const ObjectGuid&, const ObjectGuid&) noexcept = default;
    /// @}

private:
    std::array<std::uint8_t, 16> m_bytes{};
};

/// A security identifier (objectSid, tokenGroups...): revision 1, a 48-bit identifier authority and up to 15
/// sub-authorities, from the binary form AD stores and to and from the text form "S-1-5-21-...". A value type:
/// copied, compared and hashed by its parts.
class VARNEL_LDAP_EXPORT SecurityIdentifier {
public:
    /// S-1-0 (revision 1, authority 0, no sub-authority).
    SecurityIdentifier() noexcept = default;
    /// From a value's bytes: revision, count, authority (big-endian), then each sub-authority (little-endian).
    /// @throws ArgumentException for bytes that are not one whole SID.
    static SecurityIdentifier FromBytes(std::span<const std::uint8_t> bytes);
    /// From "S-1-5-21-1004336348-1177238915-682003330-512" (the authority in decimal, or hexadecimal 0x...
    /// when it needs more than 32 bits, as Windows writes it).
    /// @throws ArgumentException for anything else.
    static SecurityIdentifier Parse(std::string_view text);

    /// The binary form AD stores.
    [[nodiscard]] ByteArray ToBytes() const;
    /// "S-1-5-21-...".
    [[nodiscard]] std::string ToString() const;
    /// (attribute=the binary form, escaped): the filter that finds the entry with this SID.
    [[nodiscard]] Filter ToFilter(std::string_view attribute = "objectSid") const;
    /// The identifier authority (5 for NT authority).
    [[nodiscard]] std::uint64_t get_IdentifierAuthority() const noexcept { return m_authority; }
    /// The sub-authorities in order.
    [[nodiscard]] std::span<const std::uint32_t> get_SubAuthorities() const noexcept {
        return {m_subAuthorities.data(), m_count};
    }
    /// The relative identifier: the last sub-authority (512 for Domain Admins); absent without one.
    [[nodiscard]] std::optional<std::uint32_t> get_Rid() const noexcept;
    /// A hash of the parts (std::hash uses it).
    [[nodiscard]] std::size_t GetHashCode() const noexcept;

    /// By parts.
    /// @{
    friend bool operator==(const SecurityIdentifier&, const SecurityIdentifier&) noexcept = default;
    friend std::strong_ordering operator<=>(const SecurityIdentifier&, const SecurityIdentifier&) noexcept = default;
    /// @}

private:
    std::uint64_t m_authority = 0;
    std::uint8_t m_count = 0;
    std::array<std::uint32_t, 15> m_subAuthorities{};  // those past m_count are zero
};

/// Why Active Directory refused a bind: the "data NNN" of its diagnostic message (hexadecimal, e.g. "data 52e").
enum class ActiveDirectoryBindReason : std::int32_t {
    /// 525: the user does not exist.
    NoSuchUser = 0x525,
    /// 52e: the password (or the user name) is wrong.
    WrongPassword = 0x52e,
    /// 530: not permitted to log on at this time.
    LogonHoursRestricted = 0x530,
    /// 531: not permitted to log on at this workstation.
    WorkstationRestricted = 0x531,
    /// 532: the password has expired.
    PasswordExpired = 0x532,
    /// 533: the account is disabled.
    AccountDisabled = 0x533,
    /// 701: the account has expired.
    AccountExpired = 0x701,
    /// 773: the user must change the password before logging on.
    PasswordMustChange = 0x773,
    /// 775: the account is locked out.
    AccountLockedOut = 0x775,
};

/// The words for a bind reason ("wrong password", "account locked out", ...).
VARNEL_LDAP_EXPORT std::string_view ToString(ActiveDirectoryBindReason reason) noexcept;

/// What an Active Directory diagnostic message says in its codes: "0000052D: Constraint violation - ..." (a
/// Windows error code first) and "80090308: LdapErr: DSID-0C09041C, comment: AcceptSecurityContext error, data
/// 52e, v4563" (the "data" of a refused bind).
struct VARNEL_LDAP_EXPORT ActiveDirectoryDiagnostic {
    /// The leading code, e.g. 0x52D (ERROR_PASSWORD_RESTRICTION: the new password does not meet the policy),
    /// 0x56 (ERROR_INVALID_PASSWORD: the old password is wrong), 0x80090308 (a refused bind).
    std::uint32_t code = 0;
    /// The "data" value, when the message has one.
    std::optional<std::uint32_t> data{};
    /// `data` named, when it is one of the known bind reasons.
    std::optional<ActiveDirectoryBindReason> bindReason{};

    /// Reads a diagnostic message; absent when it does not start with AD's eight hexadecimal digits and a colon.
    static std::optional<ActiveDirectoryDiagnostic> Parse(std::string_view message);
};

/// A password as Active Directory's unicodePwd takes it: in double quotes, in UTF-16LE.
/// @throws EncodingException (via Encoding) for text that is not valid UTF-8.
VARNEL_LDAP_EXPORT ByteArray EncodeActiveDirectoryPassword(std::string_view password);

/// The changes of a user's own password change on Active Directory, for one modify request
/// (Client::Modify): the old unicodePwd deleted and the new one added, which AD accepts only together and only
/// over a protected connection (LDAPS, StartTLS, or a signed and sealed SASL bind; otherwise it answers 53,
/// unwillingToPerform). A wrong old password is refused with constraintViolation and
/// ActiveDirectoryDiagnostic::code 0x56; a new one the policy refuses, with code 0x52D.
///
///     client.Modify(userDn, ActiveDirectoryPasswordChange(oldPassword, newPassword));
VARNEL_LDAP_EXPORT std::vector<Modification> ActiveDirectoryPasswordChange(std::string_view oldPassword,
                                                                           std::string_view newPassword);

/// The change of an administrator's password reset on Active Directory: unicodePwd replaced (the same
/// protection needed; the reset right on the user, not the old password).
VARNEL_LDAP_EXPORT Modification ActiveDirectoryPasswordReset(std::string_view newPassword);

}  // namespace Varnel::Ldap

/// Hashing by bytes, for unordered containers.
template <>
struct std::hash<Varnel::Ldap::ObjectGuid> {
    /// The hash of the GUID's bytes.
    std::size_t operator()(const Varnel::Ldap::ObjectGuid& guid) const noexcept { return guid.GetHashCode(); }
};

/// Hashing by parts, for unordered containers.
template <>
struct std::hash<Varnel::Ldap::SecurityIdentifier> {
    /// The hash of the SID's parts.
    std::size_t operator()(const Varnel::Ldap::SecurityIdentifier& sid) const noexcept { return sid.GetHashCode(); }
};
