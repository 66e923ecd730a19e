// W1 and W2 as a whole program on the library, linked with the shared library alone (what a user's program
// links): connect, search, then --mode read (every byte of every value of every attribute of every entry, in
// place), --mode read-handles (the same through a handle on every attribute and value) or
// --mode sort (ordered by sn, then givenName, under en_US as the runner fixes for both sides), dispose;
// --mode connect stops after the bind.
#include <stdexcept>
#include <string>

#include <varnel/ldap.hpp>

#include "process_common.hpp"

using namespace VarnelBench;
using namespace Varnel::Ldap;

int main(int argc, char** argv) {
    return runProcess(argc, argv, [](const ProcessArgs& a) {
        Checksum ck;
        Client client;
        client.Connect(a.host, a.port, a.bindDn, a.password);
        if (a.mode == "connect") {
            // Start-up, connect and bind only.
        } else if (a.mode == "read") {
            // In place, as W1's library form reads.
            for (const auto& entry : client.Search(a.base, a.filter, Scope::SubTree)) {
                ++ck.entries;
                ck.touch(entry->get_DN());
                for (const AttributeView& attribute : entry->get_AttributeViews()) {
                    ++ck.attributes;
                    ck.touch(attribute.name);
                    for (const std::span<const std::uint8_t> bytes : attribute.values) {
                        ++ck.values;
                        ck.touch(bytes.data(), bytes.size());
                    }
                }
            }
        } else if (a.mode == "read-handles") {
            // A handle on every attribute and value, and a copy of every value's bytes.
            for (const auto& entry : client.Search(a.base, a.filter, Scope::SubTree)) {
                ++ck.entries;
                ck.touch(entry->get_DN());
                for (const auto& attribute : entry->get_Attributes()) {
                    ++ck.attributes;
                    ck.touch(attribute->get_Name());
                    for (const auto& value : attribute->get_Values()) {
                        ++ck.values;
                        const ByteArray bytes = value->get_BinaryValue();
                        ck.touch(bytes.data(), bytes.size());
                    }
                }
            }
        } else if (a.mode == "sort") {
            client.set_SortLocale("en_US");
            const auto entries = client.Search(a.base, a.filter, Scope::SubTree);
            entries->SortBy("sn");
            entries->SortBy("givenName");
            for (const auto& entry : *entries) {
                ++ck.entries;
                ck.mix(entry->get_DN());
            }
        } else {
            throw std::invalid_argument("--mode is connect, read, read-handles or sort");
        }
        client.Dispose();
        return ck;
    });
}
