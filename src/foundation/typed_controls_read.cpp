// The readers of the typed response controls. libldap decodes the password policy, sort and VLV responses;
// the entry of a pre-read or post-read response is decoded here with liblber, as libldap has no reader for it.
// Every value is a SEQUENCE, so a control that is present without a value, or with an empty one, is as
// undecodable as a malformed one: a result made up of defaults would say something the server did not.
#include <varnel/ldap/controls.hpp>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <lber.h>
#include <ldap.h>

#include "foundation/ber_reader.hpp"
#include "foundation/errors.hpp"
#include "foundation/ldap_api.hpp"
#include "foundation/ldap_owners.hpp"
#include "foundation/scratch_handle.hpp"

namespace Varnel::Ldap {

namespace {

// The control of `oid` in `controls` with its value, null when there is none; undecodable when its value is
// missing or empty.
const Control* findValued(LdapApi& api, std::span<const Control> controls, std::string_view oid,
                          std::string_view what) {
    const Control* control = FindControl(controls, oid);
    if (control != nullptr && (!control->value || control->value->empty())) throwUndecodable(api, what);
    return control;
}

// A control as libldap's readers take it, over copies of the OID and value (its struct holds char*; the
// readers only read it).
class LdapControlCopy {
public:
    explicit LdapControlCopy(const Control& control)
        : m_oid(control.oid), m_value(control.value->begin(), control.value->end()) {
        m_control.ldctl_oid = m_oid.data();
        m_control.ldctl_value = berval{m_value.size(), m_value.data()};
        m_control.ldctl_iscritical = control.critical ? 1 : 0;
    }
    LdapControlCopy(const LdapControlCopy&) = delete;
    LdapControlCopy& operator=(const LdapControlCopy&) = delete;
    ~LdapControlCopy() = default;

    [[nodiscard]] LDAPControl* get() noexcept { return &m_control; }

private:
    std::string m_oid;
    std::string m_value;
    LDAPControl m_control{};
};

// What a libldap reader returned: a value it could not decode is the server's fault; anything else (out of
// memory) is reported as it is.
void checkRead(LdapApi& api, const ScratchHandle& handle, int rc, std::string_view what) {
    if (rc == LDAP_DECODING_ERROR) throwUndecodable(api, what);
    checkResult(api, handle.get(), rc);
}

// Reads a SearchResultEntry ([APPLICATION 4] { objectName, attributes SEQUENCE OF { type, SET OF value } }).
ReadEntry decodeEntry(LdapApi& api, const ByteArray& value, std::string_view what) {
    BerReader ber(api, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()), what);
    ReadEntry entry;
    const ber_len_t entryEnd = ber.open(LDAP_RES_SEARCH_ENTRY);
    entry.dn = std::string(ber.octets());
    const ber_len_t listEnd = ber.open(LBER_SEQUENCE);
    while (ber.remaining() > listEnd) {
        const ber_len_t attributeEnd = ber.open(LBER_SEQUENCE);
        ReadAttribute attribute;
        attribute.name = std::string(ber.octets());
        const ber_len_t valuesEnd = ber.open(LBER_SET);
        while (ber.remaining() > valuesEnd) {
            const std::string_view bytes = ber.octets();
            attribute.values.emplace_back(bytes.begin(), bytes.end());
        }
        ber.close(valuesEnd);
        ber.close(attributeEnd);
        entry.attributes.push_back(std::move(attribute));
    }
    ber.close(listEnd);
    ber.close(entryEnd);
    ber.close(0);  // nothing after the entry
    return entry;
}

std::optional<ReadEntry> readEntry(std::span<const Control> controls, std::string_view oid, std::string_view what) {
    LdapApi& api = *defaultLdapApi();
    const Control* control = findValued(api, controls, oid, what);
    if (control == nullptr) return std::nullopt;
    return decodeEntry(api, *control->value, what);
}

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
    const auto lower = [](char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&lower](char x, char y) noexcept { return lower(x) == lower(y); });
}

}  // namespace

std::string_view ToString(PasswordPolicyError error) noexcept {
    switch (error) {
        case PasswordPolicyError::PasswordExpired:
            return "password expired";
        case PasswordPolicyError::AccountLocked:
            return "account locked";
        case PasswordPolicyError::ChangeAfterReset:
            return "password must be changed after reset";
        case PasswordPolicyError::PasswordModNotAllowed:
            return "password change not allowed";
        case PasswordPolicyError::MustSupplyOldPassword:
            return "old password must be supplied";
        case PasswordPolicyError::InsufficientPasswordQuality:
            return "insufficient password quality";
        case PasswordPolicyError::PasswordTooShort:
            return "password too short";
        case PasswordPolicyError::PasswordTooYoung:
            return "password changed too recently";
        case PasswordPolicyError::PasswordInHistory:
            return "password in history";
    }
    return "unknown password policy error";
}

std::optional<PasswordPolicyState> PasswordPolicyState::From(std::span<const Control> responseControls) {
    constexpr std::string_view what = "a password policy response control";
    LdapApi& api = *defaultLdapApi();
    const Control* control = findValued(api, responseControls, ControlOid::PasswordPolicy, what);
    if (control == nullptr) return std::nullopt;
    LdapControlCopy copy(*control);
    const ScratchHandle handle(api);
    // libldap leaves -1 for an absent warning and PP_noError for an absent error.
    ber_int_t expire = -1;
    ber_int_t grace = -1;
    LDAPPasswordPolicyError error = PP_noError;
    checkRead(api, handle, api.ldap_parse_passwordpolicy_control(handle.get(), copy.get(), &expire, &grace, &error),
              what);
    PasswordPolicyState state;
    if (expire >= 0) state.expiresIn = std::chrono::seconds(expire);
    if (grace >= 0) state.graceLoginsRemaining = grace;
    if (error != PP_noError) state.error = static_cast<PasswordPolicyError>(error);
    return state;
}

std::optional<DirSyncResult> DirSyncResult::From(std::span<const Control> responseControls) {
    constexpr std::string_view what = "a DirSync response control";
    LdapApi& api = *defaultLdapApi();
    const Control* control = findValued(api, responseControls, ControlOid::DirSync, what);
    if (control == nullptr) return std::nullopt;
    // SEQUENCE { MoreResults INTEGER, unused INTEGER, CookieServer OCTET STRING }
    BerReader ber(api, std::string_view(reinterpret_cast<const char*>(control->value->data()), control->value->size()),
                  what);
    DirSyncResult result;
    const ber_len_t end = ber.open(LBER_SEQUENCE);
    result.moreResults = ber.integer() != 0;
    (void)ber.integer();
    const std::string_view cookie = ber.octets();
    result.cookie.assign(cookie.begin(), cookie.end());
    ber.close(end);
    ber.close(0);
    return result;
}

std::optional<ServerSortResult> ServerSortResult::From(std::span<const Control> responseControls) {
    constexpr std::string_view what = "a server-side sort response control";
    LdapApi& api = *defaultLdapApi();
    const Control* control = findValued(api, responseControls, ControlOid::ServerSortResponse, what);
    if (control == nullptr) return std::nullopt;
    LdapControlCopy copy(*control);
    const ScratchHandle handle(api);
    ber_int_t code = 0;
    char* attribute = nullptr;
    const int rc = api.ldap_parse_sortresponse_control(handle.get(), copy.get(), &code, &attribute);
    const LdapString attributeOwner(api, attribute);
    checkRead(api, handle, rc, what);
    ServerSortResult result;
    result.resultCode = code;
    if (attribute != nullptr) result.attribute = std::string(attribute);
    return result;
}

std::optional<VirtualListViewResult> VirtualListViewResult::From(std::span<const Control> responseControls) {
    constexpr std::string_view what = "a virtual list view response control";
    LdapApi& api = *defaultLdapApi();
    const Control* control = findValued(api, responseControls, ControlOid::VirtualListViewResponse, what);
    if (control == nullptr) return std::nullopt;
    LdapControlCopy copy(*control);
    const ScratchHandle handle(api);
    ber_int_t target = 0;
    ber_int_t count = 0;
    ber_int_t code = 0;
    berval* context = nullptr;
    const int rc = api.ldap_parse_vlvresponse_control(handle.get(), copy.get(), &target, &count, &context, &code);
    const BervalOwner contextOwner(api, context);
    checkRead(api, handle, rc, what);
    VirtualListViewResult result;
    result.targetPosition = target;
    result.contentCount = count;
    result.resultCode = code;
    if (context != nullptr) {
        const auto* first = reinterpret_cast<const std::uint8_t*>(context->bv_val);
        result.context = first == nullptr ? ByteArray{} : ByteArray(first, first + context->bv_len);
    }
    return result;
}

const ReadAttribute* ReadEntry::Find(std::string_view name) const noexcept {
    for (const ReadAttribute& attribute : attributes) {
        if (equalIgnoringAsciiCase(attribute.name, name)) return &attribute;
    }
    return nullptr;
}

std::optional<ReadEntry> ReadEntry::FromPreRead(std::span<const Control> responseControls) {
    return readEntry(responseControls, ControlOid::PreRead, "a pre-read response control");
}

std::optional<ReadEntry> ReadEntry::FromPostRead(std::span<const Control> responseControls) {
    return readEntry(responseControls, ControlOid::PostRead, "a post-read response control");
}

}  // namespace Varnel::Ldap
