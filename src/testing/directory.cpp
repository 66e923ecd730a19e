/*
 * Creates each server's private directory under the system temporary directory. Before that, it
 * removes directories left behind by processes that no longer exist. It also offers whole-file
 * write and read helpers for the files in it.
 */
#include "testing/directory.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <varnel/ldap/testing/slapd.hpp>

#include "testing/process.hpp"

namespace Varnel::Ldap::Testing::detail {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDirectoryPrefix = "varnel-slapd-";

// Directories of processes that died before they could clean up (a crash, SIGKILL). Their name carries the
// owner's pid; only those whose owner is gone are removed, so parallel test runs are safe.
void removeStaleDirectories(const fs::path& tmp) {
    const std::string prefix = kDirectoryPrefix;
    std::error_code ec;
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only names made of the prefix, then the pid and a further '-', are considered; strtol
        // reads the pid and stops at that dash.
        if (name.rfind(prefix, 0) != 0 || name.find('-', prefix.size()) == std::string::npos) continue;
        const pid_t owner = static_cast<pid_t>(std::strtol(name.c_str() + prefix.size(), nullptr, 10));
        if (owner <= 0 || owner == ::getpid()) continue;
        // Signal 0 only probes: success, or any error other than ESRCH such as EPERM, means the
        // owner may still exist, so its directory is kept.
        if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

}  // namespace

std::string makeServerDirectory() {
    const fs::path tmp = fs::temp_directory_path();
    removeStaleDirectories(tmp);
    // mkdtemp replaces the six X's in place, so on success pattern holds the path it created.
    std::string pattern = (tmp / (kDirectoryPrefix + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throwErrno("mkdtemp " + pattern);
    return pattern;
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // Checked after close, so a failure to flush the text is caught as well.
    if (!out) throw SlapdException("cannot write " + path);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace Varnel::Ldap::Testing::detail
