/*
 * Sits between a client and a directory server and rewrites LDAP traffic so the server looks like
 * one that returns large attributes in ranges. The acceptor thread pairs each accepted connection
 * with a new connection to the server and starts two relay threads per pair. toServer strips range
 * options from search requests and records the ranges asked for under the raw message ID in the
 * pair's map. toClient reads that map to cut each search result entry's values to at most
 * maxValues, renaming the attribute with the range it holds. A byte on the wake pipe ends every
 * thread.
 */
#include "range_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "scripted_server.hpp"

namespace Varnel::Ldap::TestSupport {

namespace {

struct Range {
    // low is the first index wanted; an absent high means up to the last value, as '*' does.
    std::size_t low = 0;
    std::optional<std::size_t> high;
};

std::string lower(std::string_view text) {
    std::string out(text);
    // Only ASCII letters are folded, so the result keeps the input's length and indices found in
    // it hold for the original.
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    return out;
}

// "member;range=10-*" -> "member" and the range; absent without a range option.
std::optional<std::pair<std::string, Range>> rangeOf(std::string_view description) {
    const std::size_t at = lower(description).find(";range=");
    if (at == std::string::npos) return std::nullopt;
    // 7 skips ";range=" itself; "cn;Range=0-4" gives cn with low 0 and high 4.
    const std::string_view bounds = description.substr(at + 7);
    const std::size_t dash = bounds.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    Range range;
    range.low = std::stoul(std::string(bounds.substr(0, dash)));
    if (bounds.substr(dash + 1) != "*") range.high = std::stoul(std::string(bounds.substr(dash + 1)));
    return std::make_pair(std::string(description.substr(0, at)), range);
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A partial send loops on with the rest; an error or zero bytes sent returns false, which
        // ends the relay.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int connectTo(const std::string& host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // TCP_NODELAY sends each small rewritten message at once instead of holding it back to
    // coalesce.
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// The raw bytes of the element read at `pos`, moving `pos` past it.
std::optional<std::string_view> nextRaw(std::string_view in, std::size_t& pos, ber::Element& element) {
    const std::size_t start = pos;
    if (!ber::next(in, pos, element)) return std::nullopt;
    return in.substr(start, pos - start);
}

}  // namespace

struct RangeProxy::Pair {
    int client = -1;
    int server = -1;
    // mutex guards asked, which toServer fills and toClient reads and erases from the pair's other
    // thread.
    std::mutex mutex;
    std::map<std::string, std::map<std::string, Range>> asked;  // message id (raw) -> type -> range
};

RangeProxy::RangeProxy(std::string serverHost, int serverPort, std::size_t maxValues)
    : m_serverHost(std::move(serverHost)), m_serverPort(serverPort), m_maxValues(maxValues) {
    if (::pipe2(m_wake, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    m_acceptor = std::thread([this] { accept(); });
}

RangeProxy::~RangeProxy() {
    (void)::write(m_wake[1], "x", 1);
    // The acceptor is joined first so that no pair or thread is added while the lists below are
    // walked.
    m_acceptor.join();
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& pair : m_pairs) {
            ::shutdown(pair->client, SHUT_RDWR);
            ::shutdown(pair->server, SHUT_RDWR);
        }
    }
    for (std::thread& thread : m_threads) thread.join();
    // Closing only after every join ensures no thread still uses a descriptor whose number could
    // be reused.
    for (const auto& pair : m_pairs) {
        ::close(pair->client);
        ::close(pair->server);
    }
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void RangeProxy::accept() noexcept {
    for (;;) {
        pollfd fds[2] = {{m_listener.fd(), POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake byte takes precedence over a pending connection.
        if (fds[1].revents != 0) return;
        const int client = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // A client whose server connection fails is closed at once, so it sees the connection drop
        // instead of a hang.
        const int server = connectTo(m_serverHost, m_serverPort);
        if (server < 0) {
            ::close(client);
            continue;
        }
        const int on = 1;
        (void)::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        try {
            const std::lock_guard<std::mutex> lock(m_mutex);
            // Each Pair lives in a unique_ptr, so the reference the threads hold stays valid when
            // m_pairs grows.
            auto pair = std::make_unique<Pair>();
            pair->client = client;
            pair->server = server;
            Pair& held = *pair;
            m_pairs.push_back(std::move(pair));
            m_threads.emplace_back([this, &held] { toServer(held); });
            m_threads.emplace_back([this, &held] { toClient(held); });
        } catch (...) {
            // Any exception here ends the acceptor; pairs already running carry on.
            return;
        }
    }
}

namespace {

// Reads whole messages from `from` and hands each to `pass` until either side closes; `pass` writes.
template <class Pass>
void relay(int from, int wake, Pass pass) {
    std::string buffer;
    char chunk[16384];
    for (;;) {
        pollfd fds[2] = {{from, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        const ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t end = 0;
        ber::Element whole;
        // Parsing restarts at the buffer's start each round; bytes that ber::next does not report
        // as a whole element stay buffered until more arrive.
        while (end = 0, ber::next(buffer, end, whole)) {
            if (!pass(std::string_view(buffer).substr(0, end), whole.content)) return;
            buffer.erase(0, end);
        }
    }
}

}  // namespace

void RangeProxy::toServer(Pair& pair) noexcept {
    relay(pair.client, m_wake[0], [&](std::string_view raw, std::string_view content) {
        std::size_t pos = 0;
        ber::Element id, op, field;
        const auto rawId = nextRaw(content, pos, id);
        // Anything that is not a parseable search request is forwarded unchanged.
        if (!rawId || !ber::next(content, pos, op) || op.tag != 0x63) {
            const bool sent = sendAll(pair.server, raw);
            // After an unbind, the write side to the server is closed so that the server sees the
            // session end.
            if (rawId && op.tag == 0x42) ::shutdown(pair.server, SHUT_WR);  // unbind
            return sent;
        }
        // rest keeps whatever follows the operation, such as controls, for the rebuilt message.
        const std::string_view rest = content.substr(pos);
        // A search: every field up to the attribute list stays as it is.
        std::size_t at = 0;
        // Seven fields precede the attribute list in a search request: base, scope, deref, size
        // limit, time limit, typesOnly and filter.
        for (int i = 0; i < 7; ++i) (void)ber::next(op.content, at, field);
        const std::string_view before = op.content.substr(0, at);
        ber::Element list;
        (void)ber::next(op.content, at, list);
        std::vector<std::string> names;
        std::map<std::string, Range> ranges;
        std::size_t item = 0;
        for (ber::Element name; ber::next(list.content, item, name);) {
            if (auto range = rangeOf(name.content)) {
                // Ranges are keyed by the lower-cased type so the reply's type matches whatever
                // its case, and the type goes to the server without its option, so it returns all
                // values.
                ranges[lower(range->first)] = range->second;
                names.push_back(ber::octets(range->first));
            } else {
                names.push_back(ber::octets(std::string(name.content)));
            }
        }
        // A search without any range option goes out byte for byte.
        if (ranges.empty()) return sendAll(pair.server, raw);
        ++m_rangeSearches;  // counted before the server sees it: the client learns of it only after
        {
            const std::lock_guard<std::mutex> lock(pair.mutex);
            // The key is the ID's raw bytes, tag and length included, compared byte for byte with
            // the reply's.
            pair.asked[std::string(*rawId)] = std::move(ranges);
        }
        std::string encodedNames;
        for (const std::string& name : names) encodedNames += name;
        const std::string search = ber::tlv(0x63, std::string(before) + ber::tlv(0x30, encodedNames));
        return sendAll(pair.server, ber::tlv(0x30, std::string(*rawId) + search + std::string(rest)));
    });
    ::shutdown(pair.server, SHUT_WR);
}

void RangeProxy::toClient(Pair& pair) noexcept {
    relay(pair.server, m_wake[0], [&](std::string_view raw, std::string_view content) {
        std::size_t pos = 0;
        ber::Element id, op;
        const auto rawId = nextRaw(content, pos, id);
        // A message the proxy cannot parse is passed through as it came.
        if (!rawId || !ber::next(content, pos, op)) return sendAll(pair.client, raw);
        std::map<std::string, Range> asked;
        {
            const std::lock_guard<std::mutex> lock(pair.mutex);
            const auto found = pair.asked.find(std::string(*rawId));
            if (found != pair.asked.end()) {
                // The ranges are copied out so the lock is not held while sending.
                asked = found->second;
                // Only the search-done message drops the ID's ranges, as every entry of that
                // search comes before it.
                if (op.tag == 0x65) pair.asked.erase(found);
            }
        }
        // Only search result entries are rewritten; everything else goes through unchanged.
        if (op.tag != 0x64) return sendAll(pair.client, raw);
        const std::string_view rest = content.substr(pos);
        std::size_t at = 0;
        ber::Element dn, list;
        const auto rawDn = nextRaw(op.content, at, dn);
        if (!rawDn || !ber::next(op.content, at, list)) return sendAll(pair.client, raw);
        std::string attributes;
        bool cut = false;
        std::size_t item = 0;
        for (ber::Element attribute; ber::next(list.content, item, attribute);) {
            std::size_t inner = 0;
            ber::Element type, set;
            (void)ber::next(attribute.content, inner, type);
            (void)ber::next(attribute.content, inner, set);
            std::vector<std::string> values;
            std::size_t v = 0;
            for (ber::Element value; ber::next(set.content, v, value);) values.emplace_back(value.content);
            const auto wanted = asked.find(lower(type.content));
            Range range;
            if (wanted != asked.end()) {
                range = wanted->second;
            } else if (values.size() <= m_maxValues) {
                attributes += ber::tlv(0x30, std::string(attribute.content));
                continue;
            }
            // At most maxValues from the range's start; the last values are marked "*".
            const std::size_t low = std::min(range.low, values.size());
            std::size_t end = std::min(values.size(), low + m_maxValues);
            // high is inclusive, hence the +1 to turn it into an end index.
            if (range.high) end = std::min(end, *range.high + 1);
            std::string name = std::string(type.content) + ";range=" + std::to_string(low) + "-" +
                               (end == values.size() ? std::string("*") : std::to_string(end - 1));
            std::string encoded;
            for (std::size_t i = low; i < end; ++i) encoded += ber::octets(values[i]);
            attributes += ber::tlv(0x30, ber::octets(name) + ber::tlv(0x31, encoded));
            cut = true;
        }
        // An entry with no attribute cut goes through unchanged.
        if (!cut) return sendAll(pair.client, raw);
        ++m_rangedEntries;  // counted before the client sees it
        const std::string entry = ber::tlv(0x64, std::string(*rawDn) + ber::tlv(0x30, attributes));
        return sendAll(pair.client, ber::tlv(0x30, std::string(*rawId) + entry + std::string(rest)));
    });
    ::shutdown(pair.client, SHUT_WR);
}

}  // namespace Varnel::Ldap::TestSupport
