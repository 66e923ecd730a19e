// One noexcept RAII owner per libldap resource, so each release happens on every way out by construction.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "foundation/ldap_api.hpp"

namespace Varnel::Ldap {

/// Owns a pointer that libldap hands out, releasing it with the matching LdapApi call.
template <class T, auto Release>
class LdapOwned {
public:
    LdapOwned(LdapApi& api, T* p) noexcept : m_api(&api), m_p(p) {}
    LdapOwned(const LdapOwned&) = delete;
    LdapOwned& operator=(const LdapOwned&) = delete;
    ~LdapOwned() { reset(); }

    [[nodiscard]] T* get() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    T* release() noexcept { return std::exchange(m_p, nullptr); }
    void reset(T* p = nullptr) noexcept {
        if (T* old = std::exchange(m_p, p)) Release(*m_api, old);
    }

private:
    LdapApi* m_api;
    T* m_p;
};

namespace release {
inline void memfree(LdapApi& api, char* p) noexcept { api.ldap_memfree(p); }
inline void arrayFree(LdapApi& api, berval* p) noexcept { api.ldap_memfree(p); }
inline void berFree(LdapApi& api, BerElement* p) noexcept { api.ber_free(p, 0); }
inline void msgFree(LdapApi& api, LDAPMessage* p) noexcept { api.ldap_msgfree(p); }
inline void controlsFree(LdapApi& api, LDAPControl** p) noexcept { api.ldap_controls_free(p); }
inline void textsFree(LdapApi& api, char** p) noexcept { api.ldap_memvfree(reinterpret_cast<void**>(p)); }
inline void bervalFree(LdapApi& api, berval* p) noexcept { api.ber_bvfree(p); }
}  // namespace release

using LdapString = LdapOwned<char, release::memfree>;                  // a text libldap allocated
using BerOwner = LdapOwned<BerElement, release::berFree>;              // attribute iteration state
using BerArray = LdapOwned<berval, release::arrayFree>;                // ldap_get_attribute_ber's values
using MessageOwner = LdapOwned<LDAPMessage, release::msgFree>;         // a result chain
using ControlsOwner = LdapOwned<LDAPControl*, release::controlsFree>;  // a result's or an entry's controls
using TextsOwner = LdapOwned<char*, release::textsFree>;               // referral URLs
using BervalOwner = LdapOwned<berval, release::bervalFree>;            // an extended operation's value or identity

/// The handle's operation timeout (LDAP_OPT_TIMEOUT), absent when it has none: what readers that wait for one
/// message at a time (a stream, a batch) bound each wait with, as the production binding bounds a whole request.
inline std::optional<timeval> operationTimeout(LdapApi& api, LDAP* ld) {
    timeval* timeout = nullptr;
    std::optional<timeval> limit;
    if (api.ldap_get_option(ld, LDAP_OPT_TIMEOUT, &timeout) == LDAP_OPT_SUCCESS && timeout != nullptr) {
        if (timeout->tv_sec >= 0) limit = *timeout;
        api.ldap_memfree(timeout);
    }
    return limit;
}

/// A text argument for one call: libldap takes NUL-terminated UTF-8, which std::string already holds, so no
/// copy is made. An absent text is a null pointer; a text holding a NUL is read up to it.
inline const char* textArg(const std::optional<std::string>& text) noexcept { return text ? text->c_str() : nullptr; }

/// Overwrites `size` bytes at `p` with zeros in a way the compiler keeps: a secret's memory before release.
inline void wipeBytes(char* p, std::size_t size) noexcept {
    volatile char* v = p;
    for (std::size_t i = 0; i < size; ++i) v[i] = 0;
}

/// The same for the bytes a string holds.
inline void wipeBytes(std::string& secret) noexcept { wipeBytes(secret.data(), secret.size()); }

/// A copy of a secret (the bind password) that is wiped before its memory is released.
class SecretText {
public:
    explicit SecretText(const std::optional<std::string>& text) : m_present(text.has_value()) {
        if (m_present) m_text = *text;
    }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { wipe(); }

    [[nodiscard]] const char* get() const noexcept { return m_present ? m_text.c_str() : nullptr; }
    void wipe() noexcept { wipeBytes(m_text); }

private:
    bool m_present;
    std::string m_text;
};

}  // namespace Varnel::Ldap
