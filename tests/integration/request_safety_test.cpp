// Requests that must not crash or mislead the caller, against the test server: a write the server cuts off
// (SIGPIPE), and referrals, which the library reports instead of following.
#include <gtest/gtest.h>

#include <ldap.h>
#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <varnel/ldap.hpp>

#include "entry_search_support.hpp"

namespace Varnel::Ldap {
namespace {

using testing::bytesOf;
using testing::expectThrowsExactly;

// ---- a request the server closes the connection on --------------------------------------------------------

sigset_t sigpipeSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

// What the process and this thread hold for SIGPIPE: the disposition, and whether it is blocked or pending.
struct SigpipeState {
    void (*handler)(int) = nullptr;
    bool blocked = false;
    bool pending = false;

    static SigpipeState now() {
        SigpipeState s;
        struct sigaction action {};
        sigaction(SIGPIPE, nullptr, &action);
        s.handler = action.sa_handler;
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        s.blocked = sigismember(&mask, SIGPIPE) == 1;
        sigset_t pending;
        sigpending(&pending);
        s.pending = sigismember(&pending, SIGPIPE) == 1;
        return s;
    }
};

class OversizedRequestTest : public testing::DirectoryTest {
protected:
    /// Far more than the server reads: it closes the connection after the first MiB, while libldap still has
    /// several MiB to write.
    ByteArray oversized() const { return ByteArray(server.requestSizeLimit() * 8, 'x'); }

    struct Case {
        const char* name;
        std::function<void(Client&, const std::string& dn)> write;
    };
    std::vector<Case> cases() const {
        return {
            {"Value::set_BinaryValue (modify, replace form)",
             [this](Client& c, const std::string& dn) {
                 c.Search(dn, "(objectClass=*)", Scope::Base)
                     ->get_Item(0)
                     ->get_Attributes()
                     ->get_Item("description")
                     ->get_Values()
                     ->get_Item(0)
                     ->set_BinaryValue(oversized());
             }},
            {"ValueCollection::Add (modify)",
             [this](Client& c, const std::string& dn) {
                 c.Search(dn, "(objectClass=*)", Scope::Base)
                     ->get_Item(0)
                     ->get_Attributes()
                     ->get_Item("description")
                     ->get_Values()
                     ->Add(oversized());
             }},
            {"AddNewEntry (add)",
             [this](Client& c, const std::string& dn) {
                 const ByteArray big = oversized();
                 c.AddNewEntry("cn=Huge," + dn, {{"objectClass", "inetOrgPerson"},
                                                 {"cn", "Huge"},
                                                 {"sn", "Huge"},
                                                 {"description", std::string(big.begin(), big.end())}});
             }},
        };
    }
};

// slapd closes the connection on a request larger than it reads while libldap is still writing it; the
// kernel then raises SIGPIPE in the writing thread, whose default action would end the process. The write
// fails with an exception instead, the object keeps its bytes, the server holds what it held, and the
// process's SIGPIPE disposition, this thread's mask and its pending signals are as they were.
TEST_F(OversizedRequestTest, AWriteTheServerCutsOffThrowsAndChangesNothing) {
    int person = 0;
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto dn = addPerson("P" + std::to_string(++person), base, "description: old\n");
        auto other = testing::rootClient();
        auto value = other->Search(dn, "(objectClass=*)", Scope::Base)
                         ->get_Item(0)
                         ->get_Attributes()
                         ->get_Item("description")
                         ->get_Values()
                         ->get_Item(0);
        const auto before = SigpipeState::now();
        ASSERT_EQ(before.handler, SIG_DFL);
        ASSERT_FALSE(before.blocked);
        ASSERT_FALSE(before.pending);

        auto writer = testing::rootClient();
        expectThrowsExactly<LdapNetworkLibraryException>([&] { c.write(*writer, dn); });

        const auto after = SigpipeState::now();
        EXPECT_EQ(after.handler, SIG_DFL);
        EXPECT_FALSE(after.blocked);
        EXPECT_FALSE(after.pending);
        EXPECT_EQ(value->get_BinaryValue(), bytesOf("old"));
        EXPECT_EQ(serverValues(dn, "description"), std::vector<ByteArray>{bytesOf("old")});
        EXPECT_EQ(server.ldapsearch(base, "sub", "(cn=Huge)"), "");
        // The connection the server closed is still released without a signal.
        EXPECT_NO_THROW(writer->Dispose());
        EXPECT_FALSE(SigpipeState::now().pending);
    }
}

// A caller that blocks SIGPIPE itself handles it itself: the library leaves the mask alone and does not
// consume the SIGPIPE the cut-off write raised. This also shows that the write really raised one.
TEST_F(OversizedRequestTest, ACallerThatBlocksSigpipeKeepsTheSignalItAskedFor) {
    const auto dn = addPerson("Blocked", base, "description: old\n");
    const sigset_t pipe = sigpipeSet();
    sigset_t previous;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe, &previous), 0);
    {
        auto writer = testing::rootClient();
        expectThrowsExactly<LdapNetworkLibraryException>([&] { cases().at(0).write(*writer, dn); });
        const auto after = SigpipeState::now();
        EXPECT_TRUE(after.blocked);
        EXPECT_TRUE(after.pending);
    }
    const timespec now{0, 0};
    while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(serverValues(dn, "description"), std::vector<ByteArray>{bytesOf("old")});
}

}  // namespace
}  // namespace Varnel::Ldap
