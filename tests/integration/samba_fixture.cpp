/*
 * Provisions the test binary's one Samba domain on first call to sambaDomain() and keeps it in a
 * function-local static DomainState, shared by every helper here. A provisioning failure is stored
 * so that every later call throws the same message instead of trying again. A GoogleTest global
 * environment releases the domain at teardown. The remaining helpers build connection options
 * against the domain, make unique names and read one attribute value.
 */
#include "samba_fixture.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "test_data.hpp"

namespace Varnel::Ldap::TestSupport {

namespace {

// Before the first call both members are empty; afterwards exactly one of them is set.
struct DomainState {
    std::unique_ptr<Testing::SambaDomain> domain;
    std::optional<std::string> failure;
};

DomainState& state() {
    static DomainState s;
    return s;
}

// Stops the domain after the last test, while GoogleTest still runs: its log and directory go before exit.
class StopDomain : public ::testing::Environment {
public:
    void TearDown() override { state().domain.reset(); }
};

// Runs at static initialisation so the environment is registered before the tests start;
// GoogleTest takes ownership of the object.
[[maybe_unused]] const auto* const kStopDomain = ::testing::AddGlobalTestEnvironment(new StopDomain);

}  // namespace

Testing::SambaDomain& sambaDomain() {
    DomainState& s = state();
    // Provisioning runs at most once: a recorded failure is thrown again rather than retried.
    if (s.failure) throw std::runtime_error(*s.failure);
    if (!s.domain) {
        try {
            Testing::SambaDomainOptions options;
            // Samba lets the previous password through for an hour after a change (as AD does for NTLM); the
            // tests check that a change takes effect at once.
            options.configLines = {"old password allowed period = 0"};
            options.ldifFiles = {testdataPath("samba/organisation.ldif")};
            options.users = {{kProvisionedUser, kSambaUserPassword, {"--given-name=Provisioned"}}};
            options.ldif = {"dn: CN=" + kProvisionedGroup +
                            ",CN=Users,DC=example,DC=test\nobjectClass: group\n"
                            "sAMAccountName: " +
                            kProvisionedGroup + "\nmember: CN=" + kProvisionedUser + ",CN=Users,DC=example,DC=test\n"};
            // The domain is stored only after the password settings succeed; if SambaTool throws,
            // the local pointer destroys the half-set-up domain and the failure is recorded.
            auto domain = std::make_unique<Testing::SambaDomain>(options);
            domain->SambaTool(
                {"domain", "passwordsettings", "set", "--account-lockout-threshold=3", "--min-pwd-age=0"});
            s.domain = std::move(domain);
        } catch (const std::exception& e) {
            s.failure = std::string("the Samba domain could not be provisioned: ") + e.what();
            throw std::runtime_error(*s.failure);
        }
    }
    return *s.domain;
}

bool sambaCanRun() { return ::geteuid() == 0; }

ConnectionOptions sambaOptions(BindCredentials bind, const std::string& uri) {
    Testing::SambaDomain& domain = sambaDomain();
    ConnectionOptions options;
    options.servers = {uri.empty() ? domain.get_LdapsUri() : uri};
    options.tls.caFile = domain.get_CaFile();
    options.bind = std::move(bind);
    options.connectTimeout = std::chrono::seconds(10);
    options.operationTimeout = std::chrono::seconds(30);
    return options;
}

ConnectionOptions sambaAdminOptions() {
    Testing::SambaDomain& domain = sambaDomain();
    return sambaOptions(SimpleBind{domain.get_AdminDn(), domain.get_AdminPassword()});
}

std::string uniqueName(const std::string& stem) {
    // One counter for all stems, so uniqueName("a") then uniqueName("b") gives "a1" then "b2".
    static std::atomic<int> next{0};
    return stem + std::to_string(++next);
}

std::string firstValue(Client& client, const std::string& dn, const std::string& attribute) {
    auto found = client.Search(dn, "(objectClass=*)", Scope::Base, {attribute});
    // Zero entries, several entries, a missing attribute or one with no values all yield "".
    if (found->get_Count() != 1) return {};
    auto item = found->get_Item(0)->get_Attributes()->get_Item(attribute);
    if (!item || item->get_Values()->get_Count() == 0) return {};
    return item->get_Values()->get_Item(0)->get_StringValue();
}

}  // namespace Varnel::Ldap::TestSupport
