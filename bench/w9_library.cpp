// W9's library consumer: Client::Sync in refreshAndPersist mode, each event applied to a copy of the entries keyed
// by entryUUID (for an add or a modify the DN and every value of every attribute read into it), until every
// change the writer makes has come as an event; then one idle wait shows that nothing more comes. Linked with
// the shared library alone, as a user's program is.
#include <chrono>
#include <string>
#include <unordered_map>

#include <varnel/ldap.hpp>

#include "w9_common.hpp"

using namespace VarnelBench;
using namespace Varnel::Ldap;

int main(int argc, char** argv) {
    return runW9Program(argc, argv, [](const W9Args& a) {
        Client client;
        client.Connect(a.host, a.port, a.bindDn, a.password);
        SyncOptions options;
        options.mode = SyncMode::RefreshAndPersist;
        options.idleTimeout = std::chrono::seconds(1);
        std::unordered_map<std::string, W9Copy> copy;
        W9Progress progress(a.changes);
        for (const SyncEvent& event : client.Sync(a.base, a.filter, options)) {
            if (event.kind == SyncEventKind::Add || event.kind == SyncEventKind::Modify) {
                W9Copy& entry = copy[event.entryUuid];
                entry.dn = event.entry->get_DN();
                entry.attributes.clear();
                std::string_view description;
                for (const auto& attribute : event.entry->get_Attributes()) {
                    auto& [name, values] = entry.attributes.emplace_back(attribute->get_Name(), 0);
                    for (const auto& value : attribute->get_Values()) {
                        const ByteArray bytes = value->get_BinaryValue();
                        values.emplace_back(bytes.begin(), bytes.end());
                    }
                    if (name == "description" && !values.empty()) description = values.front();
                }
                progress.change(description);
            } else if (event.kind == SyncEventKind::Delete) {
                copy.erase(event.entryUuid);
                progress.change({});
            } else if (event.kind == SyncEventKind::DeleteSet) {
                for (const std::string& uuid : event.entryUuids) copy.erase(uuid);
            } else if (event.kind == SyncEventKind::RefreshDone) {
                progress.ready(copy.size());
            } else if (event.kind == SyncEventKind::Idle) {
                if (progress.idle()) break;
            }
        }
        const Checksum digest = w9DigestOf(copy, [](const std::string& uuid) { return uuid; });
        client.Dispose();
        progress.report(digest);
    });
}
