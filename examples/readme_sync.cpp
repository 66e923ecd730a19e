// docs/following-changes.md's example (region follower) and the README's: a follower that keeps a copy of the
// people under a base in step with the directory, resuming from the cookie it stored on its last run. ctest
// runs it against a test server with content synchronisation, twice, with changes in between.
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include <varnel/ldap.hpp>

using namespace Varnel::Ldap;

namespace {

// The copy: entryUUID -> DN. A real follower would keep it in its own store, next to the cookie.
std::map<std::string, std::string> load(const std::string& path) {
    std::map<std::string, std::string> copy;
    std::ifstream in(path);
    for (std::string uuid, dn; std::getline(in, uuid) && std::getline(in, dn);) copy[uuid] = dn;
    return copy;
}

void save(const std::string& path, const std::map<std::string, std::string>& copy) {
    std::ofstream out(path, std::ios::trunc);
    for (const auto& [uuid, dn] : copy) out << uuid << "\n" << dn << "\n";
}

std::optional<ByteArray> loadCookie(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return ByteArray(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void storeCookie(const std::string& path, const ByteArray& cookie) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(cookie.data()), static_cast<std::streamsize>(cookie.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: readme_sync <uri> <bindDn> <password> <base> <stateDirectory>\n";
        return 2;
    }
    const std::string base = argv[4];
    const std::string copyFile = std::string(argv[5]) + "/copy";
    const std::string cookieFile = std::string(argv[5]) + "/cookie";
    try {
        ConnectionOptions connect;
        connect.servers = {argv[1]};
        connect.bind = SimpleBind{argv[2], argv[3]};
        Client client;
        client.Connect(connect);
        std::map<std::string, std::string> copy = load(copyFile);
        int changed = 0;
        int gone = 0;
        // clang-format off
        // [docs:follower]
        SyncOptions options;
        options.cookie = loadCookie(cookieFile);  // absent on the first run: everything comes
        options.reloadWhenRequired = true;        // a cookie the server cannot serve: everything again
        std::set<std::string> reported;           // what this refresh reported, for a present phase's end
        for (const SyncEvent& event : client.Sync(base, "(objectClass=person)", options)) {
            switch (event.kind) {
                case SyncEventKind::Add:
                case SyncEventKind::Modify:
                    copy[event.entryUuid] = event.dn;  // event.entry holds the whole entry
                    reported.insert(event.entryUuid);
                    ++changed;
                    break;
                case SyncEventKind::Present:
                    reported.insert(event.entryUuid);
                    break;
                case SyncEventKind::PresentSet:
                    reported.insert(event.entryUuids.begin(), event.entryUuids.end());
                    break;
                case SyncEventKind::Delete:
                    gone += static_cast<int>(copy.erase(event.entryUuid));
                    break;
                case SyncEventKind::DeleteSet:
                    for (const std::string& uuid : event.entryUuids) gone += static_cast<int>(copy.erase(uuid));
                    break;
                case SyncEventKind::PresentPhaseEnded:  // what was not reported is gone
                    gone += static_cast<int>(std::erase_if(copy, [&](const auto& e) { return !reported.contains(e.first); }));
                    reported.clear();
                    break;
                case SyncEventKind::Reloading:  // the whole content follows
                    copy.clear();
                    reported.clear();
                    break;
                default:
                    break;
            }
            if (event.cookie) {  // applied: store the copy, then the cookie that says how far it goes
                save(copyFile, copy);
                storeCookie(cookieFile, *event.cookie);
            }
        }
        // [docs-end]
        // clang-format on
        save(copyFile, copy);
        std::cout << changed << " changed, " << gone << " gone, " << copy.size() << " held\n";
    } catch (const LdapException& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
