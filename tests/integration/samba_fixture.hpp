// The one Samba Active Directory domain of the samba test binary (Testing::SambaDomain), provisioned on first use
// and stopped after the last test: provisioning takes seconds, so the binary's tests share it and each makes
// its own users and entries (uniqueName).
//
// The domain runs with the lockout threshold at 3 failed binds and the minimum password age at 0 (a new user
// may change the password at once); everything else is Samba's default policy: passwords of at least 7
// characters of three kinds, a history of 24, a maximum age of 42 days. The previous password is refused as soon
// as a change is made ("old password allowed period = 0"; Samba's default lets it through for an hour).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <varnel/ldap.hpp>
#include <varnel/ldap/testing/samba_domain.hpp>

namespace Varnel::Ldap::TestSupport {

/// The binary's domain. Throws the provisioning's failure again on every later call.
Testing::SambaDomain& sambaDomain();

/// Whether a domain controller can run here: Samba's binds ports 88, 389 and 636, which takes root.
bool sambaCanRun();

/// The base of the tests against the domain: skipped, saying why, where Samba cannot run.
class SambaTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sambaCanRun()) GTEST_SKIP() << "Samba's domain controller needs root (ports 88, 389 and 636)";
    }
    /// The binary's domain (sambaDomain()).
    static Testing::SambaDomain& domain() { return sambaDomain(); }
};

/// Options for a connection to the domain: `uri` (empty: its LDAPS URI), its CA trusted in code, `bind`.
ConnectionOptions sambaOptions(BindCredentials bind, const std::string& uri = {});

/// Options bound as the domain's Administrator over LDAPS.
ConnectionOptions sambaAdminOptions();

/// "<stem><n>", a name no other call of this process returns (at most 20 characters: sAMAccountName's limit).
std::string uniqueName(const std::string& stem);

/// A password the default policy accepts.
inline const std::string kSambaUserPassword = "Ada-Passw0rd-1";

/// An organisational unit and a group in it that the domain loads at start from tests/data/samba/organisation.ldif.
inline const std::string kLoadedGroup = "CN=Analysts,OU=Research,DC=example,DC=test";

/// A user the domain's options make at provisioning (with that password and the given name "Provisioned"), and a
/// group their LDIF adds with that user as its member.
inline const std::string kProvisionedUser = "provisioned";
inline const std::string kProvisionedGroup = "Provisioned Group";

/// The first value of `attribute` of the entry `dn` as text ("" without one), read with `client`.
std::string firstValue(Client& client, const std::string& dn, const std::string& attribute);

}  // namespace Varnel::Ldap::TestSupport
