// What one modify request of several changes leaves of an entry's attributes in memory (Entry::Modify).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <varnel/ldap/types.hpp>

#include "connection/modification_request.hpp"

namespace Varnel::Ldap {

class AttributeCollectionImpl;
class AttributeImpl;
class ValueImpl;

/// Made before the request is sent, from the attributes as the model holds them; changes nothing until
/// apply (the server accepted) or markUncertain (its outcome is unknown).
///
/// The changes are worked through in order, each attribute's values as the server would hold them after each
/// step, with the values matched as the model matches them: by their bytes, and for a deletion whose bytes
/// match no value held, ignoring letter case (the server found the value by the attribute's equality rule and
/// accepted, so it removed the one held under another letter case). Where the model cannot know what the
/// server now holds, the attribute is read back from the server instead of guessed:
/// - a deletion of a value that matches no value held, in an attribute the model holds or knows to be empty;
/// - an increment of an attribute whose values are not all known, or not all integers.
/// An attribute the search did not ask for and the model does not hold stays absent after a deletion or an
/// increment: the model never saw its values and makes none up. An addition creates it, as
/// AttributeCollection::Add does; a replacement creates it with exactly its values.
class ModifyPlan {
public:
    ModifyPlan(AttributeCollectionImpl& attributes, const ModificationRequest& request);
    ModifyPlan(const ModifyPlan&) = delete;
    ModifyPlan& operator=(const ModifyPlan&) = delete;

    /// The server accepted: brings every attribute the request named in step, reading back those the model
    /// cannot work out (one base search of `dn` for all of them). A read-back that fails leaves their values
    /// as they were, marked uncertain. Objects the caller disposed take no news. Never throws.
    void apply(const std::string& dn) noexcept;
    /// The request's outcome is unknown: every value it would have removed or changed is marked uncertain,
    /// so that its next change is sent whatever its bytes. Never throws.
    void markUncertain() noexcept;

private:
    struct Item {
        ValueImpl* held = nullptr;            // a value the model holds, or null for a new one
        std::span<const std::uint8_t> bytes;  // the value's bytes: in the request, or the held value's
        std::optional<ByteArray> computed;    // the new bytes of an incremented value
        [[nodiscard]] std::span<const std::uint8_t> current() const noexcept {
            return computed ? std::span<const std::uint8_t>(*computed) : bytes;
        }
    };
    struct Target {
        const std::string* key = nullptr;    // the name's key in the tree's name table
        std::string name;                    // as the first change named it: the name of an attribute created
        AttributeImpl* attribute = nullptr;  // the live attribute held, or null
        bool skip = false;                   // held, but retired by the caller: takes no news
        bool present = false;                // the attribute is in memory after the changes
        bool known = false;                  // `items` are all the values the server holds
        bool reread = false;                 // the model cannot work out what the server holds: read it back
        std::vector<Item> items;
    };

    Target& targetFor(const std::string& name);
    void step(Target& target, const Modification& change, std::span<const std::span<const std::uint8_t>> values,
              std::int64_t increment);
    /// Brings the attribute in step with `target.items`, keeping the value objects held that stay.
    void bringInStep(Target& target);
    /// Reads back the attributes to reread; false when the entry could not be found, LdapException when it
    /// could not be read.
    bool readBack(const std::string& dn);
    static void markValuesUncertain(Target& target) noexcept;

    AttributeCollectionImpl* m_attributes;
    std::vector<Target> m_targets;
    std::vector<ByteArray> m_readBack;  // bytes read back, referred to by the items until apply ends
};

}  // namespace Varnel::Ldap
