/*
 * Locates and reads test data. testdataPath joins a relative path to VARNEL_TESTDATA, or to the
 * compiled-in default when the variable is unset or empty. readFile returns a file's bytes
 * unchanged, opened in binary mode.
 */
#include "test_data.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Varnel::Ldap::TestSupport {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string testdataPath(const std::string& relative) {
    const char* root = std::getenv("VARNEL_TESTDATA");
#ifdef VARNEL_DEFAULT_TESTDATA
    if (root == nullptr || *root == '\0') root = VARNEL_DEFAULT_TESTDATA;
#endif
    // An empty value counts as unset here, so the path never resolves silently against the current
    // directory.
    if (root == nullptr || *root == '\0') {
        throw std::runtime_error("VARNEL_TESTDATA is not set (ctest sets it to tests/data)");
    }
    return (std::filesystem::path(root) / relative).string();
}

}  // namespace Varnel::Ldap::TestSupport
