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

// Reads a SearchResultEntry ([APPLICATION 4] { objectName, attributes SEQUENCE OF { type, SET OF value } })
// element by element, checking each tag and that each constructed element ends where its length says.
class EntryDecoder {
public:
    EntryDecoder(LdapApi& api, const ByteArray& value, std::string_view what) : m_api(api), m_what(what) {
        std::string copy(value.begin(), value.end());  // liblber takes char*
        berval bytes{copy.size(), copy.data()};
        m_ber.reset(ber_init(&bytes));  // a copy of its own
        if (!m_ber) throw std::bad_alloc();
    }

    ReadEntry decode() {
        ReadEntry entry;
        const ber_len_t entryEnd = open(LDAP_RES_SEARCH_ENTRY);
        entry.dn = std::string(octets());
        const ber_len_t listEnd = open(LBER_SEQUENCE);
        while (remaining() > listEnd) {
            const ber_len_t attributeEnd = open(LBER_SEQUENCE);
            ReadAttribute attribute;
            attribute.name = std::string(octets());
            const ber_len_t valuesEnd = open(LBER_SET);
            while (remaining() > valuesEnd) {
                const std::string_view value = octets();
                attribute.values.emplace_back(value.begin(), value.end());
            }
            close(valuesEnd);
            close(attributeEnd);
            entry.attributes.push_back(std::move(attribute));
        }
        close(listEnd);
        close(entryEnd);
        close(0);  // nothing after the entry
        return entry;
    }

private:
    [[noreturn]] void fail() const { throwUndecodable(m_api, m_what); }

    [[nodiscard]] ber_len_t remaining() const {
        ber_len_t left = 0;
        if (ber_get_option(m_ber.get(), LBER_OPT_REMAINING_BYTES, &left) != LBER_OPT_SUCCESS) fail();
        return left;
    }

    // Enters a constructed element of `tag`: the remaining byte count at which it ends.
    ber_len_t open(ber_tag_t tag) {
        ber_len_t length = 0;
        if (ber_skip_tag(m_ber.get(), &length) != tag) fail();
        const ber_len_t left = remaining();
        if (length > left) fail();
        return left - length;
    }

    // Leaves an element: it must end exactly where its length said.
    void close(ber_len_t end) const {
        if (remaining() != end) fail();
    }

    // The next OCTET STRING, in place in the element's buffer.
    std::string_view octets() {
        ber_len_t length = 0;
        if (ber_peek_tag(m_ber.get(), &length) != LBER_OCTETSTRING) fail();
        berval value{0, nullptr};
        if (ber_get_stringbv(m_ber.get(), &value, LBER_BV_NOTERM) != LBER_OCTETSTRING) fail();
        return value.bv_len == 0 ? std::string_view{} : std::string_view(value.bv_val, value.bv_len);
    }

    struct FreeBer {
        void operator()(BerElement* ber) const noexcept { ber_free(ber, 1); }
    };

    LdapApi& m_api;
    std::string_view m_what;
    std::unique_ptr<BerElement, FreeBer> m_ber;
};

std::optional<ReadEntry> readEntry(std::span<const Control> controls, std::string_view oid, std::string_view what) {
    LdapApi& api = *defaultLdapApi();
    const Control* control = findValued(api, controls, oid, what);
    if (control == nullptr) return std::nullopt;
    return EntryDecoder(api, *control->value, what).decode();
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
