// The project's test data (tests/data) and reading a file whole, for unit and integration tests alike.
#pragma once

#include <string>

namespace Varnel::Ldap::TestSupport {

/// The path of a file of the test data (tests/data, or VARNEL_TESTDATA when set), e.g.
/// testdataPath("openldap/test.ldif").
std::string testdataPath(const std::string& relative);

/// The whole content of a file; throws std::runtime_error when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace Varnel::Ldap::TestSupport
