/*
 * Writes entries as LDIF, reads LDIF change records, and applies them over a client's connection.
 * LdifWriter turns each entry into a dn line and one line per value, choosing plain text or base64
 * and folding long lines. LdifReader's State joins folded physical lines into a record's logical
 * lines. parseLine splits each into a name and a decoded value, and Next picks parseAdd,
 * parseModify or parseModifyDn by changetype to fill an LdifRecord. Both ApplyLdif overloads pass
 * each record through prepare, which checks and encodes it, and send, which makes one synchronous
 * libldap call; one throws at the first refusal, the other reads every record first and reports an
 * outcome for each.
 */
#include <varnel/ldap/ldif.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <varnel/ldap/attribute.hpp>
#include <varnel/ldap/client.hpp>
#include <varnel/ldap/attribute_collection.hpp>
#include <varnel/ldap/entry.hpp>
#include <varnel/ldap/entry_collection.hpp>
#include <varnel/ldap/entry_stream.hpp>
#include <varnel/ldap/value.hpp>
#include <varnel/ldap/value_collection.hpp>

#include "client/client_access.hpp"
#include "foundation/attribute_syntax.hpp"
#include "foundation/errors.hpp"
#include "connection/modification_request.hpp"
#include "foundation/name_key.hpp"

namespace Varnel::Ldap {

namespace {

constexpr std::string_view c_base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes three input bytes as four digits, each digit indexing c_base64Alphabet by a 6-bit value.
// A tail of one or two bytes is padded with '=' to a full group of four, so 4 input bytes give 8
// output characters.
void appendBase64(std::string& out, std::string_view bytes) {
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    // Each full group packs its three bytes into a 24-bit number, then reads it out from the top,
    // 6 bits at a time.
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int shift = 18; shift >= 0; shift -= 6) out += c_base64Alphabet[(n >> shift) & 63];
    }
    // With rest == 2, three digits and one '=' are written; with rest == 1, two digits and "=="
    // are written.
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const std::uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out += c_base64Alphabet[(n >> 18) & 63];
        out += c_base64Alphabet[(n >> 12) & 63];
        out += rest == 2 ? c_base64Alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
}

// RFC 2849's SAFE-STRING, narrowed as ldapsearch narrows it: printable ASCII only, no leading space, colon or
// less-than sign, no trailing space. Anything else is written in base64.
bool isSafe(std::string_view value) noexcept {
    // An empty value counts as safe, so line writes it as "name:" with nothing after the colon.
    if (value.empty()) return true;
    const auto first = static_cast<unsigned char>(value.front());
    if (first == ' ' || first == ':' || first == '<' || value.back() == ' ') return false;
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x7F;
    });
}

// Passwords are written in base64 whatever they hold, as ldapsearch writes them: not legible at a glance.
bool alwaysBase64(std::string_view name) noexcept {
    // Options after ';' are cut before the name is compared, so "userPassword;binary" is still
    // always written in base64.
    const std::string_view type = name.substr(0, name.find(';'));
    return sameName(type, "userPassword") || type == "2.5.4.35";
}

// A view over the value's own bytes, so line can write them without building a string.
std::string_view asText(std::span<const std::uint8_t> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// ---- writing --------------------------------------------------------------------------------------------

LdifWriter::LdifWriter(std::ostream& out, LdifWriterOptions options) : m_out(&out), m_options(options) {}

// The text is built in m_buffer, which is reused across calls, and folded only after it is
// complete, so the fold points count the name and the separator as well as the value.
void LdifWriter::line(std::string_view name, std::string_view value) {
    std::string& text = m_buffer;
    text.assign(name);
    // A value goes in plain text only if isSafe accepts it and the attribute is not one that
    // alwaysBase64 forces into base64.
    if (isSafe(value) && !alwaysBase64(name)) {
        text += ':';
        if (!value.empty()) {
            text += ' ';
            text += value;
        }
    } else {
        text += ":: ";
        appendBase64(text, value);
    }
    const std::size_t width = m_options.lineWidth;
    // A width under 2 turns folding off, because each continuation line needs room for its leading
    // space and at least one byte.
    if (width < 2 || text.size() <= width) {
        text += '\n';
        m_out->write(text.data(), static_cast<std::streamsize>(text.size()));
        return;
    }
    // Folded: the first line holds `width` bytes, each continuation line a space and width - 1 more.
    m_out->write(text.data(), static_cast<std::streamsize>(width));
    // Example: width 76 and a 200-byte line give a first line of 76 bytes, then continuation lines
    // of 75 and 49 bytes, starting at offsets 76 and 151.
    for (std::size_t at = width; at < text.size(); at += width - 1) {
        m_out->put('\n');
        m_out->put(' ');
        m_out->write(text.data() + at, static_cast<std::streamsize>(std::min(width - 1, text.size() - at)));
    }
    m_out->put('\n');
}

void LdifWriter::Write(Entry& entry) {
    // The version line is written at most once, before the first entry, and only if the options
    // ask for it.
    if (!m_started && m_options.versionLine) *m_out << "version: 1\n\n";
    m_started = true;
    line("dn", entry.get_DN());
    for (const auto& attribute : *entry.get_Attributes()) {
        const std::string name = attribute->get_Name();
        // Each value is written from its bytes in place, no copy.
        for (const auto& value : *attribute->get_Values()) line(name, asText(value->get_BinaryView()));
    }
    // A blank line ends each record, as the reader expects when it splits records.
    m_out->put('\n');
}

void LdifWriter::Write(EntryCollection& entries) {
    for (const auto& entry : entries) Write(*entry);
}

void LdifWriter::Write(EntryStream& entries) {
    for (const auto& entry : entries) Write(*entry);
}

// ---- reading --------------------------------------------------------------------------------------------

LdifException::LdifException(const std::string& message, std::size_t line)
    : LdapException("LDIF line " + std::to_string(line) + ": " + message), m_line(line) {}

namespace {

// Maps a base64 digit to its 6-bit value; '=' and any other character give -1, which decodeBase64
// takes as malformed input.
int base64Digit(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict base64: groups of four, '=' only at the end; nullopt for anything else.
std::optional<std::string> decodeBase64(std::string_view text) {
    // Input whose length is not a multiple of four can't be whole groups, so it is refused before
    // any decoding.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::array<int, 4> d{};
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            // Padding is accepted only in the third and fourth places of the final group. A '='
            // anywhere else reaches base64Digit, which gives -1 and so refuses the input.
            if (c == '=' && last && k >= 2) {
                ++padding;
                d[static_cast<std::size_t>(k)] = 0;
                continue;
            }
            // A real digit after padding, as in "TQ=A", makes the input malformed.
            if (padding > 0) return std::nullopt;
            d[static_cast<std::size_t>(k)] = base64Digit(c);
            if (d[static_cast<std::size_t>(k)] < 0) return std::nullopt;
        }
        const std::uint32_t n = static_cast<std::uint32_t>(d[0] << 18 | d[1] << 12 | d[2] << 6 | d[3]);
        out += static_cast<char>(n >> 16 & 0xFF);
        // Each '=' drops one output byte: "TQ==" gives one byte, and a group with a single '='
        // gives two.
        if (padding < 2) out += static_cast<char>(n >> 8 & 0xFF);
        if (padding < 1) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

// One unfolded line: "name: value", "name:: base64" or "name:< url", or "-".
struct Line {
    std::string name;
    std::string value;  // decoded
    std::size_t number = 0;
    bool separator = false;  // the "-" that ends a modify block
};

}  // namespace

struct LdifReader::State {
    explicit State(std::istream& in) : in(&in) {}

    std::istream* in;
    std::size_t lineNumber = 0;        // physical lines read
    std::optional<std::string> ahead;  // a physical line read but not yet used
    std::size_t aheadNumber = 0;
    bool versionChecked = false;

    // A line kept in ahead is handed out first, with its own number, before the stream is read
    // again.
    bool readPhysical(std::string& text, std::size_t& number) {
        if (ahead) {
            text = std::move(*ahead);
            ahead.reset();
            number = aheadNumber;
            return true;
        }
        if (!std::getline(*in, text)) return false;
        // A trailing CR is dropped, so input with CRLF line ends parses the same as input with LF.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        number = ++lineNumber;
        return true;
    }

    // The logical lines of the next record (comments dropped, folds joined), each with its first line's number;
    // empty at the end of the input.
    std::vector<std::pair<std::string, std::size_t>> nextRecordLines() {
        std::vector<std::pair<std::string, std::size_t>> lines;
        std::string text;
        std::size_t number = 0;
        bool inComment = false;
        while (readPhysical(text, number)) {
            // A blank line ends the record only once it has a line. Blank lines before the first
            // line are skipped, and each one also ends any comment.
            if (text.empty()) {
                if (!lines.empty()) break;
                inComment = false;
                continue;
            }
            if (text.front() == ' ') {
                // Continuation lines of a comment are dropped together with the comment.
                if (inComment) continue;
                if (lines.empty()) throw LdifException("a continuation line without a line to continue", number);
                // The leading space is removed and the rest is joined to the logical line, which
                // keeps the number of its first physical line.
                lines.back().first.append(text, 1);
                continue;
            }
            // Every line that is not a continuation decides whether the lines that continue it
            // belong to a comment.
            inComment = text.front() == '#';
            if (inComment) continue;
            lines.emplace_back(std::move(text), number);
        }
        return lines;
    }
};

namespace {

Line parseLine(const std::string& text, std::size_t number) {
    Line out;
    out.number = number;
    if (text == "-") {
        out.separator = true;
        return out;
    }
    // The name runs up to the first colon. What follows that colon, ':' or '<', picks base64 or
    // URL, and anything else means a plain value.
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) throw LdifException("expected \"name: value\", found \"" + text + "\"", number);
    out.name = text.substr(0, colon);
    if (!isAttributeDescription(out.name)) {
        throw LdifException("\"" + out.name + "\" is not an attribute description", number);
    }
    std::size_t at = colon + 1;
    // With nothing after the colon, kind is '\0' and the value stays empty.
    const char kind = at < text.size() ? text[at] : '\0';
    if (kind == ':' || kind == '<') ++at;
    while (at < text.size() && text[at] == ' ') ++at;
    const std::string_view rest(text.data() + at, text.size() - at);
    if (kind == '<') {
        throw LdifException("the value of \"" + out.name + "\" is given by URL, which is not read (put the value "
                            "in the LDIF, base64-encoded if it is binary)",
                            number);
    }
    if (kind == ':') {
        auto decoded = decodeBase64(rest);
        if (!decoded) throw LdifException("the base64 value of \"" + out.name + "\" is malformed", number);
        out.value = std::move(*decoded);
    } else {
        out.value.assign(rest);
    }
    return out;
}

ByteArray bytesOf(const std::string& text) { return ByteArray(text.begin(), text.end()); }

// Lines for the same attribute, matched by sameName, collect into one Add modification in order of
// first appearance: "cn: a", "mail: x", "cn: b" give cn [a, b] and mail [x].
void parseAdd(LdifRecord& record, const std::vector<Line>& lines, std::size_t from) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        const Line& line = lines[i];
        if (line.separator) throw LdifException("\"-\" outside a modify record", line.number);
        auto same = std::find_if(record.modifications.begin(), record.modifications.end(),
                                 [&](const Modification& m) { return sameName(m.attribute, line.name); });
        if (same == record.modifications.end()) {
            record.modifications.push_back(Modification{ModificationKind::Add, line.name, {}});
            same = std::prev(record.modifications.end());
        }
        same->values.emplace_back(bytesOf(line.value));
    }
    // A record with no attribute lines is refused, the error given the dn line's number.
    if (record.modifications.empty()) throw LdifException("an entry to add without attributes", record.line);
}

// Each change is a head line such as "replace: mail", then values of that same attribute, then an
// optional "-". A "-" in the head position has an empty name and fails the kind check, so the
// error shows it as "-".
void parseModify(LdifRecord& record, const std::vector<Line>& lines, std::size_t from) {
    for (std::size_t i = from; i < lines.size();) {
        const Line& head = lines[i];
        ModificationKind kind{};
        if (sameName(head.name, "add")) {
            kind = ModificationKind::Add;
        } else if (sameName(head.name, "delete")) {
            kind = ModificationKind::Delete;
        } else if (sameName(head.name, "replace")) {
            kind = ModificationKind::Replace;
        } else if (sameName(head.name, "increment")) {
            kind = ModificationKind::Increment;
        } else {
            throw LdifException("expected add:, delete:, replace: or increment: in a modify record, found \"" +
                                    (head.separator ? std::string("-") : head.name) + "\"",
                                head.number);
        }
        if (!isAttributeDescription(head.value)) {
            throw LdifException("\"" + head.value + "\" is not an attribute description", head.number);
        }
        Modification change{kind, head.value, {}};
        for (++i; i < lines.size() && !lines[i].separator; ++i) {
            if (!sameName(lines[i].name, change.attribute)) {
                throw LdifException("a value of \"" + lines[i].name + "\" in the change of \"" + change.attribute +
                                        "\" (a change ends with a line \"-\")",
                                    lines[i].number);
            }
            change.values.emplace_back(bytesOf(lines[i].value));
        }
        // Delete and replace may have no values; add needs at least one and increment exactly one.
        if (kind == ModificationKind::Add && change.values.empty()) {
            throw LdifException("add: " + change.attribute + " without values", head.number);
        }
        if (kind == ModificationKind::Increment && change.values.size() != 1) {
            throw LdifException("increment: " + change.attribute + " needs exactly one value", head.number);
        }
        record.modifications.push_back(std::move(change));
        // Steps past the "-" that ended the change; at the end of the lines there is no "-" to
        // skip.
        if (i < lines.size()) ++i;  // the "-"; the last one of a record may be left out
    }
    if (record.modifications.empty()) throw LdifException("a modify record without changes", record.line);
}

// The fields must come in the order newrdn, deleteoldrdn, newsuperior, each at most once; any
// repeat, line out of order or other line throws.
void parseModifyDn(LdifRecord& record, const std::vector<Line>& lines, std::size_t from) {
    bool haveRdn = false;
    bool haveDelete = false;
    for (std::size_t i = from; i < lines.size(); ++i) {
        const Line& line = lines[i];
        if (!haveRdn && sameName(line.name, "newrdn")) {
            record.newRdn = line.value;
            haveRdn = true;
        } else if (haveRdn && !haveDelete && sameName(line.name, "deleteoldrdn")) {
            if (line.value != "0" && line.value != "1") throw LdifException("deleteoldrdn must be 0 or 1", line.number);
            record.deleteOldRdn = line.value == "1";
            haveDelete = true;
        } else if (haveDelete && !record.newSuperior && sameName(line.name, "newsuperior")) {
            record.newSuperior = line.value;
        } else {
            throw LdifException("unexpected \"" + (line.separator ? std::string("-") : line.name) +
                                    "\" in a modrdn record (newrdn, deleteoldrdn, then newsuperior)",
                                line.number);
        }
    }
    // A newrdn line with an empty value is refused the same way as a missing one.
    if (!haveRdn || record.newRdn.empty()) throw LdifException("a modrdn record without newrdn", record.line);
    if (!haveDelete) throw LdifException("a modrdn record without deleteoldrdn", record.line);
}

}  // namespace

LdifReader::LdifReader(std::istream& in) : m_state(std::make_unique<State>(in)) {}
LdifReader::~LdifReader() = default;

std::optional<LdifRecord> LdifReader::Next() {
    auto raw = m_state->nextRecordLines();
    if (raw.empty()) return std::nullopt;
    std::vector<Line> lines;
    lines.reserve(raw.size());
    for (const auto& [text, number] : raw) lines.push_back(parseLine(text, number));

    std::size_t i = 0;
    // Only the first record may begin with a version line; in later records a "version:" line is
    // checked as the dn line and refused.
    if (!m_state->versionChecked) {
        m_state->versionChecked = true;
        if (sameName(lines[0].name, "version")) {
            if (lines[0].value != "1") throw LdifException("LDIF version " + lines[0].value + " is not 1", lines[0].number);
            // A first record that holds only the version line yields nothing itself, so the next
            // record is read and returned in its place.
            if (lines.size() == 1) return Next();
            i = 1;
        }
    }
    LdifRecord record;
    // The record is numbered by its dn line, which errors about the whole record report.
    record.line = lines[i].number;
    if (!sameName(lines[i].name, "dn")) {
        throw LdifException("a record starts with \"dn:\", found \"" + lines[i].name + "\"", lines[i].number);
    }
    record.dn = lines[i].value;
    ++i;
    // A control line right after the dn throws, so such a record is never applied.
    if (i < lines.size() && sameName(lines[i].name, "control")) {
        throw LdifException("controls in LDIF are not supported; the record is not applied", lines[i].number);
    }
    if (i < lines.size() && sameName(lines[i].name, "changetype")) {
        const Line& type = lines[i++];
        if (sameName(type.value, "add")) {
            // The add path leaves changeType as LdifRecord starts it; the no-changetype branch
            // below does the same.
            parseAdd(record, lines, i);
        } else if (sameName(type.value, "delete")) {
            record.changeType = LdifChangeType::Delete;
            if (i < lines.size()) throw LdifException("a delete record holds nothing after its changetype", lines[i].number);
        } else if (sameName(type.value, "modify")) {
            record.changeType = LdifChangeType::Modify;
            parseModify(record, lines, i);
        } else if (sameName(type.value, "modrdn") || sameName(type.value, "moddn")) {
            record.changeType = LdifChangeType::ModifyDn;
            parseModifyDn(record, lines, i);
        } else {
            throw LdifException("unknown changetype \"" + type.value + "\"", type.number);
        }
    } else {
        parseAdd(record, lines, i);
    }
    return record;
}

void LdifReader::advance() { m_current = Next(); }

LdifReader::iterator LdifReader::begin() {
    // begin reads the first record, so an iterator is taken only once the reader holds one record,
    // or none at the end.
    advance();
    return iterator(this);
}

// ---- applying -------------------------------------------------------------------------------------------

namespace {

// The record in an error message: its first line, and its DN as the LDIF holds it, a long one cut. A control
// character (a NUL would end what()) is written as a DN escapes it, '\' and two hex digits.
std::string recordSubject(const LdifRecord& record) {
    constexpr std::size_t shown = 256;
    constexpr std::string_view hex = "0123456789ABCDEF";
    std::string text = "line " + std::to_string(record.line) + ", dn: ";
    // At most 256 bytes of the DN are shown, then "...". A tab, for example, shows as "\09".
    for (const char c : std::string_view(record.dn).substr(0, shown)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            text += '\\';
            text += hex[byte >> 4];
            text += hex[byte & 0x0F];
        } else {
            text += c;
        }
    }
    if (record.dn.size() > shown) text += "...";
    return text;
}

template <class E>
[[noreturn]] void rethrowNaming(const E& e, const LdifRecord& record) {
    // Throws a new E of the caught class with the record named after the message, so callers
    // catching by class still catch it.
    throw E(std::string(e.what()) + " (" + recordSubject(record) + ")");
}

// Checks the record as the library checks every request before sending it, and encodes its changes (an add's
// attributes go as a modify request's additions do). What the library refuses is thrown in its own class, its
// message naming the record.
std::unique_ptr<ModificationRequest> prepare(const LdifRecord& record, const Options& options) {
    try {
        refuseNul(record.dn, "DN");
        switch (record.changeType) {
            case LdifChangeType::Add:
            case LdifChangeType::Modify:
                // Add and Modify are encoded here once; ModifyDn and Delete carry no
                // modifications, so they return null and send does not read the request for them.
                return std::make_unique<ModificationRequest>(record.modifications, options);
            case LdifChangeType::ModifyDn:
                refuseNul(record.newRdn, "new RDN");
                if (record.newSuperior) refuseNul(*record.newSuperior, "new superior DN");
                return nullptr;
            case LdifChangeType::Delete:
                return nullptr;
        }
        return nullptr;
    } catch (const ArgumentOutOfRangeException& e) {
        rethrowNaming(e, record);
    } catch (const ArgumentNullException& e) {
        rethrowNaming(e, record);
    } catch (const ArgumentException& e) {
        rethrowNaming(e, record);
    } catch (const IndexOutOfRangeException& e) {
        rethrowNaming(e, record);
    }
}

// Sends the record's request and waits for its answer; returns the result code, the rest of the result left
// on the handle.
int send(LdapApi& api, LDAP* ld, const LdifRecord& record, ModificationRequest* request) {
    switch (record.changeType) {
        case LdifChangeType::Add:
            // Add and Modify dereference the request, so only those kinds may reach send with a
            // non-null request from prepare.
            return api.ldap_add_s(ld, record.dn.c_str(), request->get());
        case LdifChangeType::Modify:
            return api.ldap_modify_ext_s(ld, record.dn.c_str(), request->get(), nullptr, nullptr);
        case LdifChangeType::Delete:
            return api.ldap_delete_s(ld, record.dn.c_str());
        case LdifChangeType::ModifyDn:
            return api.ldap_rename_ext_s(ld, record.dn.c_str(), record.newRdn.c_str(),
                                         record.newSuperior ? record.newSuperior->c_str() : nullptr,
                                         record.deleteOldRdn ? 1 : 0, nullptr, nullptr);
    }
    return LDAP_OTHER;
}

void describe(LdapApi& api, BatchResult& result, BatchOutcome outcome, int rc) {
    result.outcome = outcome;
    result.resultCode = rc;
    const char* text = api.ldap_err2string(rc);
    // A code with no text from ldap_err2string gets an empty message, not a null one.
    result.message = text != nullptr ? text : "";
}

}  // namespace

std::size_t ApplyLdif(Client& client, std::istream& in) {
    LdifReader reader(in);
    std::size_t applied = 0;
    // Each record is checked, encoded and sent before the next is read. An LDIF error or a refusal
    // throws, with the records before it already applied.
    for (const LdifRecord& record : reader) {
        ClientAccess::checkDisposed(client);
        const auto request = prepare(record, *ClientAccess::options(client));
        const auto& connection = ClientAccess::connection(client);
        LDAP* ld = connection->GetCheckedLDAP();
        LdapApi& api = connection->api();
        const int rc = send(api, ld, record, request.get());
        // throwResultCode names the record, so the caller can tell how far the run got from the
        // line and DN.
        if (rc != LDAP_SUCCESS) throwResultCode(api, ld, rc, RequestKind::Change, recordSubject(record));
        ++applied;
    }
    return applied;
}

std::vector<LdifApplyResult> ApplyLdif(Client& client, std::istream& in, const LdifApplyOptions& options) {
    ClientAccess::checkDisposed(client);
    // Each record checked and encoded once; a request points into its record's changes, whose elements stay
    // where they are when the record moves.
    std::vector<LdifRecord> records;
    std::vector<std::unique_ptr<ModificationRequest>> requests;
    {
        LdifReader reader(in);
        // The whole input is read and checked before any request goes out, so malformed LDIF or a
        // refused value throws with nothing sent.
        while (std::optional<LdifRecord> record = reader.Next()) {
            auto request = prepare(*record, *ClientAccess::options(client));
            records.push_back(std::move(*record));
            requests.push_back(std::move(request));
        }
    }
    const auto& connection = ClientAccess::connection(client);
    (void)connection->GetCheckedLDAP();

    std::vector<LdifApplyResult> results(records.size());
    std::optional<int> stoppedBy;  // the code of what ended the run
    for (std::size_t i = 0; i < records.size(); ++i) {
        LdifRecord& record = records[i];
        LdifApplyResult& report = results[i];
        report.line = record.line;
        report.changeType = record.changeType;
        LdapApi& api = connection->api();
        LDAP* ld = nullptr;
        // Once the run has stopped, the connection is not touched again; every later record is
        // marked NotSent with the code that stopped it.
        if (!stoppedBy) {
            try {
                ld = connection->GetCheckedLDAP();
            } catch (const LdapNetworkLibraryException& e) {
                // The connection went between two requests and could not be made again: nothing of this one
                // was sent.
                stoppedBy = e.get_ResultCode().value_or(LDAP_SERVER_DOWN);
            }
        }
        if (stoppedBy) {
            describe(api, report.result, BatchOutcome::NotSent, *stoppedBy);
        } else {
            const int rc = send(api, ld, record, requests[i].get());
            if (rc == LDAP_SUCCESS) {
                describe(api, report.result, BatchOutcome::Succeeded, rc);
            } else if (outcomeUnknown(rc)) {
                describe(api, report.result, BatchOutcome::Unknown, rc);
                stoppedBy = rc;
            } else {
                describe(api, report.result, BatchOutcome::Refused, rc);
                // Only a refusal reads the diagnostic message, matched DN and referrals that the
                // result left on the handle.
                ResultDetails details = resultDetails(api, ld, rc);
                report.result.diagnosticMessage = std::move(details.diagnosticMessage);
                report.result.matchedDN = std::move(details.matchedDN);
                report.result.referrals = std::move(details.referrals);
                if (!options.continueOnError) stoppedBy = rc;
            }
        }
        // Each record is let go once reported, its request first.
        requests[i].reset();
        report.dn = std::move(record.dn);
        // The record is cleared once its DN has moved to the report, so records already reported
        // hold no more memory.
        record = LdifRecord{};
    }
    return results;
}

}  // namespace Varnel::Ldap
