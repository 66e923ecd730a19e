// What an exception made from a server's result carries beside the code: the code by name and the matched DN,
// each belonging to the request that failed and never to an earlier one.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <varnel/ldap.hpp>

#include "directory_test.hpp"

namespace Varnel::Ldap {
namespace {

class ResultDetailsTest : public TestSupport::DirectoryTest {
protected:
    static std::string lower(std::string text) { return TestSupport::lowerAscii(std::move(text)); }
};

TEST_F(ResultDetailsTest, RefusalsCarryTheirCodeByNameAndTheMatchedDn) {
    const std::string unit = addUnit("Unit", base);
    const std::string person = addPerson("Pat", base);
    auto entry = entryAt(person);

    // The matched DN is the longest existing part of the name asked for.
    auto missingBase = refusal([&] { (void)client->Search("cn=x,ou=missing," + unit, "(objectClass=*)"); });
    EXPECT_EQ(missingBase.get_Code(), ResultCode::NoSuchObject);
    EXPECT_EQ(missingBase.get_ResultCode(), 32);
    ASSERT_TRUE(missingBase.get_MatchedDN().has_value());
    EXPECT_EQ(lower(*missingBase.get_MatchedDN()), lower(unit));

    server.ldapmodify("dn: " + person + "\nchangetype: delete\n");  // gone behind the model's back
    auto gone = refusal([&] { entry->Delete(); });
    EXPECT_EQ(gone.get_Code(), ResultCode::NoSuchObject);
    ASSERT_TRUE(gone.get_MatchedDN().has_value());
    EXPECT_EQ(lower(*gone.get_MatchedDN()), lower(base));

    // A refusal without a matched DN does not report the previous request's.
    NameValueCollection again;
    again.Add("objectClass", "organizationalUnit");
    again.Add("ou", "Unit");
    auto exists = refusal([&] { client->AddNewEntry(unit, again); });
    EXPECT_EQ(exists.get_Code(), ResultCode::EntryAlreadyExists);
    EXPECT_FALSE(exists.get_MatchedDN().has_value()) << *exists.get_MatchedDN();
    EXPECT_EQ(ResultCodeName(*exists.get_Code()), "entryAlreadyExists");
}

TEST_F(ResultDetailsTest, BindAndClientSideFailuresAreNamedToo) {
    Client other;
    ConnectionOptions wrongPassword;
    wrongPassword.servers = {server.uri()};
    wrongPassword.bind = SimpleBind{server.rootDn(), "wrong password"};
    auto refusedBind = refusal([&] { other.Connect(wrongPassword); });
    EXPECT_EQ(refusedBind.get_Code(), ResultCode::InvalidCredentials);

    Client down;
    ConnectionOptions options;
    options.servers = {"ldap://127.0.0.1:1"};
    auto refusedConnect = refusal([&] { down.Connect(options); });
    EXPECT_EQ(refusedConnect.get_Code(), ResultCode::ServerDown);
    EXPECT_EQ(ResultCodeName(ResultCode::ServerDown), "serverDown");
}

}  // namespace
}  // namespace Varnel::Ldap
