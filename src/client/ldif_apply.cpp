// ApplyLdif: each LDIF record made as one request through the public Client (Add, Modify, Delete, Rename),
// a refusal named by the record's line and DN.
#include <varnel/ldap/ldif.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <varnel/ldap/client.hpp>
#include <varnel/ldap/exceptions.hpp>

#include "client/change_checks.hpp"
#include "connection/modification_request.hpp"
#include "connection/options.hpp"
#include "foundation/errors.hpp"

namespace Varnel::Ldap {

namespace {

// The record in an error message: its first line, and its DN as the LDIF holds it, a long one cut. A control
// character (a NUL would end what()) is written as a DN escapes it, '\' and two hex digits.
std::string recordSubject(const LdifRecord& record) {
    constexpr std::size_t shown = 256;
    constexpr std::string_view hex = "0123456789ABCDEF";
    std::string text = "line " + std::to_string(record.line) + ", dn: ";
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
    throw E(std::string(e.what()) + " (" + recordSubject(record) + ")");
}

// libldap's text of a result-code exception: its message without what the library says after it.
std::string resultText(const LdapNetworkLibraryException& e) {
    std::string text = e.what();
    if (e.get_OutcomeUnknown() && text.ends_with(c_outcomeUnknownText))
        text.resize(text.size() - c_outcomeUnknownText.size());
    return text;
}

// The same exception, the record named after libldap's text and before what the library says after it.
[[noreturn]] void rethrowNaming(const LdapNetworkLibraryException& e, const LdifRecord& record) {
    std::string message = resultText(e) + " (" + recordSubject(record) + ")";
    if (e.get_OutcomeUnknown()) message += c_outcomeUnknownText;
    rethrowWithMessage(std::current_exception(), message);
}

// What the library refuses to send is thrown in its own class, naming the record.
template <class F>
decltype(auto) namingRefusals(const LdifRecord& record, F&& f) {
    try {
        return f();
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

// Checks the record as the client checks the same request before sending it, and encodes nothing for later:
// the client encodes when it sends.
void check(const LdifRecord& record, const Options& options) {
    namingRefusals(record, [&] {
        switch (record.changeType) {
            case LdifChangeType::Add:
                checkAdd(record.dn, record.modifications);
                (void)ModificationRequest(record.modifications, options);
                break;
            case LdifChangeType::Modify:
                refuseNul(record.dn, "DN");
                (void)ModificationRequest(record.modifications, options);
                break;
            case LdifChangeType::ModifyDn:
                checkRename(record.dn, record.newRdn, record.newSuperior);
                break;
            case LdifChangeType::Delete:
                refuseNul(record.dn, "DN");
                break;
        }
    });
}

// Sends the record's request through the client and waits for its answer.
void send(Client& client, const LdifRecord& record) {
    switch (record.changeType) {
        case LdifChangeType::Add:
            client.Add(record.dn, record.modifications);
            return;
        case LdifChangeType::Modify:
            client.Modify(record.dn, record.modifications);
            return;
        case LdifChangeType::Delete:
            client.Delete(record.dn);
            return;
        case LdifChangeType::ModifyDn:
            client.Rename(record.dn, record.newRdn, record.newSuperior, record.deleteOldRdn);
            return;
    }
}

// A change that failed before it was sent because the connection could not be made (again): libldap's codes
// of a lost connection, without the uncertainty a sent change has.
bool notSent(const LdapNetworkLibraryException& e) {
    return !e.get_OutcomeUnknown() && outcomeUnknown(e.get_ResultCode().value_or(e.get_ErrorCode()));
}

void describe(BatchResult& result, BatchOutcome outcome, std::int32_t code, std::string message) {
    result.outcome = outcome;
    result.resultCode = code;
    result.message = std::move(message);
}

}  // namespace

std::size_t ApplyLdif(Client& client, std::istream& in) {
    LdifReader reader(in);
    std::size_t applied = 0;
    for (const LdifRecord& record : reader) {
        try {
            namingRefusals(record, [&] { send(client, record); });
        } catch (const LdapNetworkLibraryException& e) {
            rethrowNaming(e, record);
        }
        ++applied;
    }
    return applied;
}

std::vector<LdifApplyResult> ApplyLdif(Client& client, std::istream& in, const LdifApplyOptions& options) {
    // The client's encoding, as the client encodes the requests; after Dispose this throws before anything is
    // read.
    Options encoding;
    encoding.SetEncoding(client.get_Encoding());
    std::vector<LdifRecord> records;
    {
        LdifReader reader(in);
        while (std::optional<LdifRecord> record = reader.Next()) {
            check(*record, encoding);
            records.push_back(std::move(*record));
        }
    }

    std::vector<LdifApplyResult> results(records.size());
    std::optional<std::pair<std::int32_t, std::string>> stoppedBy;  // the code and text of what ended the run
    for (std::size_t i = 0; i < records.size(); ++i) {
        LdifRecord& record = records[i];
        LdifApplyResult& report = results[i];
        report.line = record.line;
        report.changeType = record.changeType;
        if (stoppedBy) {
            describe(report.result, BatchOutcome::NotSent, stoppedBy->first, stoppedBy->second);
        } else {
            try {
                send(client, record);
                describe(report.result, BatchOutcome::Succeeded, 0, "Success");
            } catch (const LdapNetworkLibraryException& e) {
                const std::int32_t code = e.get_ResultCode().value_or(e.get_ErrorCode());
                if (notSent(e)) {
                    // The connection went and could not be made again: nothing of this record was sent. Before
                    // the first request that is the caller's to hear.
                    if (i == 0) throw;
                    describe(report.result, BatchOutcome::NotSent, code, resultText(e));
                    stoppedBy.emplace(code, resultText(e));
                } else if (e.get_OutcomeUnknown()) {
                    describe(report.result, BatchOutcome::Unknown, code, resultText(e));
                    report.result.details.outcomeUnknown = true;
                    stoppedBy.emplace(code, resultText(e));
                } else {
                    describe(report.result, BatchOutcome::Refused, code, resultText(e));
                    report.result.details = detailsOf(e);
                    if (!options.continueOnError) stoppedBy.emplace(code, resultText(e));
                }
            }
        }
        // Each record is let go once reported.
        report.dn = std::move(record.dn);
        record = LdifRecord{};
    }
    return results;
}

}  // namespace Varnel::Ldap
