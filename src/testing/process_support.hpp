// What the testing component and the tests' process runner share to run a program: finding it, errno as an
// exception, and an anonymous in-memory file for a child's standard streams, so that no pipe can fill up and
// block either side.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace Varnel::Ldap::Testing::detail {

[[noreturn]] inline void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The program's path in the given directories, or else in PATH, /usr/sbin or /sbin (slapd and slapadd live
// there and PATH often lacks them); "" when it is nowhere.
inline std::string findProgram(const std::string& name, const std::vector<std::string>& directories = {}) {
    std::string dirs;
    if (directories.empty()) {
        const char* path = std::getenv("PATH");
        dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
        dirs += ":/usr/sbin:/sbin";
    } else {
        for (const auto& dir : directories) dirs += (dirs.empty() ? "" : ":") + dir;
    }
    std::size_t start = 0;
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return {};
}

class MemFile {
public:
    explicit MemFile(const char* name = "varnel-slapd-tool") : m_fd(::memfd_create(name, MFD_CLOEXEC)) {
        if (m_fd < 0) throwErrno("memfd_create");
    }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    ~MemFile() { ::close(m_fd); }
    int fd() const noexcept { return m_fd; }

    void write(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throwErrno("write");
            done += static_cast<std::size_t>(n);
        }
        ::lseek(m_fd, 0, SEEK_SET);
    }
    std::string readAll() const {
        std::string text;
        char buffer[8192];
        ::lseek(m_fd, 0, SEEK_SET);
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    int m_fd;
};

}  // namespace Varnel::Ldap::Testing::detail
