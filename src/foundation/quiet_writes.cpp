#include "foundation/quiet_writes.hpp"

#include <sys/socket.h>

namespace Varnel::Ldap {

namespace {

ber_slen_t read(Sockbuf_IO_Desc* sbiod, void* buffer, ber_len_t length) {
    return LBER_SBIOD_READ_NEXT(sbiod, buffer, length);
}

ber_slen_t write(Sockbuf_IO_Desc* sbiod, void* buffer, ber_len_t length) {
    ber_socket_t fd = -1;
    if (::ber_sockbuf_ctrl(sbiod->sbiod_sb, LBER_SB_OPT_GET_FD, &fd) != 1 || fd < 0) {
        return LBER_SBIOD_WRITE_NEXT(sbiod, buffer, length);
    }
    // What the socket layer below would write, without the signal.
    return ::send(fd, buffer, length, MSG_NOSIGNAL);
}

int control(Sockbuf_IO_Desc* sbiod, int option, void* arg) { return LBER_SBIOD_CTRL_NEXT(sbiod, option, arg); }

int close(Sockbuf_IO_Desc* /*sbiod*/) { return 0; }  // the socket layer below closes the socket

Sockbuf_IO c_quietIo = {nullptr, nullptr, control, read, write, close};

}  // namespace

void writeWithoutSignals(Sockbuf* sb) noexcept {
    if (sb == nullptr || ::ber_sockbuf_ctrl(sb, LBER_SB_OPT_HAS_IO, &c_quietIo) == 1) return;
    // At the socket layer's level: a layer is placed above those of its level, so this one goes right above
    // the socket and below TLS (the transport level) and a SASL security layer.
    (void)::ber_sockbuf_add_io(sb, &c_quietIo, LBER_SBIOD_LEVEL_PROVIDER, nullptr);
}

bool writesWithoutSignals(LDAP* ld) noexcept {
    if (ld == nullptr) return false;
    Sockbuf* sb = nullptr;
    if (::ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || sb == nullptr ||
        ::ber_sockbuf_ctrl(sb, LBER_SB_OPT_HAS_IO, &c_quietIo) != 1) {
        return false;
    }
    int referrals = 1;
    return ::ldap_get_option(ld, LDAP_OPT_REFERRALS, &referrals) == LDAP_OPT_SUCCESS && referrals == 0;
}

}  // namespace Varnel::Ldap
