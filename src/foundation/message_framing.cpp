#include "foundation/message_framing.hpp"

#include <new>

namespace Varnel::Ldap {

void MessageFraming::read(std::span<const std::uint8_t> bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        switch (m_phase) {
            case Phase::Tag:
                ++i;  // LDAPMessage is a SEQUENCE: one tag byte
                m_phase = Phase::Length;
                break;
            case Phase::Length: {
                const std::uint8_t first = bytes[i++];
                m_remaining = 0;
                if (first & 0x80) {
                    // The long form; an indefinite length (0x80) is not LDAP: it counts as no content, and
                    // libldap refuses the message anyway.
                    m_lengthBytes = first & 0x7F;
                    m_phase = m_lengthBytes == 0 ? Phase::Tag : Phase::LengthBytes;
                } else {
                    m_remaining = first;
                    m_phase = m_remaining == 0 ? Phase::Tag : Phase::Content;
                }
                break;
            }
            case Phase::LengthBytes:
                m_remaining = (m_remaining << 8) | bytes[i++];
                if (--m_lengthBytes == 0) m_phase = m_remaining == 0 ? Phase::Tag : Phase::Content;
                break;
            case Phase::Content: {
                const std::uint64_t available = bytes.size() - i;
                const std::uint64_t step = available < m_remaining ? available : m_remaining;
                i += static_cast<std::size_t>(step);
                m_remaining -= step;
                if (m_remaining == 0) m_phase = Phase::Tag;
                break;
            }
        }
    }
}

namespace {

// Above every layer libldap stacks (TLS at the transport level, a SASL security layer at the application
// level): the layer sees the LDAP messages in clear.
constexpr int c_framingLevel = LBER_SBIOD_LEVEL_APPLICATION + 10;
// A control option of this layer's own, past those liblber uses.
constexpr int c_insideMessageOption = LBER_SB_OPT_OPT_MAX + 0x100;

int setup(Sockbuf_IO_Desc* sbiod, void* /*arg*/) {
    sbiod->sbiod_pvt = new (std::nothrow) MessageFraming();
    return sbiod->sbiod_pvt != nullptr ? 0 : -1;
}

int remove(Sockbuf_IO_Desc* sbiod) {
    delete static_cast<MessageFraming*>(sbiod->sbiod_pvt);
    sbiod->sbiod_pvt = nullptr;
    return 0;
}

int control(Sockbuf_IO_Desc* sbiod, int option, void* arg) {
    if (option == c_insideMessageOption) {
        *static_cast<int*>(arg) = static_cast<const MessageFraming*>(sbiod->sbiod_pvt)->insideMessage() ? 1 : 0;
        return 1;
    }
    return LBER_SBIOD_CTRL_NEXT(sbiod, option, arg);
}

ber_slen_t read(Sockbuf_IO_Desc* sbiod, void* buffer, ber_len_t length) {
    const ber_slen_t got = LBER_SBIOD_READ_NEXT(sbiod, buffer, length);
    if (got > 0) {
        static_cast<MessageFraming*>(sbiod->sbiod_pvt)
            ->read(std::span(static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(got)));
    }
    return got;
}

ber_slen_t write(Sockbuf_IO_Desc* sbiod, void* buffer, ber_len_t length) {
    return LBER_SBIOD_WRITE_NEXT(sbiod, buffer, length);
}

int close(Sockbuf_IO_Desc* /*sbiod*/) { return 0; }

Sockbuf_IO c_framingIo = {setup, remove, control, read, write, close};

}  // namespace

void watchFraming(Sockbuf* sb) noexcept {
    if (sb == nullptr || ::ber_sockbuf_ctrl(sb, LBER_SB_OPT_HAS_IO, &c_framingIo) == 1) return;
    (void)::ber_sockbuf_add_io(sb, &c_framingIo, c_framingLevel, nullptr);
}

bool readsEndInsideMessage(Sockbuf* sb) noexcept {
    if (sb == nullptr || ::ber_sockbuf_ctrl(sb, LBER_SB_OPT_HAS_IO, &c_framingIo) != 1) return false;
    int inside = 0;
    return ::ber_sockbuf_ctrl(sb, c_insideMessageOption, &inside) == 1 && inside != 0;
}

}  // namespace Varnel::Ldap
