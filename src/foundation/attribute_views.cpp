/*
 * Walks a result lazily, once: begin takes the first value, and each step asks the Walk for the
 * next one into m_current until Next reports false or throws. m_keepAlive holds what the walk
 * reads. A moved-from object is left started and done with an empty current, so neither begin nor
 * step on it reaches a walk.
 */
#include <varnel/ldap/attribute_views.hpp>

#include <utility>

namespace Varnel::Ldap {

AttributeViews::AttributeViews(std::shared_ptr<void> keepAlive, std::unique_ptr<Walk> walk)
    : m_keepAlive(std::move(keepAlive)), m_walk(std::move(walk)) {}

AttributeViews::AttributeViews(AttributeViews&& other) noexcept
    : m_keepAlive(std::move(other.m_keepAlive)),
      m_walk(std::move(other.m_walk)),
      m_current(std::exchange(other.m_current, {})),
      m_started(std::exchange(other.m_started, true)),
      m_done(std::exchange(other.m_done, true)) {}

AttributeViews& AttributeViews::operator=(AttributeViews&& other) noexcept {
    if (this != &other) {
        m_walk = std::move(other.m_walk);  // the walk goes before the search it reads
        // The old keep-alive is released only after the old walk has been destroyed.
        m_keepAlive = std::move(other.m_keepAlive);
        m_current = std::exchange(other.m_current, {});
        m_started = std::exchange(other.m_started, true);
        m_done = std::exchange(other.m_done, true);
    }
    return *this;
}
AttributeViews::~AttributeViews() = default;

AttributeViews::iterator AttributeViews::begin() {
    // Only the first begin steps, so a second begin does not skip a value.
    if (!m_started) {
        m_started = true;
        step();
    }
    return iterator(this);
}

void AttributeViews::step() {
    // Once done, the walk is never called again.
    if (m_done) return;
    try {
        // A null walk counts as a walk with no values.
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
