#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "access_code_book.h"
#include "address_pool.h"

namespace Tqmr {
namespace QX {
namespace Broker {

class CBrokerConnection;

/// Who is connected and logged in: overlay addresses, names, access codes and who may see or
/// reach whom.
///
/// Threads: every member may be called from any thread. One mutex guards all bookkeeping and is
/// held only for short table work; nothing here does I/O or calls into a connection.
class CNodeRegistry final {
public:
    using Clock = std::chrono::steady_clock;

    explicit CNodeRegistry(Clock::duration codeTtl);
    CNodeRegistry(const CNodeRegistry&) = delete;
    CNodeRegistry& operator=(const CNodeRegistry&) = delete;

    /// A connection was accepted (not yet logged in).
    void Attach(std::uint64_t id, std::weak_ptr<CBrokerConnection> conn);
    /// The connection ended: its address goes back to the pool, the codes it issued die (nobody
    /// could reach their customers any more), and a customer's code dies with it.
    void Detach(std::uint64_t id);
    std::vector<std::shared_ptr<CBrokerConnection>> Connections() const;

    /// Logs an operator in; its overlay address, or 0 when the pool is exhausted.
    std::uint32_t JoinOperator(std::uint64_t id, const std::string& name);
    /// Logs a customer in with code; its overlay address, or 0 when the code is unknown, expired
    /// or used (or the pool is exhausted, which also leaves the code unused).
    std::uint32_t JoinCustomer(std::uint64_t id, const std::string& code, Clock::time_point now);

    enum class CodeStatus { Issued, NotOperator, Limit, Failure };
    CodeStatus IssueCode(std::uint64_t id, Clock::time_point now, std::string& code);
    std::chrono::seconds CodeTtl() const;

    /// The address of the connected customer that used the code `name` issued by `id`; 0 for
    /// anything else, without telling whether such a node exists.
    std::uint32_t Resolve(std::uint64_t id, const std::string& name) const;
    /// The node at dstAddress when `opener` may open a stream to it (an operator to the customer
    /// of one of its codes); null otherwise.
    std::shared_ptr<CBrokerConnection> OpenTarget(std::uint64_t opener,
                                                  std::uint32_t dstAddress) const;

private:
    enum class Role { None, Operator, Customer };
    struct Node {
        std::weak_ptr<CBrokerConnection> conn;
        Role role = Role::None;
        std::uint32_t address = 0;
        std::string name;
        std::uint64_t issuer = 0;  // customers: the operator connection whose code they used
    };

    const Clock::duration m_codeTtl;
    // guards m_nodes, m_byAddress, m_codes and m_addresses
    mutable std::mutex m_mutex;
    std::unordered_map<std::uint64_t, Node> m_nodes;
    std::unordered_map<std::uint32_t, std::uint64_t> m_byAddress;
    CAccessCodeBook m_codes;
    CAddressPool m_addresses;
};

}  // namespace Broker
}  // namespace QX
}  // namespace Tqmr
