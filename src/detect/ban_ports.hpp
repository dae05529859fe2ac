// What the ban engine calls outside itself. The kernel maps and the database are reached
// through the two small interfaces below (app/node.cpp adapts the real loader and database; tests
// use fakes). Upward calls to the consoles, the mesh and the exchange go through BanHooks,
// filled once by app/node.cpp; an empty hook does nothing.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "detect/ban_types.hpp"
#include "util/error.hpp"

namespace vg {

// The kernel filter as the ban engine sees it: the two ban maps (IPv4 and IPv6) and the host's
// own addresses.
class KernelBanMaps {
public:
    virtual ~KernelBanMaps() = default;
    // Writes the address into its map. An error (map full, write refused) is returned, not
    // logged: the engine reports it, rate-limited. A text that is no address does nothing.
    virtual Status banIP(const std::string& address) = 0;
    virtual void unbanIP(const std::string& address) = 0;
    // Entries each ban map holds (the IPv4 and the IPv6 map are the same size).
    virtual size_t banMapCapacity() const = 0;
    // The host's own interface addresses (may list the interfaces: never call under a lock).
    virtual std::vector<std::string> localIfaceIPs() const = 0;
};

// Stores and deletes ban rows. The engine calls these under banMutex so that the rows follow
// the table's order: an implementation must not wait for the database (queue the write and
// apply the queue in call order on a thread of its own). Failures are logged by the
// implementation.
class BanStore {
public:
    virtual ~BanStore() = default;
    virtual void persistBan(const std::string& address, BanTime expiry) = 0;
    virtual void removeBan(const std::string& address) = 0;
};

// The facts of a local ban offered to the trusted mesh (the fields of a ban signal that the
// ban engine knows; identity, event ID, time and signature are added by the mesh side).
struct BanSignalFacts {
    std::string ip;
    std::string reason;
    std::string ja4;
    std::string ja3;
    std::string target_ip;
    std::string target;
    std::string service;
    std::string category;
    std::string interface;
    std::string event_type;  // "MESH_INTEL"
    std::string payload;     // the reason, sanitised, at most 200 bytes
};

// The facts of a local ban offered to the threat exchange.
struct ExchangeBanFacts {
    std::string ip;
    std::string target_ip;
    std::string target;
    std::string service;
    std::chrono::seconds duration{0};
    std::string category;
    std::string reason;
    BanMeta meta;
};

// Sees each local ban once it is in the kernel map (metrics). Runs on the banning thread
// after the kernel write, so it never delays enforcement; must not block.
class BanObserver {
public:
    virtual ~BanObserver() = default;
    // toKernel: from the ban decision to the address being in the kernel ban map.
    virtual void banApplied(const std::string& category, std::chrono::nanoseconds toKernel) = 0;
};

struct BanHooks {
    // Sends the current ban list to every live console. Called synchronously.
    std::function<void()> broadcastBans;
    // Prepares (identity, event ID, time, classification, signature) and, on success,
    // broadcasts the signal to the peers on a task of its own; must not wait for the peers.
    // An error (e.g. "sharing disabled") stops the ban from leaving the node. When the mesh
    // server does not run it returns success without doing anything.
    // Left empty, the engine fails with "sharing disabled" when trusted_mesh_network_enabled
    // is off and otherwise shares nothing.
    std::function<Status(const BanSignalFacts&)> shareBanWithMesh;
    // Publishes the ban to the exchange on a task of its own (it checks whether the client
    // is enabled and push_local_bans is on); must not wait for the exchange.
    std::function<void(const ExchangeBanFacts&)> publishCorvaneBan;
    // A ban on this address (key form) is in force. Called synchronously after the kernel
    // and the database have it; must not block (the traps close connections on their own
    // threads).
    std::function<void(const std::string& address)> banApplied;
};

}  // namespace vg
