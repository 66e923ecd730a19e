// The requests of Client beyond search and entry creation: modify, compare, password modify, root DSE.
#include <varnel/ldap/client.hpp>

#include <cstring>

#include "client/compare_request.hpp"
#include "client/connection.hpp"
#include "client/options.hpp"
#include "foundation/errors.hpp"
#include "foundation/modification_request.hpp"

namespace Varnel::Ldap {

namespace {

// A berval over a caller's text for one call: no copy is made, so none is left behind to wipe.
berval berOf(const std::string& text) noexcept {
    berval bv{};
    bv.bv_len = static_cast<ber_len_t>(text.size());
    bv.bv_val = const_cast<char*>(text.data());
    return bv;
}

// The password libldap decoded from the server's answer: wiped, then released, on every way out.
class GeneratedPassword {
public:
    explicit GeneratedPassword(LdapApi& api) noexcept : m_api(&api) {}
    GeneratedPassword(const GeneratedPassword&) = delete;
    GeneratedPassword& operator=(const GeneratedPassword&) = delete;
    ~GeneratedPassword() {
        if (m_bv.bv_val == nullptr) return;
        volatile char* p = m_bv.bv_val;
        for (ber_len_t i = 0; i < m_bv.bv_len; ++i) p[i] = 0;
        m_api->ldap_memfree(m_bv.bv_val);
    }
    berval* get() noexcept { return &m_bv; }
    bool present() const noexcept { return m_bv.bv_val != nullptr; }
    std::string text() const { return std::string(m_bv.bv_val, m_bv.bv_len); }

private:
    LdapApi* m_api;
    berval m_bv{};
};

}  // namespace

void Client::Modify(const std::string& dn, std::span<const Modification> changes) {
    checkDisposed();
    refuseNul(dn, "DN");
    ModificationRequest request(changes, *m_options);
    if (request.size() == 0) return;
    LDAP* ld = m_connection->GetCheckedLDAP();
    LdapApi& api = m_connection->api();
    checkChangeResult(api, ld, api.ldap_modify_ext_s(ld, dn.c_str(), request.get(), nullptr, nullptr));
}

bool Client::Compare(const std::string& dn, const std::string& attribute, const ModificationValue& value) {
    checkDisposed();
    LDAP* ld = m_connection->GetCheckedLDAP();
    return compareValue(m_connection->api(), ld, *m_options, dn, attribute, value);
}

std::optional<std::string> Client::ModifyPassword(const std::optional<std::string>& userDn,
                                                  const std::optional<std::string>& oldPassword,
                                                  const std::optional<std::string>& newPassword) {
    checkDisposed();
    if (userDn) refuseNul(*userDn, "user DN");
    if (oldPassword) refuseNul(*oldPassword, "old password");
    if (newPassword) refuseNul(*newPassword, "new password");
    LDAP* ld = m_connection->GetCheckedLDAP();
    LdapApi& api = m_connection->api();
    berval user = userDn ? berOf(*userDn) : berval{};
    berval oldpw = oldPassword ? berOf(*oldPassword) : berval{};
    berval newpw = newPassword ? berOf(*newPassword) : berval{};
    GeneratedPassword generated(api);
    const int rc = api.ldap_passwd_s(ld, userDn ? &user : nullptr, oldPassword ? &oldpw : nullptr,
                                     newPassword ? &newpw : nullptr, generated.get(), nullptr, nullptr);
    checkChangeResult(api, ld, rc);
    if (!generated.present()) return std::nullopt;
    return generated.text();
}

std::shared_ptr<Entry> Client::GetRootDse() {
    SearchOptions options;
    options.scope = Scope::Base;
    options.attributes = {"*", "+"};
    const auto found = Search(std::string(), "(objectClass=*)", options);
    if (found->get_Count() != 1) throw LdapException(std::string("The server returned no root DSE."));
    return found->get_Item(0);
}

}  // namespace Varnel::Ldap
