// Writes that cannot raise SIGPIPE. libldap writes to its socket with write(), which raises SIGPIPE when the
// server has closed the connection; blocking the signal around every request (SigpipeBlock) costs four system
// calls per request. A connection the library opened itself writes through a layer of its own instead, with
// send(MSG_NOSIGNAL): the write fails with EPIPE and no signal is raised at all.
#pragma once

#include <ldap.h>

namespace Varnel::Ldap {

/// Puts the layer under every other layer of `sb` (the Sockbuf of an open connection), just above the socket,
/// so that TLS and SASL security layers write through it too; does nothing when it has one already.
void writeWithoutSignals(Sockbuf* sb) noexcept;

/// True when every write a request on `ld` can make goes through that layer: its connection has it and
/// libldap follows no referral (which would open connections of its own).
bool writesWithoutSignals(LDAP* ld) noexcept;

}  // namespace Varnel::Ldap
