// What W9's programs share: the command line of a consumer and of the writer, the copy a consumer keeps (entries
// by entryUUID), the canonical digest of such a copy that the runner compares with a fresh search, and a
// consumer's progress (change events counted after the refresh, CPU and wall time of the change phase, resident
// size) with the one line it reports. Header-only and free of the library and of ICU, so that each program links
// only what its side needs.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_common.hpp"

namespace VarnelBench {

struct W9Args {
    std::string host = "127.0.0.1";
    int port = 389;
    std::string bindDn;
    std::string password;
    std::string base;
    std::string filter = "(objectClass=inetOrgPerson)";
    std::size_t changes = 100000;
    std::size_t entries = 100;  // the writer: entries uid=w9-<i, three digits>,base
    std::size_t window = 64;    // the writer: modifies in flight
    std::string token;          // the writer: makes every run's texts new
};

inline W9Args parseW9Args(int argc, char** argv) {
    W9Args a;
    if (argc % 2 != 1) throw std::invalid_argument("arguments come in pairs");
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--host") {
            a.host = value;
        } else if (key == "--port") {
            a.port = std::stoi(value);
        } else if (key == "--bind-dn") {
            a.bindDn = value;
        } else if (key == "--password") {
            a.password = value;
        } else if (key == "--base") {
            a.base = value;
        } else if (key == "--filter") {
            a.filter = value;
        } else if (key == "--changes") {
            a.changes = std::stoul(value);
        } else if (key == "--entries") {
            a.entries = std::stoul(value);
        } else if (key == "--window") {
            a.window = std::stoul(value);
        } else if (key == "--token") {
            a.token = value;
        } else {
            throw std::invalid_argument("unknown argument " + key);
        }
    }
    if (a.base.empty() || a.changes == 0) throw std::invalid_argument("--base and --changes are required");
    return a;
}

/// The text the writer gives change `seq`: the consumers read the number back, to see each change once.
inline std::string w9ChangeText(const std::string& token, std::size_t seq) {
    return "w9 change " + token + " " + std::to_string(seq);
}

/// The change number in a description the writer made; -1 for any other text.
inline long w9ChangeNumber(std::string_view text) {
    if (text.substr(0, 10) != "w9 change ") return -1;
    const auto space = text.rfind(' ');
    long n = 0;
    for (const char c : text.substr(space + 1)) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

/// A consumer's copy of one entry: its DN and every value of every attribute, in the order received.
struct W9Copy {
    std::string dn;
    std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
};

inline std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

/// The digest of a copy in a form every side computes alike: the entries in the order of their entryUUIDs (text
/// form, lower case), each its entryUUID, its DN, then its attributes by lower-cased name, each its name and its
/// values in byte order, every item mixed into the FNV-1a hash with its counts.
inline Checksum w9Digest(const std::map<std::string, const W9Copy*>& byUuid) {
    Checksum ck;
    for (const auto& [uuid, copy] : byUuid) {
        ++ck.entries;
        ck.mix(uuid);
        ck.touch(copy->dn);
        ck.mix(copy->dn);
        std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
        for (const auto& [name, values] : copy->attributes) {
            attributes.emplace_back(lowered(name), values);
            std::sort(attributes.back().second.begin(), attributes.back().second.end());
        }
        std::sort(attributes.begin(), attributes.end());
        for (const auto& [name, values] : attributes) {
            ++ck.attributes;
            ck.touch(name);
            ck.mix(name);
            for (const std::string& value : values) {
                ++ck.values;
                ck.touch(value);
                ck.mix(value);
            }
        }
    }
    return ck;
}

/// The text form of a 16-byte entryUUID, as the other sides key their copies.
inline std::string w9UuidText(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        const auto b = static_cast<unsigned char>(bytes[i]);
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

inline double w9CpuNow() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

/// VmRSS or VmHWM of this process, in KiB.
inline long w9StatusKib(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

/// A consumer's count of the change events after its refresh, and its measurements: the change phase runs from
/// the refresh's end (when it says "ready" and the runner starts the writer) to the last change's event.
class W9Progress {
public:
    explicit W9Progress(std::size_t changes) : m_changes(changes), m_seen(changes, false) {}

    /// The refresh is over: says so to the runner, which then starts the writer.
    void ready(std::size_t entries) {
        m_refreshed = true;
        m_rssReady = w9StatusKib("VmRSS");
        std::cout << "ready entries=" << entries << "\n" << std::flush;
        m_wallReady = std::chrono::steady_clock::now();
        m_cpuReady = w9CpuNow();
    }

    [[nodiscard]] bool refreshed() const noexcept { return m_refreshed; }

    /// One change event after the refresh (an add, a modify or a delete); `description` the entry's new
    /// description, if it has one.
    void change(std::string_view description) {
        if (!m_refreshed) return;
        m_idle = 0;
        if (m_events == m_changes) {
            ++m_extra;  // more events than changes
            return;
        }
        ++m_events;
        const long seq = w9ChangeNumber(description);
        if (seq >= 0 && static_cast<std::size_t>(seq) < m_changes && !m_seen[static_cast<std::size_t>(seq)]) {
            m_seen[static_cast<std::size_t>(seq)] = true;
            ++m_distinct;
        }
        if (m_events == m_changes / 2) m_rssHalf = w9StatusKib("VmRSS");
        if (m_events == m_changes) {
            m_cpuDone = w9CpuNow();
            m_wallDone = std::chrono::steady_clock::now();
            m_rssDone = w9StatusKib("VmRSS");
        }
    }

    /// Nothing came for a while: true when the consumer should stop (every change seen and nothing more
    /// came, or nothing at all for a minute).
    bool idle() {
        if (!m_refreshed) return false;
        if (m_events == m_changes) return true;
        return ++m_idle >= 60;
    }

    /// The one line the runner reads, the copy's digest in it.
    void report(const Checksum& digest) const {
        const double cpu = m_events == m_changes ? m_cpuDone - m_cpuReady : -1;
        const double wall =
            m_events == m_changes ? std::chrono::duration<double>(m_wallDone - m_wallReady).count() : -1;
        std::cout << "result events=" << m_events << " distinct=" << m_distinct << " extra=" << m_extra
                  << " cpu=" << cpu << " seconds=" << wall << " rssReady=" << m_rssReady << " rssHalf=" << m_rssHalf
                  << " rssDone=" << m_rssDone << " hwm=" << w9StatusKib("VmHWM") << " " << digest.str() << "\n"
                  << std::flush;
    }

private:
    std::size_t m_changes;
    std::vector<bool> m_seen;
    bool m_refreshed = false;
    std::size_t m_events = 0;
    std::size_t m_distinct = 0;
    std::size_t m_extra = 0;
    int m_idle = 0;
    std::chrono::steady_clock::time_point m_wallReady, m_wallDone;
    double m_cpuReady = 0;
    double m_cpuDone = 0;
    long m_rssReady = -1;
    long m_rssHalf = -1;
    long m_rssDone = -1;
};

/// The digest of a consumer's copy keyed by the text form of the entryUUID.
template <class Map, class KeyText>
Checksum w9DigestOf(const Map& copy, KeyText keyText) {
    std::map<std::string, const W9Copy*> byUuid;
    for (const auto& [key, entry] : copy) byUuid.emplace(lowered(keyText(key)), &entry);
    return w9Digest(byUuid);
}

template <class Body>
int runW9Program(int argc, char** argv, Body body) {
    try {
        body(parseW9Args(argc, argv));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": " << e.what() << "\n";
        return 1;
    }
}

}  // namespace VarnelBench
