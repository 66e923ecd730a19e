// What the server holds, read from the LDIF ldapsearch prints (SlapdServer::ldapsearch) and so independent of
// the library: entries with their attribute lines, the values and names of an attribute, and the DNs and
// (dn, attribute, value) triples of a result, to compare with what the model reports.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <varnel/ldap.hpp>

#include "model_expectations.hpp"

namespace Varnel::Ldap::TestSupport {

inline std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

/// One entry of LDIF as ldapsearch -LLL prints it.
struct LdifEntry {
    std::string dn;
    std::vector<std::pair<std::string, ByteArray>> lines;  // attribute description, value bytes

    /// The values of the attribute description `name` (letter case ignored, options must match), in order.
    std::vector<ByteArray> values(const std::string& name) const {
        std::vector<ByteArray> out;
        for (const auto& [n, v] : lines)
            if (lowerAscii(n) == lowerAscii(name)) out.push_back(v);
        return out;
    }
};

/// Parses LDIF: folded lines are joined, "::" values are base64, "#" lines are comments.
inline std::vector<LdifEntry> parseLdif(const std::string& ldif) {
    std::vector<std::string> logical;
    {
        std::istringstream in(ldif);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty() && line[0] == ' ' && !logical.empty() && !logical.back().empty()) {
                logical.back() += line.substr(1);
            } else {
                logical.push_back(line);
            }
        }
    }
    std::vector<LdifEntry> out;
    bool open = false;
    for (const auto& line : logical) {
        if (line.empty()) {
            open = false;
            continue;
        }
        if (line[0] == '#') continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        std::string_view rest(line);
        rest.remove_prefix(colon + 1);
        const bool b64 = !rest.empty() && rest.front() == ':';
        if (b64) rest.remove_prefix(1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        ByteArray value = b64 ? decodeBase64(rest) : bytesOf(rest);
        if (!open) {
            EXPECT_EQ(lowerAscii(name), "dn") << "LDIF entry without dn line: " << line;
            out.push_back({std::string(value.begin(), value.end()), {}});
            open = true;
        } else {
            out.back().lines.emplace_back(name, std::move(value));
        }
    }
    return out;
}

/// The values of the attribute description `name` (letter case ignored, options must match) in the LDIF, in
/// the order the server listed them.
inline std::vector<ByteArray> ldifValues(const std::string& ldif, const std::string& name) {
    std::vector<ByteArray> out;
    for (const auto& entry : parseLdif(ldif))
        for (auto& value : entry.values(name)) out.push_back(std::move(value));
    return out;
}

/// The attribute descriptions in the LDIF, each once (letter case ignored), in the order the server listed
/// them.
inline std::vector<std::string> ldifNames(const std::string& ldif) {
    std::vector<std::string> out;
    for (const auto& entry : parseLdif(ldif)) {
        for (const auto& line : entry.lines) {
            bool seen = false;
            for (const auto& n : out) seen = seen || lowerAscii(n) == lowerAscii(line.first);
            if (!seen) out.push_back(line.first);
        }
    }
    return out;
}

inline std::set<std::string> dnSet(const std::vector<LdifEntry>& entries) {
    std::set<std::string> out;
    for (const auto& e : entries) out.insert(e.dn);
    return out;
}

/// (dn, attribute description in lower case, value bytes): what an entry holds, as a set.
using Triple = std::tuple<std::string, std::string, ByteArray>;
using Triples = std::set<Triple>;

inline Triples triplesOf(const std::vector<LdifEntry>& entries) {
    Triples out;
    for (const auto& e : entries)
        for (const auto& [name, value] : e.lines) out.emplace(e.dn, lowerAscii(name), value);
    return out;
}

}  // namespace Varnel::Ldap::TestSupport
