// Add, Delete and Rename by DN through Client: what the server holds afterwards (read back with ldapsearch),
// the checks made before anything is sent, and refusals, injected or the server's own, that change nothing.
#include <gtest/gtest.h>
#include <ldap.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <varnel/ldap.hpp>
#include <vector>

#include "directory_test.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::bytesOf;

// Adds nothing to DirectoryTest; each test works through its client, api, server and base members,
// and reads the server's state back with serverEntry and serverValues.
class ClientChangesTest : public TestSupport::DirectoryTest {};

TEST_F(ClientChangesTest, AddDeleteAndRenameChangeWhatTheServerHolds) {
    const std::string dn = "cn=Carol," + base;
    client->Add(dn,
                {Modification::Add("objectClass", {"inetOrgPerson"}), Modification::Add("cn", {"Carol"}),
                 Modification::Add("sn", {"C"}), Modification::Add("jpegPhoto", {bytesOf(std::string("\0\1", 2))})});
    const auto added = serverEntry(dn);
    ASSERT_TRUE(added);
    EXPECT_EQ(serverValues(dn, "sn"), std::vector<ByteArray>{bytesOf("C")});
    EXPECT_EQ(serverValues(dn, "jpegPhoto"), std::vector<ByteArray>{bytesOf(std::string("\0\1", 2))});

    // Renamed in place, keeping the old RDN's value; then moved under a new parent, dropping it.
    client->Rename(dn, "cn=Caroline", std::nullopt, false);
    // The rename passed false for the last argument, so the old RDN value stays: cn now holds both
    // Carol and Caroline.
    const std::string renamed = "cn=Caroline," + base;
    EXPECT_FALSE(serverEntry(dn));
    EXPECT_EQ(serverValues(renamed, "cn"), (std::vector<ByteArray>{bytesOf("Carol"), bytesOf("Caroline")}));
    const std::string unit = addUnit("Moved", base);
    // Passing true this time drops the old RDN value Caroline, but Carol, which was never an RDN
    // value here, stays, so cn becomes Carol and Caro.
    client->Rename(renamed, "cn=Caro", unit, true);
    const std::string moved = "cn=Caro," + unit;
    EXPECT_FALSE(serverEntry(renamed));
    EXPECT_EQ(serverValues(moved, "cn"), (std::vector<ByteArray>{bytesOf("Carol"), bytesOf("Caro")}));

    client->Delete(moved);
    EXPECT_FALSE(serverEntry(moved));
    // Deleting the moved entry leaves its parent unit in place.
    EXPECT_TRUE(serverEntry(unit));
    // The record holds exactly four changes, in the order the calls were made, each named by the
    // library function that carried it.
    const auto sent = serverChanges();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].function, "ldap_add_s");
    EXPECT_EQ(sent[1].function, "ldap_rename_ext_s");
    EXPECT_EQ(sent[2].function, "ldap_rename_ext_s");
    EXPECT_EQ(sent[3].function, "ldap_delete_s");
}

TEST_F(ClientChangesTest, WhatTheLibraryRefusesIsNeverSent) {
    const std::string dn = addPerson("Present", base);
    // Built by concatenation because a string made from a char pointer would end at the NUL,
    // dropping "B," and the base.
    const std::string withNul = std::string("cn=A") + '\0' + "B," + base;
    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"add without attributes", [&] { client->Add("cn=New," + base, std::span<const Modification>{}); }},
        {"add of a replace", [&] { client->Add("cn=New," + base, {Modification::Replace("cn", {"New"})}); }},
        {"add of a DN holding a NUL", [&] { client->Add(withNul, {Modification::Add("cn", {"A"})}); }},
        {"add of an attribute without a name", [&] { client->Add("cn=New," + base, {Modification::Add("", {"x"})}); }},
        {"delete of a DN holding a NUL", [&] { client->Delete(withNul); }},
        {"rename of a DN holding a NUL", [&] { client->Rename(withNul, "cn=B", std::nullopt, true); }},
        {"rename to an RDN holding a NUL", [&] { client->Rename(dn, std::string("cn=B\0C", 6), std::nullopt, true); }},
        {"rename under a parent holding a NUL", [&] { client->Rename(dn, "cn=B", withNul, true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before each case, so serverChanges shows only what that one call sent.
        api->clear();
        // Each of these checks must fail before any request is made, which the next line confirms.
        EXPECT_THROW(c.call(), ArgumentException);
        EXPECT_TRUE(serverChanges().empty());
    }
    // None of the refused calls touched the existing entry or created cn=New.
    EXPECT_TRUE(serverEntry(dn));
    EXPECT_FALSE(serverEntry("cn=New," + base));
}

TEST_F(ClientChangesTest, ARefusalThrowsTheServersCodeAndChangesNothing) {
    // Present gets two children, Child and Sibling, so it can be refused as a non-leaf delete and
    // Child can be refused a rename onto Sibling.
    const std::string dn = addPerson("Present", base);
    const std::string child = addPerson("Child", dn);
    addPerson("Sibling", dn);
    const std::string missing = "cn=Missing," + base;
    const struct {
        const char* name;
        std::function<void()> call;
        ResultCode code;
        // Zero keeps the server's own answer; any other value is the libldap result code injected
        // on the case's one change.
        int injected = 0;  // the refusal injected on this call instead of the server's
    } cases[] = {
        {"add of an existing entry",
         [&] {
             // Present already exists at this DN, so the server refuses the add with
             // EntryAlreadyExists.
             client->Add(dn, {Modification::Add("objectClass", {"person"}), Modification::Add("cn", {"Present"}),
                              Modification::Add("sn", {"P"})});
         },
         ResultCode::EntryAlreadyExists},
        {"delete of an entry with a child", [&] { client->Delete(dn); }, ResultCode::NotAllowedOnNonLeaf},
        {"delete of a missing entry", [&] { client->Delete(missing); }, ResultCode::NoSuchObject},
        {"rename of a missing entry", [&] { client->Rename(missing, "cn=Other", std::nullopt, true); },
         ResultCode::NoSuchObject},
        {"rename onto an existing entry", [&] { client->Rename(child, "cn=Sibling", std::nullopt, true); },
         ResultCode::EntryAlreadyExists},
        {"add refused",
         [&] {
             client->Add("cn=New," + base, {Modification::Add("objectClass", {"person"}),
                                            Modification::Add("cn", {"New"}), Modification::Add("sn", {"N"})});
         },
         ResultCode::InsufficientAccessRights, LDAP_INSUFFICIENT_ACCESS},
        {"delete refused", [&] { client->Delete(child); }, ResultCode::InsufficientAccessRights,
         LDAP_INSUFFICIENT_ACCESS},
        {"rename refused", [&] { client->Rename(child, "cn=Other", std::nullopt, true); },
         ResultCode::InsufficientAccessRights, LDAP_INSUFFICIENT_ACCESS},
    };
    // A snapshot of the whole subtree, compared after every case, so any partial change by a
    // refused call would show.
    const std::string before = server.ldapsearch(base, "sub", "(objectClass=*)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The injected refusal applies to the first change sent after this call, the one made by
        // c.call().
        if (c.injected != 0) api->failServerChange(1, c.injected);
        try {
            c.call();
            ADD_FAILURE() << "accepted";
        } catch (const LdapNetworkLibraryException& e) {
            EXPECT_EQ(e.get_Code(), c.code) << e.what();
            // The server answered, so the client knows nothing was changed.
            EXPECT_FALSE(e.get_OutcomeUnknown());
        }
        EXPECT_EQ(server.ldapsearch(base, "sub", "(objectClass=*)"), before);
    }
    // Each injected fault was used up by its own case, so none could have hit a later call
    // instead.
    EXPECT_EQ(api->pendingFaults(), 0u);
}

TEST_F(ClientChangesTest, AChangeWhoseAnswerIsLostSaysItsOutcomeIsUnknown) {
    const std::string dn = addPerson("Present", base);
    // With the answer lost and the connection reported down, the client can't know whether the
    // server deleted the entry.
    api->loseAnswer(1, LDAP_SERVER_DOWN);
    try {
        client->Delete(dn);
        ADD_FAILURE() << "accepted";
    } catch (const LdapNetworkLibraryException& e) {
        EXPECT_EQ(e.get_Code(), ResultCode::ServerDown);
        EXPECT_TRUE(e.get_OutcomeUnknown());
    }
}

TEST_F(ClientChangesTest, AfterDisposeOrDisconnectNothingIsSent) {
    // A Client that was never connected throws InvalidStateException, unlike a disposed one below.
    Client other;
    EXPECT_THROW(other.Delete("cn=X," + base), InvalidStateException);
    client->Dispose();
    api->clear();
    EXPECT_THROW(client->Delete("cn=X," + base), ObjectDisposedException);
    EXPECT_THROW(client->Rename("cn=X," + base, "cn=Y", std::nullopt, true), ObjectDisposedException);
    EXPECT_THROW(client->Add("cn=X," + base, {Modification::Add("cn", {"X"})}), ObjectDisposedException);
    EXPECT_TRUE(serverChanges().empty());
}

}  // namespace
}  // namespace Varnel::Ldap
