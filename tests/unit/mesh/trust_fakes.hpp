// A node behind the trust and federation ports that records what it was asked to do.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mesh/federation_policy.hpp"
#include "mesh/trust.hpp"

namespace vgtest {

// Thread-safe: the trust store may call it from several reporting threads.
struct FakeTrustNode : vg::TrustNodePort {
    std::mutex mu;
    std::set<std::string> protectedAddrs;
    std::map<std::string, vg::BanTime> remoteBans;
    std::map<std::string, std::set<std::string>> remoteSources;
    std::map<std::string, vg::BanTime> bans;
    std::map<std::string, vg::BanMeta> meta;
    std::map<std::string, std::chrono::seconds> ja4s, ja3s;
    std::vector<std::string> kernel;
    struct Allow {
        std::string ip, reason;
        std::chrono::seconds ttl;
    };
    std::vector<Allow> allows;
    std::vector<std::string> active;
    int broadcasts = 0;
    int saves = 0;
    std::string advertised;

    bool isProtectedAddress(const std::string& ip) override {
        std::lock_guard lk(mu);
        return protectedAddrs.count(ip) > 0;
    }
    void setRemoteBan(const std::string& ip, vg::BanTime e, const std::set<std::string>& s) override {
        std::lock_guard lk(mu);
        remoteBans[ip] = e;
        if (!s.empty()) remoteSources[ip] = s;
    }
    void setBanExpiry(const std::string& ip, vg::BanTime e) override {
        std::lock_guard lk(mu);
        bans[ip] = e;
    }
    void setBanMeta(const std::string& ip, const vg::BanMeta& m) override {
        std::lock_guard lk(mu);
        meta[ip] = m;
    }
    void addJA4Blacklist(const std::string& v, std::chrono::seconds ttl) override {
        std::lock_guard lk(mu);
        ja4s[v] = ttl;
    }
    void addJA3Blacklist(const std::string& v, std::chrono::seconds ttl) override {
        std::lock_guard lk(mu);
        ja3s[v] = ttl;
    }
    void banIP(const std::string& ip) override {
        std::lock_guard lk(mu);
        kernel.push_back(ip);
    }
    void broadcastBans() override {
        std::lock_guard lk(mu);
        ++broadcasts;
    }
    void allowIP(const std::string& ip, const std::string& r, std::chrono::seconds ttl) override {
        std::lock_guard lk(mu);
        allows.push_back({ip, r, ttl});
    }
    std::vector<std::string> activeMeshPeers() override {
        std::lock_guard lk(mu);
        return active;
    }
    bool saveConfig() override {
        std::lock_guard lk(mu);
        ++saves;
        return saveWorks;
    }
    bool saveWorks = true;
    std::string advertisedAddr() override {
        std::lock_guard lk(mu);
        return advertised;
    }
};

struct FakeFederationNode : vg::FederationNodePort {
    bool running = true;
    bool exchange = false;
    std::vector<std::string> connects;
    int peerClears = 0, remoteClears = 0, banBroadcasts = 0, peerBroadcasts = 0, saves = 0;

    bool meshServerRunning() override { return running; }
    void connectToPeer(const std::string& p) override { connects.push_back(p); }
    void clearPeerState() override { ++peerClears; }
    void clearRemoteBans() override { ++remoteClears; }
    void broadcastBans() override { ++banBroadcasts; }
    void broadcastPeers() override { ++peerBroadcasts; }
    bool exchangeConfigured() override { return exchange; }
    bool saveConfig() override {
        ++saves;
        return true;
    }
};

}  // namespace vgtest
