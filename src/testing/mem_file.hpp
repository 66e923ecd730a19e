// Pieces the test fixture and the programs it runs share: errno as an exception, and an anonymous in-memory
// file for a child's standard streams, so that no pipe can fill up and block either side.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace Varnel::Ldap::Testing::detail {

[[noreturn]] inline void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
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
