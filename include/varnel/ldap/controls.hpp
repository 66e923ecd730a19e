// The controls the library knows by name: factories that make the Control a request carries, and readers
// that find and decode the controls a response carries. Any other control is sent and read as a plain Control.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <varnel/ldap/control.hpp>
#include <varnel/ldap/enums.hpp>
#include <varnel/ldap/export.hpp>
#include <varnel/ldap/types.hpp>

namespace Varnel::Ldap {

/// The OIDs of the controls below, and of the extended operations that go with them.
namespace ControlOid {
/// Password policy request and response (draft-behera-ldap-password-policy); both use this OID.
inline constexpr std::string_view PasswordPolicy = "1.3.6.1.4.1.42.2.27.8.5.1";
/// Server-side sort request (RFC 2891).
inline constexpr std::string_view ServerSortRequest = "1.2.840.113556.1.4.473";
/// Server-side sort response (RFC 2891).
inline constexpr std::string_view ServerSortResponse = "1.2.840.113556.1.4.474";
/// Virtual list view request (draft-ietf-ldapext-ldapv3-vlv).
inline constexpr std::string_view VirtualListViewRequest = "2.16.840.1.113730.3.4.9";
/// Virtual list view response (draft-ietf-ldapext-ldapv3-vlv).
inline constexpr std::string_view VirtualListViewResponse = "2.16.840.1.113730.3.4.10";
/// Proxied authorization (RFC 4370).
inline constexpr std::string_view ProxiedAuthorization = "2.16.840.1.113730.3.4.18";
/// Assertion (RFC 4528).
inline constexpr std::string_view Assertion = "1.3.6.1.1.12";
/// Pre-read (RFC 4527): the request and the response use this OID.
inline constexpr std::string_view PreRead = "1.3.6.1.1.13.1";
/// Post-read (RFC 4527): the request and the response use this OID.
inline constexpr std::string_view PostRead = "1.3.6.1.1.13.2";
/// Subtree delete (draft-armijo-ldap-treedelete).
inline constexpr std::string_view TreeDelete = "1.2.840.113556.1.4.805";
/// ManageDsaIT (RFC 3296).
inline constexpr std::string_view ManageDsaIT = "2.16.840.1.113730.3.4.2";
/// The control that puts a request into a transaction (RFC 5805).
inline constexpr std::string_view TransactionSpecification = "1.3.6.1.1.21.2";
/// The start transaction extended operation (RFC 5805).
inline constexpr std::string_view StartTransaction = "1.3.6.1.1.21.1";
/// The end transaction extended operation (RFC 5805).
inline constexpr std::string_view EndTransaction = "1.3.6.1.1.21.3";
/// The cancel extended operation (RFC 3909).
inline constexpr std::string_view Cancel = "1.3.6.1.1.8";
/// Active Directory's security descriptor flags: which parts of nTSecurityDescriptor a search returns.
inline constexpr std::string_view SecurityDescriptorFlags = "1.2.840.113556.1.4.801";
/// Active Directory's show deleted: deleted objects (tombstones) are found too.
inline constexpr std::string_view ShowDeleted = "1.2.840.113556.1.4.417";
/// Active Directory's DirSync: the changes since a cookie; the request and the response use this OID.
inline constexpr std::string_view DirSync = "1.2.840.113556.1.4.841";
}  // namespace ControlOid

/// What a DirSync search asks for (Controls::DirSync).
struct DirSyncRequest {
    /// AD's flags: 0x1 object security (only what the caller may read), 0x800 parents first, 0x2000 public data
    /// only, 0x80000000 incremental values (a multi-valued attribute's changed values only).
    std::uint32_t flags = 0;
    /// The most bytes of attributes in one answer; AD caps it (and takes 0 as its own limit).
    std::int32_t maxBytes = 0;
    /// The cookie of the last answer (DirSyncResult::cookie); empty for everything.
    ByteArray cookie{};
};

/// One key of a server-side sort (RFC 2891): the entries are ordered by `attribute`, in `direction`, with the
/// attribute's own ordering unless `orderingRule` (a matching rule name or OID) names another.
struct ServerSortKey {
    /// The attribute to sort by; must not be empty.
    std::string attribute;
    /// Ascending, or Descending (sent as reverseOrder TRUE).
    SortDirection direction = SortDirection::Ascending;
    /// The ordering matching rule; empty: the attribute's own.
    std::string orderingRule{};

    /// Equal attribute, direction and ordering rule.
    friend bool operator==(const ServerSortKey&, const ServerSortKey&) = default;
};

/// What a virtual list view request (draft-ietf-ldapext-ldapv3-vlv) asks for: a window of a sorted search's
/// results, `beforeCount` entries before the target entry and `afterCount` after it. The target is the entry
/// at `offset` (1 is the first; `contentCount` is the client's estimate of the list's size, 0 when it has
/// none), or, when `greaterThanOrEqual` is set, the first entry whose sort key is at least that value.
struct VirtualListViewRequest {
    /// Entries wanted before the target.
    std::int32_t beforeCount = 0;
    /// Entries wanted after the target.
    std::int32_t afterCount = 0;
    /// The target's position when targeting by offset.
    std::int32_t offset = 1;
    /// The client's estimate of the list's size (0: none); the server scales `offset` to its own count.
    std::int32_t contentCount = 0;
    /// When set, the target is the first entry whose sort key is at least this value, not `offset`.
    std::optional<std::string> greaterThanOrEqual{};
    /// The context the server's last VLV response returned (VirtualListViewResult::context), if any.
    std::optional<ByteArray> context{};

    /// Equal counts, target and context.
    friend bool operator==(const VirtualListViewRequest&, const VirtualListViewRequest&) = default;
};

/// The factories of the request controls. Each returns a Control ready to be sent; the criticality each
/// chooses is the one that keeps a server that ignores the control from doing something else than was asked.
namespace Controls {

/// The password policy request (draft-behera-ldap-password-policy): asks the server to say, in a response
/// control (PasswordPolicyState), how the bind or password change stood with its password policy. No value;
/// not critical, since a server without password policies can still answer the request itself.
[[nodiscard]] VARNEL_LDAP_EXPORT Control PasswordPolicy();

/// The server-side sort request (RFC 2891) for `keys`, in order of precedence; its value is made by libldap.
/// Not critical unless asked: a server that cannot sort then returns the entries unsorted, and says so in a
/// ServerSortResult.
/// @throws ArgumentException for no keys, a key without attribute, a text holding a NUL character, or a
///     direction that is neither Ascending nor Descending.
[[nodiscard]] VARNEL_LDAP_EXPORT Control ServerSort(std::span<const ServerSortKey> keys, bool critical = false);

/// The virtual list view request (draft-ietf-ldapext-ldapv3-vlv) for `request`; its value is made by
/// libldap. Critical: a server that cannot give the window must refuse rather than return the whole list.
/// The search must carry a ServerSort control too.
/// @throws ArgumentException for a negative count or offset, or a target value holding a NUL character.
[[nodiscard]] VARNEL_LDAP_EXPORT Control VirtualListView(const VirtualListViewRequest& request);

/// The proxied authorization control (RFC 4370): the request runs with the rights of `authorizationId`
/// ("dn:<DN>" or "u:<name>"; empty: anonymous). The value is the authorization identity's bytes as they
/// are. Always critical, as RFC 4370 requires: run with the binding identity's rights instead, the request
/// could do what the proxied identity may not.
[[nodiscard]] VARNEL_LDAP_EXPORT Control ProxiedAuthorization(std::string_view authorizationId);

/// The assertion control (RFC 4528): the request is applied only if the target entry matches `filter`, else
/// it fails with assertionFailed (122). The filter is encoded by libldap. Critical unless asked otherwise: a
/// server that ignored the control would apply the request unconditionally.
/// @throws ArgumentException for a filter libldap cannot parse (the message names it), an empty filter, or
///     one holding a NUL character.
[[nodiscard]] VARNEL_LDAP_EXPORT Control Assertion(const std::string& filter, bool critical = true);

/// The pre-read control (RFC 4527): the response to a modify, delete or rename carries the entry as it was
/// before the change, with `attributes` (empty: all user attributes), read with ReadEntry::FromPreRead.
/// Critical, as the change should not be made when the old entry cannot be returned.
/// @throws ArgumentException for an empty attribute name or one holding a NUL character.
[[nodiscard]] VARNEL_LDAP_EXPORT Control PreRead(const StringList& attributes = {});

/// The post-read control (RFC 4527): the response to an add, modify or rename carries the entry as it is
/// after the change, with `attributes` (empty: all user attributes), read with ReadEntry::FromPostRead.
/// Critical, for the same reason as PreRead.
/// @throws ArgumentException for an empty attribute name or one holding a NUL character.
[[nodiscard]] VARNEL_LDAP_EXPORT Control PostRead(const StringList& attributes = {});

/// The subtree delete control (draft-armijo-ldap-treedelete): a delete removes the entry with everything
/// under it. No value; critical, so that a server without it says so (unavailableCriticalExtension, 12)
/// instead of refusing with notAllowedOnNonLeaf (66), or deleting a leaf as if nothing had been asked.
[[nodiscard]] VARNEL_LDAP_EXPORT Control TreeDelete();

/// The ManageDsaIT control (RFC 3296): referral and other special entries are handled as ordinary entries
/// instead of being followed. No value; critical: a server that ignored it would answer with referrals
/// instead of acting on the entries themselves.
[[nodiscard]] VARNEL_LDAP_EXPORT Control ManageDsaIT();

/// The control that puts a request into a transaction (RFC 5805): the request belongs to the transaction
/// `transactionId` (the value of a start transaction response). The value is the identifier's bytes.
/// Critical: applied outside the transaction, the request would take effect at once.
[[nodiscard]] VARNEL_LDAP_EXPORT Control TransactionSpecification(ByteArray transactionId);

/// Active Directory's security descriptor flags control: a search that reads nTSecurityDescriptor gets the
/// parts `flags` names (0x1 owner, 0x2 group, 0x4 DACL, 0x8 SACL; the SACL needs a privilege the owner, group
/// and DACL do not). Critical: without it AD would send a descriptor the caller may not read whole, or none.
[[nodiscard]] VARNEL_LDAP_EXPORT Control SecurityDescriptorFlags(std::uint32_t flags = 0x7);

/// Active Directory's show deleted control: deleted objects (tombstones, under CN=Deleted Objects) are found
/// too. No value; critical.
[[nodiscard]] VARNEL_LDAP_EXPORT Control ShowDeleted();

/// Active Directory's DirSync control: a search of a naming context's root returns the objects changed since
/// the request's cookie (all of them with an empty one), and its response (DirSyncResult) the next cookie and
/// whether more changes wait. AD's way to follow changes, as content synchronisation (Client::Sync) is
/// elsewhere. Critical.
[[nodiscard]] VARNEL_LDAP_EXPORT Control DirSync(const DirSyncRequest& request);

}  // namespace Controls

/// The errors a password policy response control can report (draft-behera-ldap-password-policy). A value the
/// server sends outside this list is kept as it is; ToString calls it unknown.
enum class PasswordPolicyError : std::int32_t {
    PasswordExpired = 0,              ///< The password has expired; the bind is refused or limited.
    AccountLocked = 1,                ///< The account is locked.
    ChangeAfterReset = 2,             ///< The password was reset and must be changed before anything else.
    PasswordModNotAllowed = 3,        ///< The user may not change the password.
    MustSupplyOldPassword = 4,        ///< A password change must give the old password.
    InsufficientPasswordQuality = 5,  ///< The new password does not meet the quality rules.
    PasswordTooShort = 6,             ///< The new password is too short.
    PasswordTooYoung = 7,             ///< The password was changed too recently to be changed again.
    PasswordInHistory = 8             ///< The new password was used before.
};

/// A short English text for `error` ("account locked", "password expired", ...); "unknown password policy
/// error" for a value outside the list.
[[nodiscard]] VARNEL_LDAP_EXPORT std::string_view ToString(PasswordPolicyError error) noexcept;

/// What a password policy response control (draft-behera-ldap-password-policy) said about a bind or a
/// password change: a warning (the password expires soon, or grace logins remain) and an error, any of them
/// absent. The server sends it when the request carried Controls::PasswordPolicy().
struct VARNEL_LDAP_EXPORT PasswordPolicyState {
    /// The password expires in this time (warning timeBeforeExpiration).
    std::optional<std::chrono::seconds> expiresIn{};
    /// The password has expired; this many binds with it remain (warning graceAuthNsRemaining).
    std::optional<std::int32_t> graceLoginsRemaining{};
    /// Why the request failed or is limited.
    std::optional<PasswordPolicyError> error{};

    /// The state in `responseControls`, decoded by libldap; nullopt when they hold no password policy control.
    /// @throws LdapNetworkLibraryException (LDAP_DECODING_ERROR, -4) when the control's value cannot be read.
    [[nodiscard]] static std::optional<PasswordPolicyState> From(std::span<const Control> responseControls);

    /// Equal warnings and error.
    friend bool operator==(const PasswordPolicyState&, const PasswordPolicyState&) = default;
};

/// The server-side sort response (RFC 2891): whether the server sorted the entries of a search that carried
/// Controls::ServerSort, and if not, why (resultCode, an LDAP result code such as 16 noSuchAttribute or 18
/// inappropriateMatching) and, when the server names one, the attribute that caused it.
struct VARNEL_LDAP_EXPORT ServerSortResult {
    /// 0 when the entries were sorted; else the reason.
    std::int32_t resultCode = 0;
    /// The attribute the failure is about, when the server names one.
    std::optional<std::string> attribute{};

    /// True when the entries were sorted (resultCode 0).
    [[nodiscard]] bool get_Sorted() const noexcept { return resultCode == 0; }

    /// The sort response in `responseControls`, decoded by libldap; nullopt when they hold none (a server that
    /// does not know the control sends none).
    /// @throws LdapNetworkLibraryException (LDAP_DECODING_ERROR, -4) when the control's value cannot be read.
    [[nodiscard]] static std::optional<ServerSortResult> From(std::span<const Control> responseControls);

    /// Equal code and attribute.
    friend bool operator==(const ServerSortResult&, const ServerSortResult&) = default;
};

/// The virtual list view response (draft-ietf-ldapext-ldapv3-vlv): where the window of a search that carried
/// Controls::VirtualListView lies in the server's list.
struct VARNEL_LDAP_EXPORT VirtualListViewResult {
    /// The target entry's position in the list (1 is the first).
    std::int32_t targetPosition = 0;
    /// The server's count of the list's entries.
    std::int32_t contentCount = 0;
    /// 0 when the window was returned; else an LDAP result code saying why not.
    std::int32_t resultCode = 0;
    /// A context to send with the next request of the same list (VirtualListViewRequest::context).
    std::optional<ByteArray> context{};

    /// The VLV response in `responseControls`, decoded by libldap; nullopt when they hold none.
    /// @throws LdapNetworkLibraryException (LDAP_DECODING_ERROR, -4) when the control's value cannot be read.
    [[nodiscard]] static std::optional<VirtualListViewResult> From(std::span<const Control> responseControls);

    /// Equal positions, count, code and context.
    friend bool operator==(const VirtualListViewResult&, const VirtualListViewResult&) = default;
};

/// The answer of a DirSync search (Controls::DirSync).
struct VARNEL_LDAP_EXPORT DirSyncResult {
    /// More changes wait: search again with `cookie` at once.
    bool moreResults = false;
    /// The cookie to send with the next DirSync search (and to store: it says how far the changes were read).
    ByteArray cookie{};

    /// The DirSync response among `responseControls`; absent when there is none.
    /// @throws LdapNetworkLibraryException (code -4) for a response control that cannot be decoded.
    [[nodiscard]] static std::optional<DirSyncResult> From(std::span<const Control> responseControls);
};

/// One attribute of a ReadEntry: its name as the server sent it, and its values.
struct ReadAttribute {
    /// The attribute description, as the server wrote it.
    std::string name;
    /// The values, in the server's order.
    std::vector<ByteArray> values;

    /// Equal name and values.
    friend bool operator==(const ReadAttribute&, const ReadAttribute&) = default;
};

/// The entry a pre-read or post-read response control (RFC 4527) carries: the entry as it was before a
/// change, or as it is after it. A read-only snapshot of what the server sent, not an Entry: changing it
/// changes nothing on the server, and it is not kept up to date.
struct VARNEL_LDAP_EXPORT ReadEntry {
    /// The entry's DN as the server sent it.
    std::string dn;
    /// The attributes, in the server's order.
    std::vector<ReadAttribute> attributes;

    /// The attribute named `name` (compared ignoring ASCII case), or null.
    [[nodiscard]] const ReadAttribute* Find(std::string_view name) const noexcept;

    /// The entry of the pre-read response in `responseControls`; nullopt when they hold none.
    /// @throws LdapNetworkLibraryException (LDAP_DECODING_ERROR, -4) when the control's value is not an entry.
    [[nodiscard]] static std::optional<ReadEntry> FromPreRead(std::span<const Control> responseControls);
    /// The entry of the post-read response in `responseControls`; nullopt when they hold none.
    /// @throws LdapNetworkLibraryException (LDAP_DECODING_ERROR, -4) when the control's value is not an entry.
    [[nodiscard]] static std::optional<ReadEntry> FromPostRead(std::span<const Control> responseControls);

    /// Equal DN and attributes, in the same order.
    friend bool operator==(const ReadEntry&, const ReadEntry&) = default;
};

}  // namespace Varnel::Ldap
