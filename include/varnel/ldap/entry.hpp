// One directory entry returned by a search.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <varnel/ldap/attribute_collection.hpp>
#include <varnel/ldap/attribute_views.hpp>
#include <varnel/ldap/control.hpp>
#include <varnel/ldap/dn.hpp>
#include <varnel/ldap/export.hpp>
#include <varnel/ldap/modification.hpp>

namespace Varnel::Ldap {

/// An entry knows its DN, gives access to its attributes (read from the search result on first request) and
/// can be deleted, moved or renamed; each change is one request to the server, and the entry changes in
/// memory only when the server has accepted it. Attributes and values obtained before a Move or Rename
/// address the entry under its new DN afterwards.
///
/// After Delete every operation but Dispose throws LdapException with no message. Operations that reach the
/// server throw InvalidStateException after Client::Disconnect, and LdapNetworkLibraryException when the
/// server refuses (nothing changes in memory then).
///
/// @par Lifetime
/// A handle keeps the whole search alive. Dispose (its own or its collection's) disposes its attributes.
/// @par Threads
/// Not thread-safe: use it on the thread that uses its client.
class VARNEL_LDAP_EXPORT Entry {
public:
    virtual ~Entry() = default;

    /// Deletes the entry on the server and removes it from its collection.
    /// @throws LdapNetworkLibraryException when the server refuses (e.g. 66 for an entry with children).
    virtual void Delete() = 0;
    /// Moves the entry, keeping its RDN, under `newParentDN`. get_DN then spells the RDN and every RDN of the
    /// new parent as DistinguishedName::ToString does, joined by ", ", however `newParentDN` was written.
    virtual void Move(const std::string& newParentDN) = 0;
    /// Gives the entry the RDN `rdn` under the same parent (LDAPv3 connections only) and rewrites the
    /// cached naming value where it is held. get_DN then is `rdn` as given, then the parent's RDNs spelled as
    /// DistinguishedName::ToString does, joined by ", ".
    virtual void Rename(const std::string& rdn) = 0;
    /// The DN: the server's text for an entry found by a search; after a Move or Rename, the one they build.
    [[nodiscard]] virtual std::string get_DN() = 0;
    /// The attribute collection, the same object on every call. It is made on the first call, from the
    /// entry's message; an attribute the server sent in ranges is gathered whole then (see
    /// AttributeCollection).
    /// @throws LdapNetworkLibraryException when a further range of such an attribute cannot be read; a later
    ///     call tries again.
    [[nodiscard]] virtual std::shared_ptr<AttributeCollection> get_Attributes() = 0;
    /// Disposes the entry and its attributes. No server call; never throws.
    virtual void Dispose() = 0;
    // Operations added later go last: programs built against an earlier version of this header keep calling
    // the ones above.
    /// The DN as a value (see DistinguishedName): compared with == it is the same name in whatever spelling.
    /// @throws LdapException ("The object's distinguished name is invalid.") when get_DN's text cannot be read
    ///     as a DN in the LDAPv3 syntax.
    [[nodiscard]] virtual DistinguishedName get_DistinguishedName() = 0;

    /// Sends `changes` as one modify request, applied by the server all together or not at all. Nothing in
    /// memory changes unless the server accepted every change; then the attributes and values of this entry
    /// are as the same changes made one by one through the model would have left them: values added and
    /// removed, attributes created and deleted, the objects that went marked deleted, the objects that stay
    /// the same objects. Where the model cannot work out what the server now holds (the increment of a value
    /// it does not hold, a deletion matched by a rule other than bytes or letter case) it reads those
    /// attributes back with one base search; an attribute that the search did not ask for and the entry
    /// does not hold is never made up. A deleted value is found by its bytes, or else ignoring letter case.
    /// An empty list sends nothing.
    /// @throws ArgumentException before anything is sent, for a change without attribute name or with a NUL in
    ///     it, an Add without values, an Increment whose value is not one decimal integer.
    /// @throws IndexOutOfRangeException before anything is sent, for a value of no bytes.
    /// @throws LdapNetworkLibraryException for a refusal; nothing changes. After a timeout or a lost
    ///     connection (get_OutcomeUnknown) memory is unchanged, and the values the request would have removed
    ///     or changed send their next change whatever their bytes.
    /// @{
    virtual void Modify(std::span<const Modification> changes) = 0;
    void Modify(std::initializer_list<Modification> changes) { Modify(std::span(changes.begin(), changes.size())); }
    /// @}
    /// True when the entry holds `value` in `attribute` by the attribute's equality rule, as the server
    /// compares (one compare request; memory is not read). A text is encoded with the client's encoding.
    /// @throws LdapNetworkLibraryException when the server cannot compare: the entry has no such attribute
    ///     (16), an undefined attribute type (17), an attribute without equality rule (18), no such entry
    ///     (32), ...
    /// @throws IndexOutOfRangeException for a value of no bytes, before anything is sent.
    [[nodiscard]] virtual bool Compare(const std::string& attribute, const ModificationValue& value) = 0;

    /// The controls the server sent with this entry in the search's answer (read from the entry's message when
    /// asked for); empty when it sent none.
    /// @throws ObjectDisposedException after Dispose.
    [[nodiscard]] virtual std::vector<Control> get_ResponseControls() = 0;
    /// Every attribute with the bytes of its values, read in place: no Attribute or Value object is made and
    /// nothing is copied (see AttributeViews), so a program that only reads an entry pays little more than for
    /// the entry's message itself. Until the attribute collection is made (get_Attributes, or a change through
    /// the entry), the walk reads the entry's message: the attributes come in the order and under the names the
    /// server sent, and an attribute sent in ranges comes whole under its name without the range option, its
    /// further ranges fetched by each walk (get_Attributes fetches them once). Afterwards it walks the
    /// attribute collection, changes included.
    /// @code
    /// for (const AttributeView& attribute : entry->get_AttributeViews())
    ///     for (std::span<const std::uint8_t> bytes : attribute.values) use(attribute.name, bytes);
    /// @endcode
    /// @throws ObjectDisposedException after Dispose; LdapException (no message) after Delete; the walk's steps
    ///     throw as get_Attributes does.
    [[nodiscard]] virtual AttributeViews get_AttributeViews() = 0;

protected:
    Entry() = default;
};

}  // namespace Varnel::Ldap
