/*
 * Keeps one Node per accepted connection id, beside an index from overlay address to id. A node
 * moves from Role::None to Operator or Customer when it logs in. The access-code book links each
 * customer to the operator connection whose code it used. Resolve and OpenTarget let an operator
 * find and reach only those customers. Every call takes the same mutex, and Detach undoes what the
 * joins set up.
 */
#include "node_registry.h"

namespace Tqmr {
namespace QX {
namespace Broker {

CNodeRegistry::CNodeRegistry(Clock::duration codeTtl) : m_codeTtl(codeTtl) {}

void CNodeRegistry::Attach(std::uint64_t id, std::weak_ptr<CBrokerConnection> conn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // operator[] creates the entry with Role::None; attaching an id that is already present only
    // replaces its connection pointer.
    m_nodes[id].conn = std::move(conn);
}

void CNodeRegistry::Detach(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_nodes.find(id);
    if (it == m_nodes.end()) return;
    const Node& node = it->second;
    if (node.address) {
        m_byAddress.erase(node.address);
        m_addresses.Release(node.address);
    }
    // An operator's codes are dropped by its issuer id. A customer's code is dropped by the name
    // stored at join, which is the code itself.
    if (node.role == Role::Operator) m_codes.DropIssuer(id);
    if (node.role == Role::Customer) m_codes.Drop(node.name);
    m_nodes.erase(it);
}

std::vector<std::shared_ptr<CBrokerConnection>> CNodeRegistry::Connections() const {
    std::vector<std::shared_ptr<CBrokerConnection>> out;
    std::lock_guard<std::mutex> lock(m_mutex);
    out.reserve(m_nodes.size());
    for (const auto& entry : m_nodes)
        if (auto conn = entry.second.conn.lock()) out.push_back(std::move(conn));
    return out;
}

std::uint32_t CNodeRegistry::JoinOperator(std::uint64_t id, const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_nodes.find(id);
    // Only a node still in Role::None may join, so a second login on the same connection gets 0.
    if (it == m_nodes.end() || it->second.role != Role::None) return 0;
    const std::uint32_t address = m_addresses.Acquire();
    // The pool yields 0 when no address is free.
    if (!address) return 0;
    it->second.role = Role::Operator;
    it->second.address = address;
    it->second.name = name;
    m_byAddress[address] = id;
    return address;
}

std::uint32_t CNodeRegistry::JoinCustomer(std::uint64_t id, const std::string& code,
                                          Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_nodes.find(id);
    if (it == m_nodes.end() || it->second.role != Role::None) return 0;
    // The address is taken before the code is consumed, so a full pool fails without using up the
    // code.
    const std::uint32_t address = m_addresses.Acquire();
    if (!address) return 0;
    // Consume yields the issuing operator's connection id, or 0 when the code cannot be used; in
    // that case the address goes back to the pool.
    const std::uint64_t issuer = m_codes.Consume(code, id, now);
    if (!issuer) {
        m_addresses.Release(address);
        return 0;
    }
    it->second.role = Role::Customer;
    it->second.address = address;
    // The code is kept as the name so that Detach can drop it from the book.
    it->second.name = code;
    it->second.issuer = issuer;
    m_byAddress[address] = id;
    return address;
}

CNodeRegistry::CodeStatus CNodeRegistry::IssueCode(std::uint64_t id, Clock::time_point now,
                                                   std::string& code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_nodes.find(id);
    if (it == m_nodes.end() || it->second.role != Role::Operator) return CodeStatus::NotOperator;
    switch (m_codes.Issue(id, now, m_codeTtl, code)) {
        case CAccessCodeBook::IssueResult::Issued:
            return CodeStatus::Issued;
        case CAccessCodeBook::IssueResult::Limit:
            return CodeStatus::Limit;
        // A failed random draw leaves the switch and is reported as Failure.
        case CAccessCodeBook::IssueResult::RandomFailure:
            break;
    }
    return CodeStatus::Failure;
}

std::chrono::seconds CNodeRegistry::CodeTtl() const {
    // Takes no lock, because m_codeTtl is const.
    return std::chrono::duration_cast<std::chrono::seconds>(m_codeTtl);
}

std::uint32_t CNodeRegistry::Resolve(std::uint64_t id, const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto self = m_nodes.find(id);
    if (self == m_nodes.end() || self->second.role != Role::Operator) return 0;
    // CustomerOf is asked with the caller's own id, so a code issued by another operator gives 0,
    // just as an unknown code does.
    const std::uint64_t customer = m_codes.CustomerOf(name, id);
    if (!customer) return 0;
    const auto it = m_nodes.find(customer);
    // A customer id that has no node any more also yields 0.
    return it == m_nodes.end() ? 0 : it->second.address;
}

std::shared_ptr<CBrokerConnection> CNodeRegistry::OpenTarget(std::uint64_t opener,
                                                             std::uint32_t dstAddress) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto self = m_nodes.find(opener);
    if (self == m_nodes.end() || self->second.role != Role::Operator) return nullptr;
    const auto byAddress = m_byAddress.find(dstAddress);
    if (byAddress == m_byAddress.end()) return nullptr;
    const auto target = m_nodes.find(byAddress->second);
    // The target must be a customer that joined with one of the opener's own codes; any other
    // address gives null.
    if (target == m_nodes.end() || target->second.role != Role::Customer ||
        target->second.issuer != opener)
        return nullptr;
    // Can still be null when the connection has ended but has not yet been detached.
    return target->second.conn.lock();
}

}  // namespace Broker
}  // namespace QX
}  // namespace Tqmr
