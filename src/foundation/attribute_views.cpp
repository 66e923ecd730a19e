#include <varnel/ldap/attribute_views.hpp>

#include <utility>

namespace Varnel::Ldap {

AttributeViews::AttributeViews(std::shared_ptr<void> keepAlive, std::unique_ptr<Walk> walk)
    : m_keepAlive(std::move(keepAlive)), m_walk(std::move(walk)) {}

AttributeViews::AttributeViews(AttributeViews&&) noexcept = default;
AttributeViews& AttributeViews::operator=(AttributeViews&&) noexcept = default;
AttributeViews::~AttributeViews() = default;

AttributeViews::iterator AttributeViews::begin() {
    if (!m_started) {
        m_started = true;
        step();
    }
    return iterator(this);
}

void AttributeViews::step() {
    if (m_done) return;
    try {
        if (m_walk == nullptr || !m_walk->Next(m_current)) {
            m_done = true;
            m_current = {};
        }
    } catch (...) {
        // A walk that failed cannot go on: the loop ends after the error.
        m_done = true;
        m_current = {};
        throw;
    }
}

}  // namespace Varnel::Ldap
