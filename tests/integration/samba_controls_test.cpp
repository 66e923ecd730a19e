// Active Directory's own controls against a real Samba domain (Testing::SambaDomain), each checked by what the
// server then holds or answers: the security descriptor flags decide which parts of nTSecurityDescriptor come
// back; a tree delete removes an organisational unit with its children in one request; show deleted finds the
// tombstone a plain search does not; DirSync hands out everything, then only what changed since its cookie.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <varnel/ldap.hpp>

#include "samba_fixture.hpp"

namespace Varnel::Ldap {
namespace {

using namespace TestSupport;

class SambaControlsTest : public SambaTest {
protected:
    Client client;

    void SetUp() override {
        SambaTest::SetUp();
        if (IsSkipped()) return;
        client.Connect(sambaAdminOptions());
    }

    // A fresh organisational unit below the base, for this test's entries.
    std::string makeUnit(const std::string& stem, const std::string& parent = {}) {
        const std::string dn = "OU=" + uniqueName(stem) + "," + (parent.empty() ? domain().get_BaseDn() : parent);
        client.Add(dn, {Modification::Add("objectClass", {"organizationalUnit"})});
        return dn;
    }
    std::string makeContact(const std::string& parent, const std::string& sn) {
        const std::string dn = "CN=" + uniqueName("contact") + "," + parent;
        client.Add(dn, {Modification::Add("objectClass", {"contact"}), Modification::Add("sn", {sn})});
        return dn;
    }
    ByteArray firstBytes(const std::shared_ptr<Entry>& entry, const std::string& attribute) {
        auto item = entry->get_Attributes()->get_Item(attribute);
        if (!item || item->get_Values()->get_Count() == 0) return {};
        return item->get_Values()->get_Item(0)->get_BinaryValue();
    }
    std::shared_ptr<EntryCollection> search(const std::string& base, const std::string& filter, Scope scope,
                                            const StringList& attributes, std::vector<Control> controls) {
        SearchOptions options;
        options.scope = scope;
        options.attributes = attributes;
        options.controls = std::move(controls);
        return client.Search(base, filter, options);
    }
};

std::uint32_t littleEndian32(const ByteArray& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// A self-relative security descriptor: revision 1, the self-relative bit, then the offsets of owner, group, SACL
// and DACL (0 for a part left out).
TEST_F(SambaControlsTest, SecurityDescriptorFlagsChooseThePartsOfTheDescriptor) {
    const std::string dn = domain().AddUser(uniqueName("sd"), kSambaUserPassword);
    struct Case {
        std::uint32_t flags;
        bool owner, group, dacl;
    };
    for (const Case& c : {Case{0x7, true, true, true}, Case{0x4, false, false, true}, Case{0x1, true, false, false}}) {
        SCOPED_TRACE(c.flags);
        auto found = search(dn, "(objectClass=*)", Scope::Base, {"nTSecurityDescriptor"},
                            {Controls::SecurityDescriptorFlags(c.flags)});
        ASSERT_EQ(found->get_Count(), 1);
        const ByteArray descriptor = firstBytes(found->get_Item(0), "nTSecurityDescriptor");
        ASSERT_GE(descriptor.size(), 20U);
        EXPECT_EQ(descriptor[0], 1);        // revision
        EXPECT_TRUE(descriptor[3] & 0x80);  // SE_SELF_RELATIVE
        EXPECT_EQ(littleEndian32(descriptor, 4) != 0, c.owner);
        EXPECT_EQ(littleEndian32(descriptor, 8) != 0, c.group);
        EXPECT_EQ(littleEndian32(descriptor, 12), 0U);  // no SACL asked for
        EXPECT_EQ(littleEndian32(descriptor, 16) != 0, c.dacl);
    }
}

// The control by hand, and Client::DeleteSubtree with it (Samba lists it in supportedControl) and without it,
// entry by entry: each time the unit and everything below it are gone.
TEST_F(SambaControlsTest, TreeDeleteAndDeleteSubtreeRemoveAUnitWithItsChildren) {
    enum class Way { Control, DeleteSubtree, EntryByEntry };
    for (const Way way : {Way::Control, Way::DeleteSubtree, Way::EntryByEntry}) {
        SCOPED_TRACE(static_cast<int>(way));
        const std::string unit = makeUnit("tree");
        const std::string inner = makeUnit("inner", unit);
        const std::vector<std::string> all = {unit, inner, makeContact(unit, "Outer"), makeContact(inner, "Inner")};
        if (way == Way::Control) {
            try {
                client.Delete(unit);
                ADD_FAILURE() << "a unit with children was deleted without the control";
            } catch (const LdapNetworkLibraryException& e) {
                EXPECT_EQ(e.get_ResultCode(), 66) << e.what();  // notAllowedOnNonLeaf
            }
            client.Delete(unit, {Controls::TreeDelete()});
        } else {
            DeleteSubtreeOptions options;
            options.useTreeDeleteControl = way == Way::DeleteSubtree;
            const DeleteSubtreeResult result = client.DeleteSubtree(unit, options);
            EXPECT_TRUE(result.get_Complete()) << result.message;
            // With the control one request names the top alone; entry by entry, every entry, the top last.
            EXPECT_EQ(result.deleted.size(), way == Way::DeleteSubtree ? 1U : all.size());
            ASSERT_FALSE(result.deleted.empty());
            EXPECT_EQ(result.deleted.back(), unit);
        }
        for (const std::string& dn : all) {
            try {
                (void)client.Search(dn, "(objectClass=*)", Scope::Base);
                ADD_FAILURE() << dn << " is still there";
            } catch (const LdapNetworkLibraryException& e) {
                EXPECT_EQ(e.get_ResultCode(), 32) << e.what();  // noSuchObject
            }
        }
    }
}

TEST_F(SambaControlsTest, ShowDeletedFindsTheTombstoneAPlainSearchDoesNot) {
    const std::string unit = makeUnit("deleted");
    const std::string contact = makeContact(unit, "Gone");
    auto entry = client.Search(contact, "(objectClass=*)", Scope::Base, {"objectGUID"})->get_Item(0);
    const ObjectGuid guid = ObjectGuid::FromBytes(firstBytes(entry, "objectGUID"));
    client.Delete(contact);

    const std::string filter = guid.ToFilter().ToString();
    EXPECT_EQ(client.Search(domain().get_BaseDn(), filter, Scope::SubTree)->get_Count(), 0);
    auto tombstones =
        search(domain().get_BaseDn(), filter, Scope::SubTree, {"isDeleted", "objectGUID"}, {Controls::ShowDeleted()});
    ASSERT_EQ(tombstones->get_Count(), 1);
    auto tombstone = tombstones->get_Item(0);
    EXPECT_EQ(tombstone->get_Attributes()->get_Item("isDeleted")->get_Values()->get_Item(0)->get_StringValue(), "TRUE");
    EXPECT_EQ(ObjectGuid::FromBytes(firstBytes(tombstone, "objectGUID")), guid);
    EXPECT_NE(tombstone->get_DN().find("Deleted Objects"), std::string::npos) << tombstone->get_DN();
}

TEST_F(SambaControlsTest, DirSyncHandsOutEverythingThenOnlyWhatChangedSinceItsCookie) {
    const std::string unit = makeUnit("dirsync");
    const std::string sn = uniqueName("DirSync");
    const std::string changed = makeContact(unit, sn);
    const std::string unchanged = makeContact(unit, sn);
    const std::string filter = "(&(objectClass=contact)(sn=" + sn + "))";

    auto dnsOf = [](const std::shared_ptr<EntryCollection>& entries) {
        std::vector<std::string> dns;
        for (const auto& entry : entries) dns.push_back(entry->get_DN());
        std::sort(dns.begin(), dns.end());  // DirSync hands out in the server's order
        return dns;
    };
    auto first = search(domain().get_BaseDn(), filter, Scope::SubTree, {"sn", "description"},
                        {Controls::DirSync(DirSyncRequest{})});
    std::vector<std::string> both{changed, unchanged};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(dnsOf(first), both);
    const auto firstResult = DirSyncResult::From(first->get_ResponseControls());
    ASSERT_TRUE(firstResult);
    ASSERT_FALSE(firstResult->cookie.empty());

    client.Modify(changed, {Modification::Replace("description", {"changed after the cookie"})});

    DirSyncRequest next;
    next.cookie = firstResult->cookie;
    auto second =
        search(domain().get_BaseDn(), filter, Scope::SubTree, {"sn", "description"}, {Controls::DirSync(next)});
    ASSERT_EQ(dnsOf(second), std::vector<std::string>{changed});  // not the unchanged one
    EXPECT_EQ(
        second->get_Item(0)->get_Attributes()->get_Item("description")->get_Values()->get_Item(0)->get_StringValue(),
        "changed after the cookie");
    const auto secondResult = DirSyncResult::From(second->get_ResponseControls());
    ASSERT_TRUE(secondResult);
    EXPECT_FALSE(secondResult->cookie.empty());
    EXPECT_NE(secondResult->cookie, firstResult->cookie);
}

// The schema holds well over a thousand entries: paged in pages of 200, every one arrives once, as many as an
// unpaged search returns, collected and streamed. Samba's cookie names the result set, not the position: it sends
// the same cookie with every page (RFC 2696 leaves the cookie to the server), and each page brings new entries.
TEST_F(SambaControlsTest, PagedSearchOfTheSchemaReturnsEveryEntryOnce) {
    const std::string schema = "CN=Schema,CN=Configuration," + domain().get_BaseDn();
    SearchOptions whole;
    whole.scope = Scope::OneLevel;
    whole.attributes = {"cn"};
    whole.sizeLimit = 0;
    std::vector<std::string> expected;
    for (const auto& entry : client.Search(schema, "(objectClass=*)", whole)) expected.push_back(entry->get_DN());
    std::sort(expected.begin(), expected.end());
    EXPECT_GT(expected.size(), 1000U);

    SearchOptions paged = whole;
    paged.pageSize = 200;
    std::vector<std::string> collected, streamed;
    EXPECT_NO_THROW({
        for (const auto& entry : client.Search(schema, "(objectClass=*)", paged)) collected.push_back(entry->get_DN());
    });
    EXPECT_NO_THROW({
        for (const auto& entry : client.SearchStream(schema, "(objectClass=*)", paged)) {
            streamed.push_back(entry->get_DN());
        }
    });
    std::sort(collected.begin(), collected.end());
    std::sort(streamed.begin(), streamed.end());
    // Each once: equal sorted lists (compared whole, printed by size only: they are long).
    EXPECT_EQ(collected.size(), expected.size());
    EXPECT_TRUE(collected == expected);
    EXPECT_EQ(streamed.size(), expected.size());
    EXPECT_TRUE(streamed == expected);
}

}  // namespace
}  // namespace Varnel::Ldap
