// The servers of this process that the exit handler stops: a server whose owner never destroys it (a leaked or
// static object, exit() from a test) is still stopped and its directory removed.
#pragma once

namespace Varnel::Ldap::Testing::detail {

/// What the exit handler does for a server.
struct Cleanup {
    virtual void cleanUp() noexcept = 0;

protected:
    ~Cleanup() = default;
};

/// Adds a server to those the exit handler cleans up (installing the handler once).
void enroll(Cleanup* server);

/// Takes a server out again: its owner cleans up itself.
void withdraw(Cleanup* server);

}  // namespace Varnel::Ldap::Testing::detail
