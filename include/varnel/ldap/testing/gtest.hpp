// GoogleTest glue for Varnel::Ldap::Testing::Slapd: one server for the whole test program, started before the
// first test and stopped after the last. Header-only: the installed Varnel::LdapTesting library does not link
// GoogleTest; the test program does.
//
//     static Varnel::Ldap::Testing::SlapdEnvironment* const directory =
//         Varnel::Ldap::Testing::AddSlapdEnvironment(options);
//     TEST(Directory, Works) { ... directory->get_Server().get_LdapsUri() ... }
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <utility>

#include <varnel/ldap/testing/slapd.hpp>

namespace Varnel::Ldap::Testing {

/// A GoogleTest environment that runs one Slapd while the tests run.
///
/// @par Lifetime
/// GoogleTest owns the environment (AddSlapdEnvironment); the server lives from SetUp to TearDown.
/// @par Threads
/// Its server is started on the thread that runs the tests (see Slapd).
class SlapdEnvironment : public ::testing::Environment {
public:
    /// An environment that will start a server made with `options`.
    explicit SlapdEnvironment(SlapdOptions options = {}) : m_options(std::move(options)) {}

    /// Starts the server. When it cannot start, the failure carries slapd's message and no test runs.
    void SetUp() override {
        try {
            m_server.emplace(m_options);
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
    }
    /// Stops the server and removes its directory.
    void TearDown() override { m_server.reset(); }

    /// The running server.
    /// @throws std::logic_error outside the test run (before SetUp, after TearDown).
    [[nodiscard]] Slapd& get_Server() {
        if (!m_server) throw std::logic_error("SlapdEnvironment: the server runs only while the tests run");
        return *m_server;
    }

private:
    SlapdOptions m_options;
    std::optional<Slapd> m_server;
};

/// Registers a SlapdEnvironment with GoogleTest (which owns it) and returns it. Call it before
/// RUN_ALL_TESTS(), e.g. to initialise a namespace-scope pointer.
inline SlapdEnvironment* AddSlapdEnvironment(SlapdOptions options = {}) {
    auto* environment = new SlapdEnvironment(std::move(options));
    ::testing::AddGlobalTestEnvironment(environment);
    return environment;
}

}  // namespace Varnel::Ldap::Testing
