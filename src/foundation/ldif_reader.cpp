// LdifReader: LDIF text (RFC 2849) read record by record into LdifRecords, each checked as it is read.
// Needs no server.
#include <varnel/ldap/ldif.hpp>

#include <array>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/attribute_syntax.hpp"
#include "foundation/name_key.hpp"

namespace Varnel::Ldap {

LdifException::LdifException(const std::string& message, std::size_t line)
    : LdapException("LDIF line " + std::to_string(line) + ": " + message), m_line(line) {}

namespace {

// Maps a character of the standard base64 alphabet to its 6-bit value, 0 to 63 in alphabet order;
// any other character, whitespace and '=' included, gives -1, which the decoder treats as
// malformed.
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
    // Only whole groups of four are accepted, so spaces or breaks left inside a value make it
    // malformed rather than being skipped; an empty text decodes to an empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::array<int, 4> d{};
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            // '=' counts as padding only in the final group and only in its third or fourth place;
            // once one is seen, any later digit rejects the text, so "xx=x" fails while "xx==" and
            // "xxx=" pass.
            if (c == '=' && last && k >= 2) {
                ++padding;
                d[static_cast<std::size_t>(k)] = 0;
                continue;
            }
            if (padding > 0) return std::nullopt;
            d[static_cast<std::size_t>(k)] = base64Digit(c);
            if (d[static_cast<std::size_t>(k)] < 0) return std::nullopt;
        }
        // Four 6-bit digits make one 24-bit number, split into three bytes from the high end;
        // padding digits count as zero, and one '=' drops the last byte, two the last two, so
        // eight characters ending in "==" give 3 + 1 = 4 bytes.
        const std::uint32_t n = static_cast<std::uint32_t>(d[0] << 18 | d[1] << 12 | d[2] << 6 | d[3]);
        out += static_cast<char>(n >> 16 & 0xFF);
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
    explicit State(std::istream& stream) : in(&stream) {}

    std::istream* in;
    std::size_t lineNumber = 0;        // physical lines read
    std::optional<std::string> ahead;  // a physical line read but not yet used
    std::size_t aheadNumber = 0;
    bool versionChecked = false;

    bool readPhysical(std::string& text, std::size_t& number) {
        if (ahead) {
            text = std::move(*ahead);
            ahead.reset();
            number = aheadNumber;
            return true;
        }
        if (!std::getline(*in, text)) return false;
        // A trailing carriage return is dropped so files with CRLF line ends read the same as LF
        // ones.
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
            // A blank line ends the record only once it holds a line; blank lines before the first
            // line are skipped and end any comment, so records may be separated by several.
            if (text.empty()) {
                if (!lines.empty()) break;
                inComment = false;
                continue;
            }
            // A line starting with a space continues the previous logical line: that one space is
            // dropped and the rest appended, and continuations of a comment are dropped with it.
            if (text.front() == ' ') {
                if (inComment) continue;
                if (lines.empty()) throw LdifException("a continuation line without a line to continue", number);
                lines.back().first.append(text, 1);
                continue;
            }
            // Any other line ends a comment in progress, so a comment may sit between two lines of
            // a record without ending the record.
            inComment = text.front() == '#';
            if (inComment) continue;
            lines.emplace_back(std::move(text), number);
        }
        // At end of input the lines gathered so far form the last record, so it needs no closing
        // blank line; an empty vector means nothing was left.
        return lines;
    }
};

namespace {

// Splits at the first colon, so values may hold colons and names may not; "::" marks base64, ":<"
// a URL, spaces after the separator are skipped and trailing ones kept. A line of exactly "-" is a
// separator with empty name and value.
Line parseLine(const std::string& text, std::size_t number) {
    Line out;
    out.number = number;
    if (text == "-") {
        out.separator = true;
        return out;
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) throw LdifException("expected \"name: value\", found \"" + text + "\"", number);
    out.name = text.substr(0, colon);
    if (!isAttributeDescription(out.name)) {
        throw LdifException("\"" + out.name + "\" is not an attribute description", number);
    }
    std::size_t at = colon + 1;
    const char kind = at < text.size() ? text[at] : '\0';
    if (kind == ':' || kind == '<') ++at;
    while (at < text.size() && text[at] == ' ') ++at;
    const std::string_view rest(text.data() + at, text.size() - at);
    if (kind == '<') {
        throw LdifException("the value of \"" + out.name +
                                "\" is given by URL, which is not read (put the value "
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

// Lines with the same name, as sameName compares them, gather into one Add modification in order
// of each name's first appearance: cn, sn, cn gives two modifications, cn with two values and sn
// with one.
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
    if (record.modifications.empty()) throw LdifException("an entry to add without attributes", record.line);
}

// Each change is a head line whose name is the operation and whose value is the attribute, then
// that attribute's value lines up to a "-"; delete and replace may carry no values.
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
        // A value line of another attribute means a "-" is missing; it is refused rather than read
        // as the start of a new change.
        for (++i; i < lines.size() && !lines[i].separator; ++i) {
            if (!sameName(lines[i].name, change.attribute)) {
                throw LdifException("a value of \"" + lines[i].name + "\" in the change of \"" + change.attribute +
                                        "\" (a change ends with a line \"-\")",
                                    lines[i].number);
            }
            change.values.emplace_back(bytesOf(lines[i].value));
        }
        if (kind == ModificationKind::Add && change.values.empty()) {
            throw LdifException("add: " + change.attribute + " without values", head.number);
        }
        if (kind == ModificationKind::Increment && change.values.size() != 1) {
            throw LdifException("increment: " + change.attribute + " needs exactly one value", head.number);
        }
        record.modifications.push_back(std::move(change));
        if (i < lines.size()) ++i;  // the "-"; the last one of a record may be left out
    }
    if (record.modifications.empty()) throw LdifException("a modify record without changes", record.line);
}

// The order is fixed: newrdn, then deleteoldrdn, then an optional newsuperior, each at most once;
// any other line, a repeat or an out-of-order line throws.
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
    if (!haveRdn || record.newRdn.empty()) throw LdifException("a modrdn record without newrdn", record.line);
    if (!haveDelete) throw LdifException("a modrdn record without deleteoldrdn", record.line);
}

}  // namespace

LdifReader::LdifReader(std::istream& in) : m_state(std::make_unique<State>(in)) {}
LdifReader::~LdifReader() = default;

// Parses every line of the next record, then dispatches on the line after dn; no changetype means
// a content record, read as adds. Returns nullopt only at end of input; a malformed record throws
// LdifException.
std::optional<LdifRecord> LdifReader::Next() {
    auto raw = m_state->nextRecordLines();
    if (raw.empty()) return std::nullopt;
    std::vector<Line> lines;
    lines.reserve(raw.size());
    for (const auto& [text, number] : raw) lines.push_back(parseLine(text, number));

    std::size_t i = 0;
    // Only the first record is checked for a version line, and only as its first line; a version
    // other than 1 stops the read.
    if (!m_state->versionChecked) {
        m_state->versionChecked = true;
        if (sameName(lines[0].name, "version")) {
            if (lines[0].value != "1")
                throw LdifException("LDIF version " + lines[0].value + " is not 1", lines[0].number);
            // The version line stood alone before a blank line, so the first real record is the
            // next one; the recursion goes one level at most because versionChecked is already
            // set.
            if (lines.size() == 1) return Next();
            i = 1;
        }
    }
    LdifRecord record;
    // Errors without a line of their own, such as an add without attributes, are reported at this
    // dn line.
    record.line = lines[i].number;
    if (!sameName(lines[i].name, "dn")) {
        throw LdifException("a record starts with \"dn:\", found \"" + lines[i].name + "\"", lines[i].number);
    }
    record.dn = lines[i].value;
    ++i;
    // Only a control line directly after dn is checked here; the record is refused as a whole
    // rather than returned without its controls.
    if (i < lines.size() && sameName(lines[i].name, "control")) {
        throw LdifException("controls in LDIF are not supported; the record is not applied", lines[i].number);
    }
    if (i < lines.size() && sameName(lines[i].name, "changetype")) {
        const Line& type = lines[i++];
        if (sameName(type.value, "add")) {
            parseAdd(record, lines, i);
        } else if (sameName(type.value, "delete")) {
            record.changeType = LdifChangeType::Delete;
            if (i < lines.size())
                throw LdifException("a delete record holds nothing after its changetype", lines[i].number);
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

// Starting an iteration reads the first record, so begin consumes input; a second call continues
// from the stream's position rather than restarting.
LdifReader::iterator LdifReader::begin() {
    advance();
    return iterator(this);
}

}  // namespace Varnel::Ldap
