// A test server stopped with SIGSTOP for the life of the object (Testing::Slapd::Freeze): it takes connections
// (the kernel does) and answers nothing, as a hung server does. It always goes on again (Resume), however the
// test ends.
#pragma once

#include "slapd_fixture.hpp"

namespace Varnel::Ldap::TestSupport {

class Frozen {
public:
    explicit Frozen(SlapdServer& server) : m_slapd(&server.slapd()) { m_slapd->Freeze(); }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;
    ~Frozen() { resume(); }
    void resume() noexcept {
        if (m_slapd != nullptr) m_slapd->Resume();
        m_slapd = nullptr;
    }

private:
    Testing::Slapd* m_slapd;
};

}  // namespace Varnel::Ldap::TestSupport
