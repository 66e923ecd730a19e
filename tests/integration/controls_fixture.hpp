// The fixture of the controls tests: a test's own subtree, users under a password policy, refusals caught.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <varnel/ldap.hpp>

#include "directory_test.hpp"

namespace Varnel::Ldap::TestSupport {

class ControlsTest : public DirectoryTest {
protected:
    static std::string text(const ByteArray& bytes) { return {bytes.begin(), bytes.end()}; }
    std::vector<std::string> serverTexts(const std::string& dn, const std::string& name) {
        std::vector<std::string> out;
        for (const ByteArray& v : serverValues(dn, name)) out.push_back(text(v));
        return out;
    }
    /// A person with `password` under the password policy `policy`, in the policy database (a subtree of the
    /// test's own there).
    std::string addUser(const std::string& cn, const std::string& password, const std::string& policy) {
        if (policyBase.empty()) policyBase = server.uniquePolicySubtree("controls");
        return addPerson(cn, policyBase,
                         "userPassword: " + password + "\npwdPolicySubentry: " + server.policyDn(policy) + "\n");
    }
    std::string policyBase;
    /// A client bound as `dn`.
    std::unique_ptr<Client> boundAs(const std::string& dn, const std::string& password) {
        auto c = std::make_unique<Client>();
        ConnectionOptions options;
        options.servers = {server.uri()};
        options.bind = SimpleBind{dn, password};
        c->Connect(options);
        return c;
    }
    static PasswordPolicyState policyOf(std::span<const Control> controls) {
        const auto state = PasswordPolicyState::From(controls);
        EXPECT_TRUE(state.has_value()) << "no password policy control in the answer";
        return state.value_or(PasswordPolicyState{});
    }
};

}  // namespace Varnel::Ldap::TestSupport
