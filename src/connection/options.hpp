// The per-client settings, shared (not copied) with every model object of the client's searches, so a
// change applies to existing objects at their next conversion and to the next search.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <varnel/ldap/encoding.hpp>
#include <varnel/ldap/enums.hpp>
#include <varnel/ldap/schema.hpp>

namespace Varnel::Ldap {

class Options {
public:
    virtual ~Options() = default;

    [[nodiscard]] ProtocolVersion GetProtocolVersion() const noexcept { return m_protocolVersion; }
    /// Stores 2 for Version2 and 3 for every other value.
    void SetProtocolVersion(ProtocolVersion value) noexcept {
        m_protocolVersion = value == ProtocolVersion::Version2 ? ProtocolVersion::Version2 : ProtocolVersion::Version3;
    }
    [[nodiscard]] const Encoding& GetEncoding() const noexcept { return m_encoding; }
    void SetEncoding(const Encoding& value) { m_encoding = value; }
    [[nodiscard]] std::int32_t GetSearchSizeLimit() const noexcept { return m_searchSizeLimit; }
    void SetSearchSizeLimit(std::int32_t value) noexcept { m_searchSizeLimit = value; }
    /// The locale name entries are ordered under; empty means the process's collation locale.
    [[nodiscard]] const std::string& GetSortLocale() const noexcept { return m_sortLocale; }
    void SetSortLocale(std::string value) { m_sortLocale = std::move(value); }
    /// The schema read by Client::GetSchema, or null: once set, searches made afterwards treat an attribute's
    /// aliases as its name.
    [[nodiscard]] const std::shared_ptr<const Schema>& GetSchema() const noexcept { return m_schema; }
    void SetSchema(std::shared_ptr<const Schema> value) noexcept { m_schema = std::move(value); }
    virtual void Dispose() {}

private:
    ProtocolVersion m_protocolVersion = ProtocolVersion::Version3;
    std::int32_t m_searchSizeLimit = 0;
    Encoding m_encoding = Encoding::UTF8();
    std::string m_sortLocale;
    std::shared_ptr<const Schema> m_schema;
};

/// The whole text in the encoding the options hold at this moment.
inline ByteArray GetEncodedBytes(const std::string& value, const Options& options) {
    return options.GetEncoding().GetBytes(value);
}

}  // namespace Varnel::Ldap
