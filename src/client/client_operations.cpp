// The requests of Client beyond search and entry creation: add, modify, delete and rename by DN, compare,
// password modify, root DSE, schema.
#include <varnel/ldap/client.hpp>

#include <cstring>

#include "client/change_checks.hpp"
#include "connection/compare_request.hpp"
#include "connection/connection.hpp"
#include "connection/modification_request.hpp"
#include "connection/options.hpp"
#include "foundation/errors.hpp"
#include "foundation/ldap_owners.hpp"

namespace Varnel::Ldap {

namespace {

// A berval over a caller's text for one call: no copy is made, so none is left behind to wipe.
berval berOf(const std::string& text) noexcept {
    berval bv{};
    bv.bv_len = static_cast<ber_len_t>(text.size());
    // The cast only satisfies berval's non-const field; the berval points into `text` and is valid
    // only while that string lives unchanged, so it must not outlive the call it is built for.
    bv.bv_val = const_cast<char*>(text.data());
    return bv;
}

// The password libldap decoded from the server's answer: wiped, then released, on every way out.
class GeneratedPassword {
public:
    // m_bv starts zeroed (null pointer, zero length), so the destructor does nothing unless
    // libldap fills it through get().
    explicit GeneratedPassword(LdapApi& api) noexcept : m_api(&api) {}
    GeneratedPassword(const GeneratedPassword&) = delete;
    GeneratedPassword& operator=(const GeneratedPassword&) = delete;
    ~GeneratedPassword() {
        if (m_bv.bv_val == nullptr) return;
        // The bytes are overwritten before the memory goes back to libldap, so freed memory does
        // not keep the password.
        wipeBytes(m_bv.bv_val, m_bv.bv_len);
        m_api->ldap_memfree(m_bv.bv_val);
    }
    // Hands libldap the address of the owned berval to write into; the object must outlive that
    // call for the destructor to release what it gets.
    berval* get() noexcept { return &m_bv; }
    [[nodiscard]] bool present() const noexcept { return m_bv.bv_val != nullptr; }
    [[nodiscard]] bool empty() const noexcept { return m_bv.bv_len == 0; }
    // Copies exactly bv_len bytes, so no terminator is needed in the buffer; the returned copy is
    // the caller's and is not wiped here.
    [[nodiscard]] std::string text() const { return std::string(m_bv.bv_val, m_bv.bv_len); }

private:
    LdapApi* m_api;
    berval m_bv{};
};

// A null field, as for an absent DESC or SUP, becomes an empty string.
std::string textOf(const char* p) { return p != nullptr ? std::string(p) : std::string(); }

std::vector<std::string> textsOf(char** p) {
    std::vector<std::string> out;
    // Walks a NULL-terminated array; a null array gives an empty vector.
    for (; p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
    return out;
}

// Free is a pointer to an LdapApi member called through `api` in the destructor; copying is
// deleted so each parsed structure is freed exactly once.
template <class T, auto Free>
struct Parsed {
    LdapApi* api;
    T* p;
    Parsed(LdapApi& a, T* parsed) noexcept : api(&a), p(parsed) {}
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
    ~Parsed() {
        if (p != nullptr) (api->*Free)(p);
    }
};

// libldap's most lenient parsing: servers publish descriptions with descrs in place of OIDs, quoted OIDs and
// fields out of order.
constexpr unsigned c_schemaFlags = LDAP_SCHEMA_ALLOW_ALL;

std::optional<AttributeTypeDescription> attributeTypeOf(LdapApi& api, const std::string& text) {
    int code = 0;
    const char* error = nullptr;
    const Parsed<LDAPAttributeType, &LdapApi::ldap_attributetype_free> at(
        api, api.ldap_str2attributetype(text.c_str(), &code, &error, c_schemaFlags));
    // A description the parser rejects yields nullopt; code and error are not looked at, and
    // GetSchema drops the description.
    if (at.p == nullptr) return std::nullopt;
    AttributeTypeDescription d;
    d.oid = textOf(at.p->at_oid);
    d.names = textsOf(at.p->at_names);
    d.description = textOf(at.p->at_desc);
    d.obsolete = at.p->at_obsolete != 0;
    d.superior = textOf(at.p->at_sup_oid);
    d.equality = textOf(at.p->at_equality_oid);
    d.ordering = textOf(at.p->at_ordering_oid);
    d.substring = textOf(at.p->at_substr_oid);
    d.syntax = textOf(at.p->at_syntax_oid);
    d.syntaxLength = at.p->at_syntax_len;
    d.singleValue = at.p->at_single_value != 0;
    d.collective = at.p->at_collective != 0;
    d.noUserModification = at.p->at_no_user_mod != 0;
    // The number libldap reports is cast directly, so AttributeUsage's values must match libldap's
    // usage codes; the same holds for ObjectClassKind.
    d.usage = static_cast<AttributeUsage>(at.p->at_usage);
    return d;
}

std::optional<ObjectClassDescription> objectClassOf(LdapApi& api, const std::string& text) {
    int code = 0;
    const char* error = nullptr;
    const Parsed<LDAPObjectClass, &LdapApi::ldap_objectclass_free> oc(
        api, api.ldap_str2objectclass(text.c_str(), &code, &error, c_schemaFlags));
    if (oc.p == nullptr) return std::nullopt;
    ObjectClassDescription d;
    d.oid = textOf(oc.p->oc_oid);
    d.names = textsOf(oc.p->oc_names);
    d.description = textOf(oc.p->oc_desc);
    d.obsolete = oc.p->oc_obsolete != 0;
    d.superiors = textsOf(oc.p->oc_sup_oids);
    d.kind = static_cast<ObjectClassKind>(oc.p->oc_kind);
    d.must = textsOf(oc.p->oc_at_oids_must);
    d.may = textsOf(oc.p->oc_at_oids_may);
    return d;
}

// The bytes of every value of `attribute` of `entry` as NUL-terminated texts for libldap's parsers.
std::vector<std::string> valueTexts(Entry& entry, const std::string& attribute) {
    std::vector<std::string> out;
    auto found = entry.get_Attributes()->get_Item(attribute);
    // An entry without the attribute gives an empty vector, which GetSchema reports as a missing
    // subschema subentry.
    if (!found) return out;
    for (const auto& value : found->get_Values()) {
        const std::span<const std::uint8_t> bytes = value->get_BinaryView();
        // Copying into std::string gives each value the NUL terminator that c_str() needs for the
        // parsers.
        out.emplace_back(bytes.begin(), bytes.end());
    }
    return out;
}

}  // namespace

void Client::Modify(const std::string& dn, std::span<const Modification> changes) {
    checkDisposed();
    refuseNul(dn, "DN");
    ModificationRequest request(changes, *m_options);
    // An empty change list returns without sending a request or fetching the handle.
    if (request.size() == 0) return;
    LDAP* ld = m_connection->GetCheckedLDAP();
    LdapApi& api = m_connection->api();
    checkChangeResult(api, ld, api.ldap_modify_ext_s(ld, dn.c_str(), request.get(), nullptr, nullptr));
}

void Client::Add(const std::string& dn, std::span<const Modification> attributes) {
    checkDisposed();
    // checkAdd validates the DN and attributes; unlike Modify, an empty attribute list is still
    // sent to the server.
    checkAdd(dn, attributes);
    ModificationRequest request(attributes, *m_options);
    LDAP* ld = m_connection->GetCheckedLDAP();
    LdapApi& api = m_connection->api();
    checkChangeResult(api, ld, api.ldap_add_s(ld, dn.c_str(), request.get()));
}

void Client::Delete(const std::string& dn) {
    checkDisposed();
    refuseNul(dn, "DN");
    LDAP* ld = m_connection->GetCheckedLDAP();
    LdapApi& api = m_connection->api();
    checkChangeResult(api, ld, api.ldap_delete_s(ld, dn.c_str()));
}

void Client::Rename(const std::string& dn, const std::string& newRdn, const std::optional<std::string>& newParent,
                    bool deleteOldRdn) {
    checkDisposed();
    checkRename(dn, newRdn, newParent);
    LDAP* ld = m_connection->GetCheckedLDAP();
    LdapApi& api = m_connection->api();
    checkChangeResult(api, ld,
                      api.ldap_rename_ext_s(ld, dn.c_str(), newRdn.c_str(), newParent ? newParent->c_str() : nullptr,
                                            deleteOldRdn ? 1 : 0, nullptr, nullptr));
}

bool Client::Compare(const std::string& dn, const std::string& attribute, const ModificationValue& value) {
    checkDisposed();
    LDAP* ld = m_connection->GetCheckedLDAP();
    // The client's options go along with the value to compareValue; the result is true when the
    // server reports a match.
    return compareValue(m_connection->api(), ld, *m_options, dn, attribute, value);
}

std::optional<std::string> Client::ModifyPassword(const std::optional<std::string>& userDn,
                                                  const std::optional<std::string>& oldPassword,
                                                  const std::optional<std::string>& newPassword) {
    checkDisposed();
    // Each optional is checked only when given; an absent one is sent as a null pointer.
    if (userDn) refuseNul(*userDn, "user DN");
    if (oldPassword) refuseNul(*oldPassword, "old password");
    if (newPassword) refuseNul(*newPassword, "new password");
    LDAP* ld = m_connection->GetCheckedLDAP();
    LdapApi& api = m_connection->api();
    // An absent value leaves a zeroed berval, but the call below then passes null instead of its
    // address, so the zeroed one is never read.
    berval user = userDn ? berOf(*userDn) : berval{};
    berval oldpw = oldPassword ? berOf(*oldPassword) : berval{};
    berval newpw = newPassword ? berOf(*newPassword) : berval{};
    // Declared before the call, so the generated password is wiped even when checkChangeResult
    // throws.
    GeneratedPassword generated(api);
    const int rc = api.ldap_passwd_s(ld, userDn ? &user : nullptr, oldPassword ? &oldpw : nullptr,
                                     newPassword ? &newpw : nullptr, generated.get(), nullptr, nullptr);
    checkChangeResult(api, ld, rc);
    // When the caller chose the new password, the server's answer is not read; whatever libldap
    // decoded is still wiped on return.
    if (newPassword) return std::nullopt;
    // A zero-length generated password counts as none, since it cannot be the new password.
    if (!generated.present() || generated.empty()) {
        // The server accepted, so the old password is gone; the new one is known to the server only.
        const char* text = api.ldap_err2string(LDAP_DECODING_ERROR);
        throw LdapNetworkLibraryException(std::string(text != nullptr ? text : "Decoding error") +
                                              ": the server changed the password, but its answer does not hold "
                                              "the new password in a form that can be read: the password is now "
                                              "unknown. Set a new one.",
                                          LDAP_DECODING_ERROR, ResultDetails{});
    }
    return generated.text();
}

std::shared_ptr<Entry> Client::GetRootDse() {
    SearchOptions options;
    options.scope = Scope::Base;
    // "*" asks for every user attribute and "+" for the operational ones, where root DSE
    // attributes such as subschemaSubentry live.
    options.attributes = {"*", "+"};
    // The empty DN with base scope addresses the root DSE itself.
    const auto found = Search(std::string(), "(objectClass=*)", options);
    // Zero entries, or more than one, are both refused.
    if (found->get_Count() != 1) throw LdapException(std::string("The server returned no root DSE."));
    return found->get_Item(0);
}

std::shared_ptr<const Schema> Client::GetSchema() {
    const std::vector<std::string> subentry = valueTexts(*GetRootDse(), "subschemaSubentry");
    if (subentry.empty()) throw LdapException(std::string("The server names no subschema subentry."));
    SearchOptions options;
    options.scope = Scope::Base;
    options.attributes = {"attributeTypes", "objectClasses"};
    // Only the first subschemaSubentry value is searched; further values are ignored.
    const auto found = Search(subentry.front(), "(objectClass=subschema)", options);
    if (found->get_Count() != 1) throw LdapException(std::string("The subschema subentry cannot be read."));
    auto entry = found->get_Item(0);
    LdapApi& api = m_connection->api();
    std::vector<AttributeTypeDescription> types;
    for (const std::string& text : valueTexts(*entry, "attributeTypes")) {
        // Descriptions that fail to parse are left out, so the schema may hold fewer types than
        // the server listed.
        if (auto d = attributeTypeOf(api, text)) types.push_back(std::move(*d));
    }
    std::vector<ObjectClassDescription> classes;
    for (const std::string& text : valueTexts(*entry, "objectClasses")) {
        if (auto d = objectClassOf(api, text)) classes.push_back(std::move(*d));
    }
    auto schema = std::make_shared<const Schema>(std::move(types), std::move(classes));
    // The parsed schema is stored in the shared options as well as returned, so later work through
    // these options sees it.
    m_options->SetSchema(schema);
    return schema;
}

}  // namespace Varnel::Ldap
