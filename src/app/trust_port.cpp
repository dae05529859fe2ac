/*
 * Lists live mesh peers, giving an empty list while no mesh is set or it is not running, and
 * derives the advertised address from the current bind_ip.
 */
#include "app/trust_port.hpp"

namespace vg {

std::vector<std::string> NodeTrustPort::activeMeshPeers() {
    std::vector<std::string> out;
    if (p_.mesh == nullptr || !p_.mesh->running()) return out;
    for (const auto& [peer, lastSeen] : p_.mesh->peerStats()) out.push_back(peer);
    return out;
}

std::string NodeTrustPort::advertisedAddr() { return p_.kernel.advertiseAddr(p_.config.get()->bind_ip); }

}  // namespace vg
