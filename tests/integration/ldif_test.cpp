// LDIF against the test server: what LdifWriter writes is what ldapsearch writes for the same entries, folded
// or not; the test data exported, removed and loaded again with ldapadd comes back the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>
#include <varnel/ldap.hpp>
#include <vector>

#include "directory_test.hpp"
#include "process.hpp"

namespace Varnel::Ldap {
namespace {

class LdifTest : public TestSupport::DirectoryTest {
protected:
    std::string written(const std::string& searchBase, LdifWriterOptions options = {}) {
        std::ostringstream out;
        LdifWriter writer(out, options);
        writer.Write(client->Search(searchBase, "(objectClass=*)"));
        return out.str();
    }
    // ldapsearch -LLL as the root DN with its default line folding.
    std::string ldapsearchFolded(const std::string& searchBase) {
        return TestSupport::runChecked({"ldapsearch", "-x", "-H", server.uri(), "-D", server.rootDn(), "-w",
                                        server.rootPassword(), "-LLL", "-b", searchBase, "-s", "sub",
                                        "(objectClass=*)"});
    }
};

// Values that LDIF must write in base64 or may write as they are, on entries of the test's own subtree.
TEST_F(LdifTest, WritesWhatLdapsearchWrites) {
    addPerson("Plain", base, "description: just text\ndescription:: IGxlYWRpbmcgc3BhY2U=\n");  // " leading space"
    addPerson("Edges", base,
              "description:: dHJhaWxpbmcgc3BhY2Ug\n"      // "trailing space "
              "description:: OmNvbG9uIGZpcnN0\n"          // ":colon first"
              "description:: PGxlc3MgdGhhbiBmaXJzdA==\n"  // "<less than first"
              "description:: dGFiCWluc2lkZQ==\n"          // "tab\tinside"
              "description:: bGluZQpicmVha3M=\n"          // "line\nbreaks"
              "description:: QmrDtnJu\n"                  // UTF-8
              "jpegPhoto:: AAECAwT/\n");                  // binary with NUL
    addPerson("Bj\xc3\xb6rn Long", base,
              "description: " + std::string(300, 'x') + "\nlabeledURI: http://example.com/" + std::string(90, 'y') +
                  " label\n");
    EXPECT_EQ(written(base, {.lineWidth = 0}), server.ldapsearch(base, "sub", "(objectClass=*)"));
    EXPECT_EQ(written(base), ldapsearchFolded(base));
    // The test data, with its base64 values, UTF-8 and passwords.
    EXPECT_EQ(written(server.suffix(), {.lineWidth = 0}), server.ldapsearch(server.suffix(), "sub", "(objectClass=*)"));
}

TEST_F(LdifTest, StreamsAndVersionLine) {
    addPerson("Ann", base);
    addPerson("Bob", base);
    std::ostringstream out;
    LdifWriter writer(out, {.lineWidth = 0, .versionLine = true});
    auto stream = client->SearchStream(base, "(objectClass=*)");
    writer.Write(stream);
    EXPECT_EQ(out.str(), "version: 1\n\n" + server.ldapsearch(base, "sub", "(objectClass=*)"));
}

// What ldapsearch writes, folded, with base64 values and passwords, reads back as the entries the library finds.
TEST_F(LdifTest, ReadsWhatLdapsearchWrites) {
    addPerson("Bj\xc3\xb6rn", base, "description: " + std::string(200, 'z') + "\njpegPhoto:: AAECAwT/\n");
    std::istringstream in(ldapsearchFolded(server.suffix()));
    LdifReader reader(in);
    auto entries = client->Search(server.suffix(), "(objectClass=*)");
    auto next = entries->begin();
    std::size_t count = 0;
    for (const LdifRecord& record : reader) {
        ASSERT_FALSE(next == entries->end());
        const std::shared_ptr<Entry> entry = *next;
        ++next;
        ++count;
        EXPECT_EQ(record.changeType, LdifChangeType::Add);
        EXPECT_EQ(record.dn, entry->get_DN());
        std::vector<std::pair<std::string, std::vector<ByteArray>>> read;
        for (const Modification& m : record.modifications) {
            std::vector<ByteArray> values;
            for (const auto& v : m.values) values.push_back(std::get<ByteArray>(v));
            read.emplace_back(m.attribute, std::move(values));
        }
        std::vector<std::pair<std::string, std::vector<ByteArray>>> held;
        for (const auto& attribute : *entry->get_Attributes()) {
            std::vector<ByteArray> values;
            for (const auto& value : *attribute->get_Values()) values.push_back(value->get_BinaryValue());
            held.emplace_back(attribute->get_Name(), std::move(values));
        }
        EXPECT_EQ(read, held) << record.dn;
    }
    EXPECT_TRUE(next == entries->end());
    EXPECT_EQ(count, static_cast<std::size_t>(entries->get_Count()));
}

// The test data written by the library and loaded again by ldapadd is what the server held before.
TEST_F(LdifTest, ExportedTestDataLoadsBackTheSame) {
    const std::vector<std::string> subtrees{"ou=People," + server.suffix(), "ou=Groups," + server.suffix()};
    std::string before;
    std::string exported;
    std::vector<std::string> dns;
    for (const auto& subtree : subtrees) {
        before += server.ldapsearch(subtree, "sub", "(objectClass=*)");
        exported += written(subtree);
        for (const auto& entry : client->Search(subtree, "(objectClass=*)")) dns.push_back(entry->get_DN());
    }
    ASSERT_GT(dns.size(), 10u);
    std::string removal;
    for (auto dn = dns.rbegin(); dn != dns.rend(); ++dn) removal += "dn: " + *dn + "\nchangetype: delete\n\n";
    server.ldapmodify(removal);
    EXPECT_EQ(server.ldapsearch(subtrees[0], "sub", "(objectClass=*)"), "");

    server.ldapadd(exported);
    std::string after;
    for (const auto& subtree : subtrees) after += server.ldapsearch(subtree, "sub", "(objectClass=*)");
    EXPECT_EQ(after, before);
}

// Every kind of change record, applied one after another; the server is checked after each.
TEST_F(LdifTest, AppliesEveryChangeRecordKind) {
    const std::string people = addUnit("People", base);
    const std::string moved = addUnit("Moved", base);
    const std::string ann = "cn=Ann," + people;
    struct Step {
        std::string ldif;
        std::string dn;        // what to look at afterwards
        std::string expected;  // ldapsearch's lines of it (without the dn line), "" for gone
    } steps[] = {
        {"dn: " + ann + "\nobjectClass: inetOrgPerson\ncn: Ann\nsn: Smith\n", ann,
         "objectClass: inetOrgPerson\ncn: Ann\nsn: Smith\n"},
        {"dn: " + ann +
             "\nchangetype: modify\nadd: mail\nmail: ann@example.com\nmail: a@example.com\n-\n"
             "replace: sn\nsn:: U23DpXRo\n-\ndelete: mail\nmail: a@example.com\n-\nadd: description\n"
             "description: first\n",
         ann, "objectClass: inetOrgPerson\ncn: Ann\nsn:: U23DpXRo\nmail: ann@example.com\ndescription: first\n"},
        {"dn: " + ann + "\nchangetype: modrdn\nnewrdn: cn=Anna\ndeleteoldrdn: 1\nnewsuperior: " + moved + "\n",
         "cn=Anna," + moved,
         "objectClass: inetOrgPerson\nsn:: U23DpXRo\nmail: ann@example.com\ndescription: first\ncn: Anna\n"},
        {"dn: cn=Anna," + moved + "\nchangetype: moddn\nnewrdn: cn=Annie\ndeleteoldrdn: 0\n", "cn=Annie," + moved,
         "objectClass: inetOrgPerson\nsn:: U23DpXRo\nmail: ann@example.com\ndescription: first\ncn: Anna\n"
         "cn: Annie\n"},
        {"dn: cn=Annie," + moved + "\nchangetype: modify\ndelete: description\n-\n", "cn=Annie," + moved,
         "objectClass: inetOrgPerson\nsn:: U23DpXRo\nmail: ann@example.com\ncn: Anna\ncn: Annie\n"},
        {"dn: cn=Annie," + moved + "\nchangetype: delete\n", "cn=Annie," + moved, ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.ldif);
        std::istringstream in(step.ldif);
        EXPECT_EQ(ApplyLdif(*client, in), 1u);
        // The server keeps its own attribute order: compare the lines as sets.
        const auto lines = [](const std::string& text) {
            std::vector<std::string> out;
            std::istringstream stream(text);
            for (std::string line; std::getline(stream, line);) out.push_back(line);
            std::sort(out.begin(), out.end());
            return out;
        };
        const std::string held = server.ldapsearch(step.dn, "base", "(objectClass=*)");
        EXPECT_EQ(lines(held), lines(step.expected.empty() ? "" : "dn: " + step.dn + "\n" + step.expected + "\n"));
    }
}

// Records are applied in order up to a malformed one, which sends nothing; a refused one is thrown after the
// records before it were applied.
TEST_F(LdifTest, StopsAtTheFirstMalformedOrRefusedRecord) {
    const std::string one = "cn=One," + base;
    const std::string two = "cn=Two," + base;
    const std::string first = "dn: " + one + "\nobjectClass: person\ncn: One\nsn: One\n\n";
    std::istringstream malformed(first + "dn: " + two +
                                 "\nchangetype: modify\nadd: description\n"
                                 "description: ok\n-\nreplace: sn\nsn: x\ncn: not sn\n");
    api->clear();
    try {
        ApplyLdif(*client, malformed);
        ADD_FAILURE() << "accepted";
    } catch (const LdifException& e) {
        EXPECT_EQ(e.get_Line(), 13u) << e.what();
    }
    EXPECT_EQ(serverChanges().size(), 1u);  // the first record's add, nothing of the second
    EXPECT_NE(server.ldapsearch(one, "base", "(objectClass=*)"), "");

    std::istringstream refused("dn: " + two +
                               "\nobjectClass: person\ncn: Two\nsn: Two\n\n"
                               "dn: " +
                               one +
                               "\nobjectClass: person\ncn: One\nsn: One\n\n"
                               "dn: cn=Three," +
                               base + "\nobjectClass: person\ncn: Three\nsn: Three\n");
    try {
        ApplyLdif(*client, refused);
        ADD_FAILURE() << "accepted";
    } catch (const LdapNetworkLibraryException& e) {
        EXPECT_EQ(e.get_Code(), ResultCode::EntryAlreadyExists);
    }
    EXPECT_NE(server.ldapsearch(two, "base", "(objectClass=*)"), "");
    EXPECT_EQ(server.ldapsearch("cn=Three," + base, "base", "(objectClass=*)"), "");
}

// What a call threw: its class, what(), and, for an LdapNetworkLibraryException, a copy of what it carries.
struct Thrown {
    std::optional<std::type_index> type;
    std::string what;
    std::optional<LdapNetworkLibraryException> network;
};

template <class F>
Thrown thrown(F&& f) {
    Thrown out;
    try {
        f();
    } catch (const LdapNetworkLibraryException& e) {
        out = {typeid(e), e.what(), e};
    } catch (const std::exception& e) {
        out = {typeid(e), e.what(), std::nullopt};
    }
    return out;
}

// A record refused (by the server, or by the library before sending it) is thrown as the same request made
// through Client::Modify is thrown, its message naming the record's first line and DN after libldap's text:
// class, codes, diagnostic message, matched DN, referrals and outcome as they were. The records before it stay
// applied; nothing after it is sent.
TEST_F(LdifTest, TheRefusalOfARecordNamesItsLineAndDn) {
    const std::string missing = "cn=Missing," + base;
    const struct {
        const char* name;
        std::string dn;
        std::string body;                       // the refused record after its dn line
        std::vector<Modification> direct;       // the same request through Client::Modify, when there is one
        int lost = 0;                           // the answer of the refused request lost with this code
        ResultCode code = ResultCode::Success;  // without `direct`: the refusal's code
    } cases[] = {
        {"missing entry",
         missing,
         "changetype: modify\nreplace: description\ndescription: x\n",
         {Modification::Replace("description", {"x"})}},
        {"undefined attribute type",
         "cn=Present," + base,
         "changetype: modify\nadd: noSuchType\nnoSuchType: x\n",
         {Modification::Add("noSuchType", {"x"})}},
        {"value of no bytes",
         "cn=Present," + base,
         "changetype: modify\nadd: description\ndescription:\n",
         {Modification::Add("description", {ByteArray{}})}},
        {"answer lost",
         "cn=Present," + base,
         "changetype: modify\nreplace: description\ndescription: y\n",
         {Modification::Replace("description", {"y"})},
         LDAP_SERVER_DOWN},
        {"answer timed out",
         "cn=Present," + base,
         "changetype: modify\nreplace: description\ndescription: z\n",
         {Modification::Replace("description", {"z"})},
         LDAP_TIMEOUT},
        {"delete of a missing entry", missing, "changetype: delete\n", {}, 0, ResultCode::NoSuchObject},
        {"rename of a missing entry",
         missing,
         "changetype: modrdn\nnewrdn: cn=Other\ndeleteoldrdn: 1\n",
         {},
         0,
         ResultCode::NoSuchObject},
    };
    addPerson("Present", base);
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++k;
        const std::string first = "cn=First" + std::to_string(k) + "," + base;
        const std::string after = "cn=After" + std::to_string(k) + "," + base;
        std::istringstream in("dn: " + first + "\nobjectClass: person\ncn: First" + std::to_string(k) +
                              "\nsn: S\n\n# refused\ndn: " + c.dn + "\n" + c.body + "\ndn: " + after +
                              "\nobjectClass: person\ncn: After\nsn: S\n");
        if (c.lost != 0) api->loseAnswer(2, c.lost);
        const Thrown fromLdif = thrown([&] { ApplyLdif(*client, in); });
        ASSERT_TRUE(fromLdif.type) << "accepted";
        EXPECT_NE(server.ldapsearch(first, "base", "(objectClass=*)"), "");
        EXPECT_EQ(server.ldapsearch(after, "base", "(objectClass=*)"), "");

        const std::string subject = " (line 7, dn: " + c.dn + ")";
        if (c.direct.empty()) {
            EXPECT_EQ(*fromLdif.type, typeid(LdapNetworkLibraryException));
            ASSERT_TRUE(fromLdif.network);
            EXPECT_EQ(fromLdif.network->get_Code(), c.code);
            EXPECT_EQ(fromLdif.network->get_MatchedDN(), base);
            EXPECT_EQ(fromLdif.what, ldap_err2string(static_cast<int>(c.code)) + subject);
            continue;
        }
        if (c.lost != 0) api->loseAnswer(1, c.lost);
        const Thrown fromModify = thrown([&] { client->Modify(c.dn, c.direct); });
        ASSERT_TRUE(fromModify.type) << "accepted";
        EXPECT_EQ(*fromLdif.type, *fromModify.type) << fromLdif.what;
        // The subject goes after libldap's text, before what the library says after it.
        std::string expected = fromModify.what;
        expected.insert(fromModify.network ? std::strlen(ldap_err2string(*fromModify.network->get_ResultCode()))
                                           : expected.size(),
                        subject);
        EXPECT_EQ(fromLdif.what, expected);
        ASSERT_EQ(fromLdif.network.has_value(), fromModify.network.has_value());
        if (const auto& e = fromLdif.network, &d = fromModify.network; e && d) {
            EXPECT_EQ(e->get_ResultCode(), d->get_ResultCode());
            EXPECT_EQ(e->get_ErrorCode(), d->get_ErrorCode());
            EXPECT_EQ(e->get_DiagnosticMessage(), d->get_DiagnosticMessage());
            EXPECT_EQ(e->get_MatchedDN(), d->get_MatchedDN());
            EXPECT_EQ(e->get_Referrals(), d->get_Referrals());
            EXPECT_EQ(e->get_OutcomeUnknown(), d->get_OutcomeUnknown());
        }
    }
    EXPECT_EQ(api->pendingFaults(), 0u);
}

// The report: one result per record, with its line, DN and change type. A refused record is Refused; with
// continueOnError the records after it are applied, without it they are NotSent. The server holds exactly
// what the applied records made.
TEST_F(LdifTest, TheReportGivesEveryRecordItsOutcome) {
    for (const bool continueOnError : {true, false}) {
        SCOPED_TRACE(continueOnError ? "continue on error" : "stop at the first error");
        const std::string unit = addUnit(continueOnError ? "Continue" : "Stop", base);
        const std::string added = "cn=Added," + unit;
        const std::string missing = "cn=Missing," + unit;
        const std::string resident = addPerson("Resident", unit);
        std::istringstream in("dn: " + added +
                              "\nobjectClass: person\ncn: Added\nsn: S\n\n"  // line 1
                              "dn: " +
                              missing +
                              "\nchangetype: modify\nreplace: description\n"  // line 6
                              "description: x\n-\n\n"
                              "# gone\ndn: " +
                              resident +
                              "\nchangetype: delete\n\n"  // line 13
                              "dn: " +
                              added +
                              "\nchangetype: modrdn\nnewrdn: cn=Renamed\n"  // line 16
                              "deleteoldrdn: 1\n");
        LdifApplyOptions options;
        options.continueOnError = continueOnError;
        api->clear();
        const std::vector<LdifApplyResult> results = ApplyLdif(*client, in, options);

        const BatchOutcome after = continueOnError ? BatchOutcome::Succeeded : BatchOutcome::NotSent;
        const int afterCode = continueOnError ? LDAP_SUCCESS : LDAP_NO_SUCH_OBJECT;
        const struct {
            std::size_t line;
            std::string dn;
            LdifChangeType type;
            BatchOutcome outcome;
            int code;
        } expected[] = {
            {1, added, LdifChangeType::Add, BatchOutcome::Succeeded, LDAP_SUCCESS},
            {6, missing, LdifChangeType::Modify, BatchOutcome::Refused, LDAP_NO_SUCH_OBJECT},
            {13, resident, LdifChangeType::Delete, after, afterCode},
            {16, added, LdifChangeType::ModifyDn, after, afterCode},
        };
        ASSERT_EQ(results.size(), std::size(expected));
        for (std::size_t i = 0; i < results.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(results[i].line, expected[i].line);
            EXPECT_EQ(results[i].dn, expected[i].dn);
            EXPECT_EQ(results[i].changeType, expected[i].type);
            EXPECT_EQ(results[i].result.outcome, expected[i].outcome);
            EXPECT_EQ(results[i].result.resultCode, expected[i].code);
            EXPECT_EQ(results[i].result.message, ldap_err2string(expected[i].code));
        }
        EXPECT_EQ(results[1].result.get_Code(), ResultCode::NoSuchObject);
        EXPECT_EQ(results[1].result.get_MatchedDN(), unit);
        EXPECT_EQ(serverChanges().size(), continueOnError ? 4u : 2u);

        using TestSupport::Triples;
        Triples held =
            TestSupport::triplesOf(TestSupport::parseLdif(server.ldapsearch(unit, "one", "(objectClass=*)")));
        const auto person = [](const std::string& dn, const std::string& cn) {
            return Triples{{dn, "objectclass", TestSupport::bytesOf("person")},
                           {dn, "cn", TestSupport::bytesOf(cn)},
                           {dn, "sn", TestSupport::bytesOf("S")}};
        };
        Triples want = continueOnError ? person("cn=Renamed," + unit, "Renamed") : person(added, "Added");
        if (!continueOnError) {
            want.merge(Triples{{resident, "objectclass", TestSupport::bytesOf("inetOrgPerson")},
                               {resident, "cn", TestSupport::bytesOf("Resident")},
                               {resident, "sn", TestSupport::bytesOf("Resident")}});
        }
        EXPECT_EQ(held, want);
    }
}

// A change whose outcome is unknown (its answer lost, or timed out) is Unknown and ends the run, whatever
// continueOnError says: the records after it are NotSent with its code.
TEST_F(LdifTest, TheReportStopsAtAnUnknownOutcome) {
    for (const int rc : {LDAP_SERVER_DOWN, LDAP_TIMEOUT}) {
        SCOPED_TRACE(rc);
        const std::string unit = addUnit("Unknown" + std::to_string(-rc), base);
        std::string ldif;
        for (const char* cn : {"One", "Two", "Three"}) {
            ldif += "dn: cn=" + std::string(cn) + "," + unit + "\nobjectClass: person\ncn: " + cn + "\nsn: S\n\n";
        }
        std::istringstream in(ldif);
        api->clear();
        api->loseAnswer(2, rc);
        const auto results = ApplyLdif(*client, in, LdifApplyOptions{.continueOnError = true});
        ASSERT_EQ(results.size(), 3u);
        EXPECT_EQ(results[0].result.outcome, BatchOutcome::Succeeded);
        EXPECT_EQ(results[1].result.outcome, BatchOutcome::Unknown);
        EXPECT_EQ(results[1].result.resultCode, rc);
        EXPECT_EQ(results[2].result.outcome, BatchOutcome::NotSent);
        EXPECT_EQ(results[2].result.resultCode, rc);
        EXPECT_EQ(results[2].line, 11u);
        EXPECT_EQ(results[2].dn, "cn=Three," + unit);
        EXPECT_EQ(serverChanges().size(), 2u);
        // The second was applied although its answer was lost; the third never went.
        EXPECT_EQ(TestSupport::dnSet(TestSupport::parseLdif(server.ldapsearch(unit, "one", "(objectClass=*)"))),
                  (std::set<std::string>{"cn=One," + unit, "cn=Two," + unit}));
    }
}

// With a report, the whole input is read and checked first: malformed LDIF, or a record the library would not
// send, is thrown before anything is sent.
TEST_F(LdifTest, TheReportSendsNothingOfABrokenInput) {
    const std::string good = "dn: cn=Good," + base + "\nobjectClass: person\ncn: Good\nsn: S\n\n";
    const std::string bad = "cn=Bad," + base;
    const struct {
        const char* name;
        std::string record;
        std::string message;  // what() of the exception
    } cases[] = {
        {"malformed", "dn: " + bad + "\nchangetype: modify\nreplace: sn\nsn: x\ncn: y\n",
         "LDIF line 10: a value of \"cn\" in the change of \"sn\" (a change ends with a line \"-\")"},
        {"value of no bytes", "dn: " + bad + "\nobjectClass: person\ncn: Bad\nsn:\n",
         "Index was outside the bounds of the array. (line 6, dn: " + bad + ")"},
        {"NUL in the DN", "dn:: " + std::string("Y249QQBC") + "\nchangetype: delete\n",
         "The DN holds a NUL character. (line 6, dn: cn=A\\00B)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(good + c.record);
        api->clear();
        try {
            (void)ApplyLdif(*client, in, LdifApplyOptions{.continueOnError = true});
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_TRUE(serverChanges().empty());
        EXPECT_EQ(server.ldapsearch("cn=Good," + base, "base", "(objectClass=*)"), "");
    }
}

// Entries exported by the library, removed, and loaded again through the library come back the same.
TEST_F(LdifTest, ExportedEntriesLoadBackThroughTheLibrary) {
    addPerson("Bj\xc3\xb6rn", base, "jpegPhoto:: AAECAwT/\ndescription: " + std::string(120, 'd') + "\n");
    addPerson("Plain", base, "userPassword: secret\n");
    const std::string before = server.ldapsearch(base, "one", "(cn=*)");
    std::ostringstream out;
    LdifWriter writer(out);
    std::string removal;
    for (const auto& entry : client->Search(base, "(cn=*)", Scope::OneLevel)) {
        writer.Write(*entry);
        removal += "dn: " + entry->get_DN() + "\nchangetype: delete\n\n";
    }
    server.ldapmodify(removal);
    ASSERT_EQ(server.ldapsearch(base, "one", "(cn=*)"), "");

    std::istringstream in(out.str());
    EXPECT_EQ(ApplyLdif(*client, in), 2u);
    EXPECT_EQ(server.ldapsearch(base, "one", "(cn=*)"), before);
}

}  // namespace
}  // namespace Varnel::Ldap
