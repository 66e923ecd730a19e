// The main of every integration test binary: libldap must see LDAPTLS_CACERT before its first call, and the
// test server must be gone when the binary ends. Unit tests have GoogleTest's own main and no server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "slapd_fixture.hpp"

namespace {

class StopServer : public ::testing::Environment {
public:
    void TearDown() override { Varnel::Ldap::TestSupport::SlapdServer::shutdown(); }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    Varnel::Ldap::TestSupport::SlapdServer::prepareProcess();
    ::testing::AddGlobalTestEnvironment(new StopServer);  // gtest owns it
    return RUN_ALL_TESTS();
}
