/*
 * Keeps a mutex-guarded list of Cleanup objects. The first enroll installs one atexit handler,
 * which calls cleanUp on each server still enrolled. withdraw takes a server off the list, so it
 * is not cleaned up again at exit.
 */
#include "testing/cleanup.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace Varnel::Ldap::Testing::detail {

namespace {

// Allocated once and never freed, so it outlives every static destructor that may still use it.
struct Registry {
    std::mutex mutex;
    std::vector<Cleanup*> servers;
    bool handlerInstalled = false;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

void cleanUpAtExit() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // The list is cleared afterwards, so no server is cleaned up twice.
    for (Cleanup* s : r.servers) s->cleanUp();
    r.servers.clear();
}

}  // namespace

void enroll(Cleanup* server) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.handlerInstalled) {
        std::atexit(cleanUpAtExit);
        r.handlerInstalled = true;
    }
    r.servers.push_back(server);
}

void withdraw(Cleanup* server) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.servers.erase(std::remove(r.servers.begin(), r.servers.end(), server), r.servers.end());
}

}  // namespace Varnel::Ldap::Testing::detail
