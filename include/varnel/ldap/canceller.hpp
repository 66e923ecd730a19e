// Stopping a stream's search or a batch's run from another thread.
#pragma once

#include <memory>

#include <varnel/ldap/export.hpp>

namespace Varnel::Ldap {

class CancelTarget;

/// Cancels what an entry stream or a batch has in flight from another thread, with the cancel operation (RFC
/// 3909): the server stops the requests it is still working on, and nothing more is sent. A stream's range
/// ends after the entries already received, with EntryStream::get_IsCanceled true; a batch's requests that
/// were cancelled are Refused with code 118 (canceled), those not yet sent NotSent with that code, and those the
/// server had finished keep their outcome. A copyable handle (EntryStream::GetCanceller, Batch::GetCanceller).
///
///     auto stream = client.SearchStream(base, filter);
///     std::jthread watchdog([canceller = stream.GetCanceller()](std::stop_token stop) {
///         if (!waitFor(stop, 5s)) canceller.Cancel();  // taking too long: stop it
///     });
///     for (const auto& entry : stream) ...
///
/// @par Lifetime
/// Independent of its stream or batch: once their work has ended (or they are gone), Cancel does nothing.
/// @par Threads
/// Cancel may be called from any thread, at any time, while the stream or batch runs on its own thread.
class VARNEL_LDAP_EXPORT Canceller {
public:
    /// Asks the server to cancel what runs, if something runs and no cancel was asked for since it began; true
    /// when it was asked. Never throws.
    bool Cancel() const noexcept;  // NOLINT(modernize-use-nodiscard): usually fired and forgotten

private:
    friend class EntryStream;
    friend class Batch;
    explicit Canceller(std::shared_ptr<CancelTarget> target) noexcept : m_target(std::move(target)) {}
    std::shared_ptr<CancelTarget> m_target;
};

}  // namespace Varnel::Ldap
