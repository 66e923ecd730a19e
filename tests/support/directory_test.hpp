// The fixture of the integration tests that work on entries of their own: each test gets its own subtree below
// ou=tests, a client bound as the root DN on a recording LdapApi, and a folder for files that goes with the
// test. Helpers add entries as the root DN with ldapadd, read back what the server holds with ldapsearch (both
// independent of the library), and read what the recording LdapApi saw.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <varnel/ldap.hpp>

#include "model_expectations.hpp"
#include "model_snapshots.hpp"
#include "recording_ldap_api.hpp"
#include "server_ldif.hpp"
#include "slapd_fixture.hpp"
#include "test_client.hpp"

namespace Varnel::Ldap::TestSupport {

class DirectoryTest : public ::testing::Test {
protected:
    /// Makes the test's subtree (ou=<test name>-<n>,ou=tests,...) in `base` and its folder in `files`.
    void SetUp() override;
    /// Removes the folder, also for a test whose own TearDown does not call this class's.
    ~DirectoryTest() override;

    /// Adds ou=<ou>,<parent> and returns its DN.
    std::string addUnit(const std::string& ou, const std::string& parent);
    /// Adds cn=<cn>,<parent> as an inetOrgPerson with sn: <cn>; `body` holds further attribute lines.
    std::string addPerson(const std::string& cn, const std::string& parent, const std::string& body = "");
    /// Adds cn=<cn>,<base> as an inetOrgPerson whose attribute lines besides objectClass and cn are exactly
    /// `body` (sn is required).
    std::string addPersonWith(const std::string& cn, const std::string& body);

    /// What the server holds at `dn` (ldapsearch as root); nullopt when there is no such entry.
    std::optional<LdifEntry> serverEntry(const std::string& dn);
    /// What the server holds for attribute `name` of `dn`, in its order (operational attributes too).
    std::vector<ByteArray> serverValues(const std::string& dn, const std::string& name);

    /// The entry `dn`, read by a fresh base search of the client.
    std::shared_ptr<Entry> entryAt(const std::string& dn);

    /// The server-changing calls recorded since the last clear (add, modify, delete, rename).
    std::vector<LdapCall> serverChanges() const;
    /// The searches recorded since the last clear, on either path.
    std::size_t searches() const;
    /// How often the chain `message` was released.
    std::size_t releases(const void* message) const;
    /// The chain the last search returned.
    const void* lastChain() const;

    /// Runs `change` with the next server change refused with `rc` without reaching the server: exactly
    /// that one request, of `function`, is sent, the refusal carries `rc`, and neither what the objects of
    /// `attributes` report nor what the server holds for `dn` changes.
    void expectInjectedRefusalChangesNothing(const std::function<void()>& change, int rc, const std::string& function,
                                             AttributeCollection& attributes, const std::string& dn,
                                             const std::string& what);

    /// The LdapNetworkLibraryException `request` throws; a test failure when it throws none.
    template <class F>
    static LdapNetworkLibraryException refusal(F&& request) {
        try {
            request();
        } catch (const LdapNetworkLibraryException& e) {
            return e;
        }
        ADD_FAILURE() << "no LdapNetworkLibraryException";
        return LdapNetworkLibraryException();
    }

    /// Writes `bytes` to the file `name` in the test's folder and returns its path.
    std::string writeFile(const std::string& name, const ByteArray& bytes);
    static ByteArray readBytes(const std::string& path);
    /// A few kilobytes shaped like a JPEG, holding every byte value 0..255 (so not valid UTF-8).
    static ByteArray binaryPhoto(std::uint8_t salt = 0);

    SlapdServer& server = SlapdServer::instance();
    std::shared_ptr<RecordingLdapApi> api = std::make_shared<RecordingLdapApi>();
    std::unique_ptr<Client> client = rootClient(api);
    std::string base;
    std::filesystem::path files;
};

}  // namespace Varnel::Ldap::TestSupport
