/*
 * Gives each integration test its own subtree and file folder. SetUp names the subtree after the
 * running test and makes the folder, and the destructor removes the folder. Entries are created
 * with the server's own ldapadd and read back with ldapsearch, while entryAt reads through the
 * library client, whose calls land in the shared recording api. The counting helpers scan that
 * api's log since its last clear, which is why expectInjectedRefusalChangesNothing clears it just
 * before running the change under test.
 */
#include "directory_test.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include <varnel/ldap/testing/slapd.hpp>

namespace Varnel::Ldap::TestSupport {

void DirectoryTest::SetUp() {
    base = server.uniqueSubtree(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Named for this process, so that a later run removes it when this one is killed.
    files = Testing::Slapd::MakeDirectory();
}

DirectoryTest::~DirectoryTest() {
    // An empty path means SetUp never made a folder, so there is nothing to remove.
    if (files.empty()) return;
    // The error_code overload keeps remove_all from throwing out of a destructor; a folder that
    // cannot be removed is left behind.
    std::error_code ignored;
    std::filesystem::remove_all(files, ignored);
}

std::string DirectoryTest::addUnit(const std::string& ou, const std::string& parent) {
    // ou and parent are pasted in unescaped, so they must already be valid DN text;
    // addUnit("people", base) yields ou=people,<base>.
    const std::string dn = "ou=" + ou + "," + parent;
    server.ldapadd("dn: " + dn + "\nobjectClass: organizationalUnit\nou: " + ou + "\n");
    return dn;
}

std::string DirectoryTest::addPerson(const std::string& cn, const std::string& parent, const std::string& body) {
    const std::string dn = "cn=" + cn + "," + parent;
    // body is appended right after the sn line, so it must consist of complete LDIF attribute
    // lines separated by newlines.
    server.ldapadd("dn: " + dn + "\nobjectClass: inetOrgPerson\ncn: " + cn + "\nsn: " + cn + "\n" + body);
    return dn;
}

std::string DirectoryTest::addPersonWith(const std::string& cn, const std::string& body) {
    const std::string dn = "cn=" + cn + "," + base;
    // No sn is written here, so the server accepts the entry only when body supplies one.
    server.ldapadd("dn: " + dn + "\nobjectClass: inetOrgPerson\ncn: " + cn + "\n" + body);
    return dn;
}

std::optional<LdifEntry> DirectoryTest::serverEntry(const std::string& dn) {
    // A base-scope search returns at most the entry itself, never its children.
    auto entries = parseLdif(server.ldapsearch(dn, "base", "(objectClass=*)"));
    // No parsed entry means there is nothing at dn; more than one is a test failure, but the first
    // is still returned.
    if (entries.empty()) return std::nullopt;
    EXPECT_EQ(entries.size(), 1u);
    return entries.front();
}

std::vector<ByteArray> DirectoryTest::serverValues(const std::string& dn, const std::string& name) {
    return ldifValues(server.ldapsearch(dn, "base", "(objectClass=*)", {name}), name);
}

std::shared_ptr<Entry> DirectoryTest::entryAt(const std::string& dn) {
    // Unlike serverEntry, this goes through the library, so the search is recorded by api and
    // counts in searches().
    auto entries = client->Search(dn, "(objectClass=*)", Scope::Base);
    EXPECT_EQ(entries->get_Count(), 1) << dn;
    return entries->get_Item(0);
}

std::vector<LdapCall> DirectoryTest::serverChanges() const {
    std::vector<LdapCall> out;
    for (const auto& c : api->calls())
        if (RecordingLdapApi::isServerChange(c.function)) out.push_back(c);
    return out;
}

std::size_t DirectoryTest::searches() const { return api->count("ldap_search_ext_s") + api->count("ldap_search_st"); }

std::size_t DirectoryTest::releases(const void* message) const {
    std::size_t n = 0;
    // Each recorded ldap_msgfree call is matched by comparing its returned field with message.
    for (const auto& c : api->callsTo("ldap_msgfree")) n += c.returned == message ? 1 : 0;
    return n;
}

const void* DirectoryTest::lastChain() const {
    const void* chain = nullptr;
    // The loop keeps the last match, so the most recent search on either path wins; with no
    // search, chain stays null and the check below fails.
    for (const auto& c : api->calls())
        if (c.function == "ldap_search_ext_s" || c.function == "ldap_search_st") chain = c.returned;
    EXPECT_NE(chain, nullptr);
    return chain;
}

void DirectoryTest::expectInjectedRefusalChangesNothing(const std::function<void()>& change, int rc,
                                                        const std::string& function, AttributeCollection& attributes,
                                                        const std::string& dn, const std::string& what) {
    // Both states are taken before the fault is armed, so they show what held before the change
    // ran.
    const auto before = snapshot(attributes);
    const auto serverBefore = server.ldapsearch(dn, "base", "(objectClass=*)");
    // Clearing drops earlier calls, so serverChanges() below sees only what change sent.
    api->clear();
    // One fault is armed for the next server change; a pendingFaults() of 0 afterwards shows it
    // was used.
    api->failServerChange(1, rc);
    expectRefused(change, rc, what);
    EXPECT_EQ(api->pendingFaults(), 0u);
    const auto changes = serverChanges();
    // ASSERT stops the test before changes[0] is read when the count is off.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].function, function);
    EXPECT_TRUE(changes[0].injected);
    EXPECT_EQ(snapshot(attributes), before);
    EXPECT_EQ(server.ldapsearch(dn, "base", "(objectClass=*)"), serverBefore);
}

std::string DirectoryTest::writeFile(const std::string& name, const ByteArray& bytes) {
    const auto path = files / name;
    // trunc replaces any file an earlier write left under the same name.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

ByteArray DirectoryTest::readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return ByteArray(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ByteArray DirectoryTest::binaryPhoto(std::uint8_t salt) {
    ByteArray b{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
    // 7 is odd, so i*7 runs through all 256 byte values once per round, and round and salt only
    // shift the order. 12 rounds give 3072 bytes, plus the 11-byte head and 2-byte tail: 3085 in
    // all.
    for (int round = 0; round < 12; ++round)
        for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>((i * 7 + round + salt) & 0xFF));
    b.push_back(0xFF);
    b.push_back(0xD9);
    return b;
}

}  // namespace Varnel::Ldap::TestSupport
