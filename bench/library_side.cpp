/*
 * Runs each benchmark workload through the library's public client and folds what it reads into a
 * Checksum, which the plain libldap side must match. Most RunResult methods start a Stopwatch,
 * search, walk the entries with one of the two entry readers, and stop the watch. W3 searches and
 * settles before it starts the watch, so only the walk and the writes are timed. The W4 helpers
 * take a collection that has already been searched and time repeated walks over it, hashing the
 * entries' addresses rather than their contents.
 */
#include "library_side.hpp"

#include <cstdint>
#include <stdexcept>

namespace VarnelBench {

using namespace Varnel::Ldap;

LibrarySide::LibrarySide(const Config& config) : m_config(config) {
    // Connects and binds once; every workload method then reuses this one client.
    m_client.Connect(m_config.host, m_config.port, m_config.bindDn, m_config.password);
}

LibrarySide::~LibrarySide() { m_client.Dispose(); }

// Counts entries, attributes and values and sums their bytes, but never mixes anything into the
// hash. The checksum therefore does not depend on the order in which the entries arrive.
void readLibraryEntry(Checksum& ck, Entry& entry) {
    ++ck.entries;
    ck.touch(entry.get_DN());
    for (const AttributeView& attribute : entry.get_AttributeViews()) {
        ++ck.attributes;
        ck.touch(attribute.name);
        for (const std::span<const std::uint8_t> bytes : attribute.values) {
            ++ck.values;
            ck.touch(bytes.data(), bytes.size());
        }
    }
}

void readLibraryEntryByHandles(Checksum& ck, Entry& entry) {
    ++ck.entries;
    ck.touch(entry.get_DN());
    for (const auto& attribute : entry.get_Attributes()) {
        ++ck.attributes;
        ck.touch(attribute->get_Name());
        for (const auto& value : attribute->get_Values()) {
            ++ck.values;
            // Each value is taken into a ByteArray here, while readLibraryEntry uses spans into
            // the entry. The bytes touched are the same, so both readers produce equal checksums.
            const ByteArray bytes = value->get_BinaryValue();
            ck.touch(bytes.data(), bytes.size());
        }
    }
}

namespace {

// Reads every entry of a range, timing the first one.
template <class Entries>
void readEach(RunResult& result, const Stopwatch& watch, Entries&& entries) {
    for (const auto& entry : entries) {
        readLibraryEntry(result.checksum, *entry);
        // The first entry stops the watch for firstEntry. If the range is empty, the check after
        // the loop sets it instead, so firstEntry is always set.
        if (!result.firstEntry) result.firstEntry = watch.stop();
    }
    if (!result.firstEntry) result.firstEntry = watch.stop();
}

}  // namespace

// This overload reads peopleBase and leaves firstEntry unset.
RunResult LibrarySide::readAll() {
    RunResult result;
    const Stopwatch watch;
    const auto entries = m_client.Search(m_config.peopleBase, m_config.filter, Scope::SubTree);
    for (const auto& entry : entries) readLibraryEntry(result.checksum, *entry);
    result.timing = watch.stop();
    return result;
}

RunResult LibrarySide::readAllByHandles() {
    RunResult result;
    const Stopwatch watch;
    for (const auto& entry : m_client.Search(m_config.peopleBase, m_config.filter, Scope::SubTree)) {
        readLibraryEntryByHandles(result.checksum, *entry);
        if (!result.firstEntry) result.firstEntry = watch.stop();
    }
    if (!result.firstEntry) result.firstEntry = watch.stop();
    result.timing = watch.stop();
    return result;
}

RunResult LibrarySide::readAll(const std::string& base) {
    RunResult result;
    const Stopwatch watch;
    readEach(result, watch, m_client.Search(base, m_config.filter, Scope::SubTree));
    result.timing = watch.stop();
    return result;
}

RunResult LibrarySide::streamAll(const std::string& base) {
    RunResult result;
    const Stopwatch watch;
    readEach(result, watch, m_client.SearchStream(base, m_config.filter));
    result.timing = watch.stop();
    return result;
}

RunResult LibrarySide::pagedReadAll(const std::string& base, std::int32_t pageSize) {
    RunResult result;
    const Stopwatch watch;
    SearchOptions options;
    options.pageSize = pageSize;
    readEach(result, watch, m_client.Search(base, m_config.filter, options));
    result.timing = watch.stop();
    return result;
}

RunResult LibrarySide::sortByName() {
    RunResult result;
    Checksum& ck = result.checksum;
    const Stopwatch watch;
    const auto entries = m_client.Search(m_config.peopleBase, m_config.filter, Scope::SubTree);
    // The DN hash follows the order the entries are handed out in, so a different order here than
    // on the plain side is refused as a mismatch.
    entries->SortBy("sn");
    entries->SortBy("givenName");
    for (const auto& entry : *entries) {
        ++ck.entries;
        // Uses mix, not touch: W2 compares only the order of the DNs.
        ck.mix(entry->get_DN());
    }
    result.timing = watch.stop();
    return result;
}

RunResult LibrarySide::modify(const std::string& token, std::uint64_t generation) {
    RunResult result;
    Checksum& ck = result.checksum;
    const auto entries =
        m_client.Search(m_config.peopleBase, m_config.modifyFilter, Scope::SubTree, StringList{"description"});
    // The search and the server's settling happen before the watch starts, so the time covers only
    // the walk and the writes.
    settle();
    const Stopwatch watch;
    std::size_t i = 0;
    for (const auto& entry : *entries) {
        const auto attribute = entry->get_Attributes()->get_Item(std::string("description"));
        // Every selected entry must hold exactly one description, or the run throws before writing
        // anything for that entry.
        if (!attribute) throw std::runtime_error("an entry without description: " + entry->get_DN());
        const auto values = attribute->get_Values();
        if (values->get_Count() != 1) throw std::runtime_error("description is not one-valued");
        // i counts entries in walk order, so the i-th entry gets modifyText(token, generation, i).
        // Setting the value is the write-through replacement that the header describes.
        values->get_Item(0)->set_StringValue(modifyText(token, generation, i++));
        ++ck.entries;
        ck.mix(entry->get_DN());
    }
    result.timing = watch.stop();
    return result;
}

std::shared_ptr<EntryCollection> LibrarySide::searchAll(const std::string& base) {
    return m_client.Search(base, m_config.filter, Scope::SubTree);
}

// The handles' addresses tell whether the two walks handed out the same objects in the same order. A walk
// over built entries takes only microseconds, so `walks` walks are timed together and the time is per walk;
// the checksum is that of the first walk, and every walk does the same work.
namespace {

// Divides the total time by the walk count: 20 walks that take 2 ms in all give 100 µs per walk.
Timing perWalk(Timing t, int walks) {
    t.seconds /= walks;
    t.cpuSeconds /= walks;
    return t;
}

void take(Checksum& ck, const std::shared_ptr<Entry>& entry) {
    ++ck.entries;
    // Hashes the handles' addresses, not the entries' contents. Starting from H, addresses a then
    // b give (H*31+a)*31+b, which differs from b then a.
    ck.hash = ck.hash * 31 + reinterpret_cast<std::uintptr_t>(entry.get());  // order-sensitive, and cheap
}

void indexWalk(EntryCollection& entries, Checksum& ck) {
    // get_Count is called again on every iteration, as a user's loop would call it.
    for (std::int32_t i = 0; i < entries.get_Count(); ++i) take(ck, entries.get_Item(i));
}

void enumeratorWalkOnce(EntryCollection& entries, Checksum& ck) {
    const auto enumerator = entries.GetEnumerator();
    while (enumerator->MoveNext()) take(ck, enumerator->get_Current());
}

RunResult timedWalks(EntryCollection& entries, int walks, void (*walk)(EntryCollection&, Checksum&)) {
    RunResult result;
    Checksum again;
    // Only the first walk feeds the result's checksum. The other walks go into a Checksum that is
    // thrown away, so their cost is timed without changing the counts.
    const Stopwatch watch;
    walk(entries, result.checksum);
    for (int w = 1; w < walks; ++w) walk(entries, again);
    result.timing = perWalk(watch.stop(), walks);
    return result;
}

}  // namespace

RunResult LibrarySide::indexLoop(EntryCollection& entries, int walks) { return timedWalks(entries, walks, indexWalk); }

RunResult LibrarySide::enumeratorWalk(EntryCollection& entries, int walks) {
    return timedWalks(entries, walks, enumeratorWalkOnce);
}

}  // namespace VarnelBench
