// Where the reading of a connection stands in its stream of LDAP messages: between two messages, or inside
// one. libldap keeps a message it has read in part until the rest comes; when the rest never comes, every
// later answer would be read as its continuation, so a wait that ends inside a message ends the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <lber.h>

namespace Varnel::Ldap {

/// Follows the BER framing of a stream of LDAP messages (one SEQUENCE each) through the bytes read, without
/// keeping any: a tag, its length (short or long form), then that many bytes of content, skipped in one step.
class MessageFraming {
public:
    /// Takes the bytes read next.
    void read(std::span<const std::uint8_t> bytes) noexcept;
    /// True when the bytes read so far end inside a message.
    [[nodiscard]] bool insideMessage() const noexcept { return m_phase != Phase::Tag; }

private:
    enum class Phase { Tag, Length, LengthBytes, Content };
    Phase m_phase = Phase::Tag;
    std::size_t m_lengthBytes = 0;  // bytes of a long-form length still to come
    std::uint64_t m_remaining = 0;  // content bytes still to come
};

/// Puts a layer on top of `sb` (the Sockbuf of an open connection) that passes every read through a
/// MessageFraming; does nothing when it has one already. Its state goes with the Sockbuf.
void watchFraming(Sockbuf* sb) noexcept;

/// True when the reads of `sb` so far end inside a message; false without the layer.
bool readsEndInsideMessage(Sockbuf* sb) noexcept;

}  // namespace Varnel::Ldap
