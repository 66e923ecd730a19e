// The workloads as a user of the library writes them: public API only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <varnel/ldap.hpp>

#include "bench_common.hpp"
#include "timing.hpp"

namespace VarnelBench {

struct RunResult {
    Checksum checksum;
    Timing timing;
    /// Where a workload measures it (W5, W6 and the W1 walk over a unit): from the start of the search until
    /// the first entry has been read.
    std::optional<Timing> firstEntry;
};

/// Every byte of every value of every attribute of the entry, as W1 reads it: its DN, then the attributes and
/// the bytes of their values in place (get_AttributeViews), the cheapest read the library offers.
void readLibraryEntry(Checksum& ck, Varnel::Ldap::Entry& entry);
/// The same through a handle on every attribute and value (get_Attributes, get_Values, get_BinaryValue): what
/// the object model costs when a program asks for an object of everything.
void readLibraryEntryByHandles(Checksum& ck, Varnel::Ldap::Entry& entry);

class LibrarySide {
public:
    /// Connects and binds as the configured user.
    explicit LibrarySide(const Config& config);
    ~LibrarySide();
    LibrarySide(const LibrarySide&) = delete;
    LibrarySide& operator=(const LibrarySide&) = delete;

    /// The library's own three lines: vendor, product, version.
    std::string about() { return m_client.About(); }

    /// W1: every byte of every value of every attribute of every entry, search included.
    RunResult readAll();
    /// W1 read through a handle on every attribute and value (readLibraryEntryByHandles).
    RunResult readAllByHandles();
    /// W1's walk over any unit (subtree, the configured filter, all attributes), timing its first entry.
    RunResult readAll(const std::string& base);
    /// W2: the same search ordered by sn, then givenName; a hash of the DNs in the order handed out.
    RunResult sortByName();
    /// W3: one write-through replacement of the description of each selected entry; the time is that of the
    /// walk and the writes, after the search has returned.
    RunResult modify(const std::string& token, std::uint64_t generation);

    /// W5: Client::SearchStream over `base` (subtree, the configured filter, all attributes), reading each
    /// entry as readAll does (DN, every attribute, every value's bytes) and holding no entry after its turn,
    /// so that the checksum equals the plain forms' and memory stays that of one entry at a time. Sets
    /// firstEntry.
    RunResult streamAll(const std::string& base);
    /// W6: Client::Search over `base` with SearchOptions::pageSize = pageSize: one EntryCollection over all
    /// pages, kept whole while it is read as readAll reads (the plain form frees each page; the collection's
    /// peak is compared with the unpaged W1 over the same unit). Sets firstEntry.
    RunResult pagedReadAll(const std::string& base, std::int32_t pageSize);

    /// W4: all entries of `base` (search only; nothing built yet).
    std::shared_ptr<Varnel::Ldap::EntryCollection> searchAll(const std::string& base);
    /// W4: for (i = 0; i < get_Count(); ++i) get_Item(i).
    static RunResult indexLoop(Varnel::Ldap::EntryCollection& entries, int walks = 1);
    /// W4: the enumerator's walk over the same collection.
    static RunResult enumeratorWalk(Varnel::Ldap::EntryCollection& entries, int walks = 1);

private:
    Config m_config;
    Varnel::Ldap::Client m_client;
};

}  // namespace VarnelBench
