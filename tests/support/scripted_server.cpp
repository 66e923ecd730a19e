/*
 * Plays an LDAP server for tests over TCP, building BER-encoded responses and parsing each client
 * request into a ScriptedRequest. The constructor starts an acceptor thread that polls the
 * listener and a wake pipe; each accepted connection gets its own thread running serve. serve cuts
 * the byte stream into whole BER elements, records each parsed request under m_mutex, and passes
 * it with a Session to the script, which answers through Session::send. Unbind closes the
 * connection, abandon is recorded but never reaches the script, and an exception from the script
 * closes the connection. The destructor writes to the wake pipe so every poll returns, then shuts
 * the sockets, joins the threads and closes the descriptors.
 */
#include "scripted_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace Varnel::Ldap::TestSupport {

// ---- encoding --------------------------------------------------------------------------------------------

namespace ber {

// Definite-length encoding: a length below 0x80 takes one byte, otherwise 0x80 plus the count of
// big-endian length bytes follows. For example, 300 bytes of content give the header tag, 0x82,
// 0x01, 0x2C. Only the low byte of tag is written, so only single-byte tags can be produced.
std::string tlv(unsigned tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    const std::size_t size = content.size();
    if (size < 0x80) {
        out += static_cast<char>(size);
    } else {
        std::string bytes;
        for (std::size_t n = size; n > 0; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
        out += static_cast<char>(0x80 | bytes.size());
        out += bytes;
    }
    return out + content;
}

// Minimal two's complement, built from the low byte up; it stops once the remaining bits are pure
// sign extension that agrees with the top bit of the leading byte. Example: 128 gives 0x80 with
// rest 0 but the sign bit set, so one more pass prepends 0x00, giving 00 80; -1 stops at FF. This
// relies on >> keeping the sign of negative values.
std::string integer(long long value, unsigned tag) {
    std::string bytes;
    for (;;) {
        bytes.insert(bytes.begin(), static_cast<char>(value & 0xFF));
        const long long rest = value >> 8;
        const bool sign = (bytes.front() & 0x80) != 0;
        if ((rest == 0 && !sign) || (rest == -1 && sign)) break;
        value = rest;
    }
    return tlv(tag, bytes);
}

std::string octets(const std::string& value, unsigned tag) { return tlv(tag, value); }

std::string sequence(const std::vector<std::string>& items, unsigned tag) {
    std::string content;
    for (const std::string& item : items) content += item;
    return tlv(tag, content);
}

}  // namespace ber

std::string control(const std::string& oid, const std::optional<std::string>& value, bool critical) {
    std::vector<std::string> parts{ber::octets(oid)};
    // BOOLEAN TRUE as a single 0xFF byte; a non-critical control omits the field.
    if (critical) parts.push_back(ber::tlv(0x01, std::string(1, '\xFF')));
    if (value) parts.push_back(ber::octets(*value));
    return ber::sequence(parts);
}

std::string pagedResultsValue(int size, const std::string& cookie) {
    return ber::sequence({ber::integer(size), ber::octets(cookie)});
}

// An LDAPMessage is the message id, the protocol op, and then the controls wrapped in [0] (0xA0),
// which is left out when there are none.
std::string message(int messageId, const std::string& protocolOp, const std::vector<std::string>& controls) {
    std::vector<std::string> parts{ber::integer(messageId), protocolOp};
    if (!controls.empty()) parts.push_back(ber::sequence(controls, 0xA0));
    return ber::sequence(parts);
}

// LDAPResult body under the given response tag: ENUMERATED (0x0A) code, matched DN, diagnostic
// message, then any extra trailing fields such as the extended response's name and value.
std::string result(unsigned tag, int code, const std::string& matched, const std::string& diagnostic,
                   const std::string& extra) {
    return ber::tlv(tag, ber::integer(code, 0x0A) + ber::octets(matched) + ber::octets(diagnostic) + extra);
}

std::string bindResponse(int messageId, int code) { return message(messageId, result(0x61, code)); }

std::string searchDone(int messageId, int code, const std::vector<std::string>& controls) {
    return message(messageId, result(0x65, code), controls);
}

std::string modifyResponse(int messageId, int code, const std::string& diagnostic) {
    return message(messageId, result(0x67, code, "", diagnostic));
}

// Each attribute becomes a SEQUENCE of its name and a SET (0x31) of its values, all inside a 0x64
// entry.
std::string searchEntry(int messageId, const std::string& dn,
                        const std::vector<std::pair<std::string, std::vector<std::string>>>& attributes) {
    std::vector<std::string> list;
    for (const auto& [name, values] : attributes) {
        std::vector<std::string> encoded;
        for (const std::string& value : values) encoded.push_back(ber::octets(value));
        list.push_back(ber::sequence({ber::octets(name), ber::sequence(encoded, 0x31)}));
    }
    return message(messageId, ber::tlv(0x64, ber::octets(dn) + ber::sequence(list)));
}

std::string searchReference(int messageId, const std::vector<std::string>& urls) {
    std::vector<std::string> encoded;
    for (const std::string& url : urls) encoded.push_back(ber::octets(url));
    return message(messageId, ber::sequence(encoded, 0x73));
}

// responseName and responseValue use context tags [10] (0x8A) and [11] (0x8B) and are added only
// when given.
std::string extendedResponse(int messageId, int code, const std::optional<std::string>& name,
                             const std::optional<std::string>& value, const std::string& diagnostic) {
    std::string extra;
    if (name) extra += ber::octets(*name, 0x8A);
    if (value) extra += ber::octets(*value, 0x8B);
    return message(messageId, result(0x78, code, "", diagnostic, extra));
}

// Unsolicited notification: message id 0, so it matches no request the client sent.
std::string noticeOfDisconnection(int code, const std::string& diagnostic) {
    return extendedResponse(0, code, std::string("1.3.6.1.4.1.1466.20036"), std::nullopt, diagnostic);
}

// Default answers: bind gets bindResponse's default code, a search with an empty base gets one
// entry with an empty DN and no attributes followed by its done, and any other search, extended,
// modify, add, delete, modify-DN or compare request gets code 53. Any other op, such as unbind or
// abandon, gets no reply.
void answerPlainly(Session& session, const ScriptedRequest& request) {
    if (request.is(Op::Bind)) {
        session.send(bindResponse(request.messageId));
    } else if (request.is(Op::Search) && request.name.empty()) {
        session.send(searchEntry(request.messageId, "", {}) + searchDone(request.messageId));
    } else if (request.is(Op::Search)) {
        session.send(searchDone(request.messageId, 53));
    } else if (request.is(Op::Extended)) {
        session.send(extendedResponse(request.messageId, 53, std::nullopt, std::nullopt));
    } else {
        // Each request op paired with the tag of its response.
        static const std::pair<Op, unsigned> responses[] = {
            {Op::Modify, 0x67}, {Op::Add, 0x69}, {Op::Delete, 0x6b}, {Op::ModifyDn, 0x6d}, {Op::Compare, 0x6f}};
        for (const auto& [op, tag] : responses) {
            if (request.is(op)) session.send(message(request.messageId, result(tag, 53)));
        }
    }
}

// ---- reading requests ------------------------------------------------------------------------------------

namespace ber {

// Reads one TLV at pos; on truncated or unsupported input it returns false and leaves pos
// unchanged, so serve can wait for more bytes. Long-form lengths of 1 to 4 bytes are accepted, and
// 0x80 with no length bytes is rejected. out.content is a view into in, valid only while in's
// storage lives.
bool next(std::string_view in, std::size_t& pos, Element& out) {
    if (pos + 2 > in.size()) return false;
    out.tag = static_cast<unsigned char>(in[pos]);
    std::size_t length = static_cast<unsigned char>(in[pos + 1]);
    std::size_t header = 2;
    if (length & 0x80) {
        const std::size_t bytes = length & 0x7F;
        if (bytes == 0 || bytes > 4 || pos + 2 + bytes > in.size()) return false;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<unsigned char>(in[pos + 2 + i]);
        header += bytes;
    }
    if (pos + header + length > in.size()) return false;
    out.content = in.substr(pos + header, length);
    pos += header + length;
    return true;
}

}  // namespace ber

namespace {

using ber::Element;
using ber::next;

// Starts from -1 when the first byte has its top bit set, so the bytes are sign-extended: FF 7F
// gives -129, and empty content gives 0.
long long integerOf(std::string_view content) {
    long long value = content.empty() || (static_cast<unsigned char>(content[0]) & 0x80) == 0 ? 0 : -1;
    for (const char c : content) value = (value << 8) | static_cast<unsigned char>(c);
    return value;
}

// If the outer sequence, id or op cannot be read, the request carries only raw, with the other
// fields left at their defaults.
ScriptedRequest parse(const std::string& raw) {
    ScriptedRequest request;
    request.raw = raw;
    std::size_t pos = 0;
    Element outer, id, op;
    if (!next(raw, pos, outer)) return request;
    std::size_t in = 0;
    if (!next(outer.content, in, id) || !next(outer.content, in, op)) return request;
    request.messageId = static_cast<int>(integerOf(id.content));
    request.tag = op.tag;
    std::size_t at = 0;
    Element field;
    switch (op.tag) {
        // The first element read is the version and is overwritten by the name. A 0xA3
        // authentication element is SASL, whose first inner field is the mechanism, stored in
        // credentials; otherwise credentials holds the simple password bytes.
        case 0x60:  // bind: version, name, authentication
            if (next(op.content, at, field) && next(op.content, at, field)) request.name = std::string(field.content);
            if (next(op.content, at, field)) {
                request.sasl = field.tag == 0xA3;
                if (request.sasl) {
                    std::size_t m = 0;
                    Element mechanism;
                    if (next(field.content, m, mechanism)) request.credentials = std::string(mechanism.content);
                } else {
                    request.credentials = std::string(field.content);
                }
            }
            break;
        // Delete is a primitive application element, so its whole content is the DN.
        case 0x4a:  // delete: the DN is the content
            request.name = std::string(op.content);
            break;
        // Each change is an operation ENUMERATED plus an attribute of type and SET of values; a
        // change missing either part ends the loop, and later changes are dropped.
        case 0x66:  // modify: object, changes
            if (next(op.content, at, field)) request.name = std::string(field.content);
            if (next(op.content, at, field)) {
                std::size_t c = 0;
                Element change;
                while (next(field.content, c, change)) {
                    ScriptedChange parsed;
                    std::size_t p = 0;
                    Element operation, attribute;
                    if (!next(change.content, p, operation) || !next(change.content, p, attribute)) break;
                    parsed.operation = static_cast<int>(integerOf(operation.content));
                    std::size_t a = 0;
                    Element type, values, value;
                    if (next(attribute.content, a, type)) parsed.type = std::string(type.content);
                    if (next(attribute.content, a, values)) {
                        std::size_t v = 0;
                        while (next(values.content, v, value)) parsed.values.emplace_back(value.content);
                    }
                    request.changes.push_back(std::move(parsed));
                }
            }
            break;
        // The six skipped fields are scope, deref, size limit, time limit, types-only and the
        // filter, which is a single element however deep it is nested.
        case 0x63:  // search: base, six fields, then the attribute list
            if (next(op.content, at, field)) request.name = std::string(field.content);
            for (int i = 0; i < 6; ++i) (void)next(op.content, at, field);
            if (next(op.content, at, field)) {
                std::size_t a = 0;
                for (Element attribute; next(field.content, a, attribute);)
                    request.attributes.emplace_back(attribute.content);
            }
            break;
        // For the extended request the first field is requestName; for the three other tags listed
        // the first field is the entry DN, kept in name.
        case 0x77:  // extended: [0] requestName
        case 0x68:
        case 0x6c:
        case 0x6e:
            if (next(op.content, at, field)) request.name = std::string(field.content);
            break;
        default:
            break;
    }
    Element controls;
    // Inside a control, the first OCTET STRING is the OID, a BOOLEAN sets criticality, and a later
    // OCTET STRING is the value.
    if (next(outer.content, in, controls) && controls.tag == 0xA0) {
        std::size_t c = 0;
        Element one;
        while (next(controls.content, c, one)) {
            ScriptedControl parsed;
            std::size_t f = 0;
            Element part;
            while (next(one.content, f, part)) {
                if (part.tag == 0x04 && parsed.oid.empty()) {
                    parsed.oid = std::string(part.content);
                } else if (part.tag == 0x01) {
                    parsed.critical = !part.content.empty() && part.content[0] != 0;
                } else if (part.tag == 0x04) {
                    parsed.value = std::string(part.content);
                }
            }
            request.controls.push_back(std::move(parsed));
        }
    }
    return request;
}

// Resets fd to -1 so a second call on the same variable does nothing.
void closeFd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// The first control with that OID; the pointer lives only as long as this request's controls
// vector stays unchanged.
const ScriptedControl* ScriptedRequest::control(const std::string& oid) const {
    for (const ScriptedControl& c : controls) {
        if (c.oid == oid) return &c;
    }
    return nullptr;
}

// ---- the session -----------------------------------------------------------------------------------------

void Session::send(const std::string& bytes) {
    // Loops over partial writes and retries on EINTR; MSG_NOSIGNAL keeps a closed peer from
    // raising SIGPIPE in the test process.
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the client went: what it does not read is its business
        sent += static_cast<std::size_t>(n);
    }
}

// shutdown rather than close: the descriptor stays owned by m_sockets and is closed only in the
// destructor, after serve has returned.
void Session::close() { (void)::shutdown(m_fd, SHUT_RDWR); }

// ---- the server ------------------------------------------------------------------------------------------

ScriptedServer::ScriptedServer(Script script) : m_script(std::move(script)) {
    // The read end is never drained, so once the destructor writes one byte it stays readable and
    // wakes every poller at once, not just one.
    if (::pipe2(m_wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    m_acceptor = std::thread([this] { accept(); });
}

// Joining the acceptor first means m_threads and m_sockets stop growing; shutdown then ends each
// blocked recv, and descriptors are closed only after every thread has joined, so none can be
// reused while still in use.
ScriptedServer::~ScriptedServer() {
    const char stop = 1;
    (void)!::write(m_wake[1], &stop, 1);
    m_acceptor.join();
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (const int fd : m_sockets) (void)::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& thread : m_threads) thread.join();
    for (int fd : m_sockets) closeFd(fd);
    closeFd(m_wake[0]);
    closeFd(m_wake[1]);
}

// A copy under the lock, since serve threads append concurrently.
std::vector<ScriptedRequest> ScriptedServer::requests() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// Counts every connection accepted so far, including closed ones, since m_sockets never shrinks.
int ScriptedServer::connections() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_sockets.size());
}

void ScriptedServer::accept() noexcept {
    for (;;) {
        pollfd fds[2] = {{m_listener.fd(), POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake byte wins over a pending connection, so nothing new is accepted once shutdown
        // begins.
        if (fds[1].revents != 0) return;
        const int fd = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Answers often go out in several writes: each leaves at once, as a real server's would.
        const int on = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Holding the lock keeps the socket list and the thread list in step with each other;
        // number is the 0-based order of acceptance.
        const std::lock_guard<std::mutex> lock(m_mutex);
        const int number = static_cast<int>(m_sockets.size());
        m_sockets.push_back(fd);
        m_threads.emplace_back([this, fd, number] { serve(fd, number); });
    }
}

void ScriptedServer::serve(int fd, int number) noexcept {
    Session session(fd, number);
    std::string buffer;
    char chunk[4096];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the client closed its side; any error also ends the connection.
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
        // Handles every complete message in the buffer; an incomplete tail stays for the next
        // recv.
        for (;;) {
            std::size_t end = 0;
            Element whole;
            if (!next(buffer, end, whole)) break;
            // parse gets its own copy before erase, because whole and the parsed views point into
            // buffer.
            ScriptedRequest request = parse(buffer.substr(0, end));
            buffer.erase(0, end);
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                // Recorded before anything else, so unbind and abandon requests also appear in
                // requests().
                m_requests.push_back(request);
            }
            if (request.is(Op::Unbind)) {
                session.close();
                return;
            }
            // Abandon has no response in LDAP, so the script never sees it.
            if (request.is(Op::Abandon)) continue;
            // serve is noexcept, so an escaping exception would terminate the test run; closing
            // the connection turns it into a dropped connection instead.
            try {
                m_script(session, request);
            } catch (...) {
                session.close();
                return;
            }
        }
    }
}

}  // namespace Varnel::Ldap::TestSupport
