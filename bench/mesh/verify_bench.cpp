// Received-signal verification on one core: the node's checks (capability checks, public key
// decode, canonical form, Ed25519 verify) against a bare OpenSSL Ed25519 verify of the same
// canonical bytes with the same key and signature, rounds alternating between them; and the
// whole policy check a received signal takes (shape, signature, then the replay cache, the
// per-certificate and per-publisher limiters and the audit line), on distinct signals.
//
//   verify_bench [rounds, default 15] [verifications per round, default 3000]
#include <openssl/evp.h>
#include <sched.h>

#include <cstdlib>

#include "bench/mesh/mesh_rig.hpp"
#include "mesh/federation_policy.hpp"
#include "mesh/signals.hpp"
#include "unit/mesh/trust_fakes.hpp"
#include "util/crypto.hpp"

using namespace meshbench;
using Steady = std::chrono::steady_clock;

namespace {

// Every timed call adds its result here, and the reads and writes of a volatile stay in the loop,
// so no call can be dropped as unused; main checks the total after all rounds.
volatile int sink = 0;

// Bare reference: what any verifier must do with a key that arrives as 32 raw bytes.
bool bareVerify(const vg::Bytes& pub, const std::string& msg, const vg::Bytes& sig) {
    // Parses the 32 raw bytes into an EVP_PKEY on every call, so each timed verification also pays
    // for building the key; any OpenSSL step that fails yields false.
    EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, so the init passes none and the whole message goes to the
    // one-shot EVP_DigestVerify; only a return of 1 counts, and a failed init skips the verify.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pk) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                               msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pk);
    return ok;
}

// Second reference: the key object built once, outside the loop.
bool bareVerifyPrebuilt(EVP_PKEY* pk, const std::string& msg, const vg::Bytes& sig) {
    // Same work as bareVerify with the key object supplied, so the gap between the two rates is
    // the cost of turning raw bytes into a key.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pk) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                               msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

template <class F>
double perSecond(int n, F f) {
    auto t0 = Steady::now();
    for (int i = 0; i < n; ++i) sink = sink + (f() ? 1 : 0);
    return n / std::chrono::duration<double>(Steady::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    int per = argc > 2 ? std::atoi(argv[2]) : 3000;

    // Pins the process to the core it is on now, so every path is timed on that same core.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);

    vgtest::TempDir dir;
    vg::ManualClock clock;
    vg::ConfigStore config;
    config.update([](vg::Config& c) {
        c.trusted_mesh_network_enabled = true;
        c.security.mesh_data_classification = "L4";
    });
    vg::NodeIdentityStore identity(dir / "identity.key");
    vg::ClusterIdStore cluster(dir / "cluster.id");
    vg::FederationAudit audit;
    vg::FederationSignals signals(config, identity, cluster, audit, clock);
    // The identity key file and cluster id must exist before any signal can be prepared; if either
    // fails the bench exits with 1.
    if (!identity.loadOrCreate() || !cluster.SetClusterID("bench-cluster")) return 1;

    vg::BanSignal base;
    base.ip = "192.0.2.44";
    base.reason = "trap hit ssh:22 <probe> & scan";
    base.ja4 = "t13d1516h2_8daaf6152771_02713d6af862";
    base.ja3 = "769,47-53-5-10-49161-49162,0-10-11,23-24,0";
    base.target_ip = "198.51.100.2";
    base.target = "22";
    base.service = "ssh";
    base.category = "trap";
    base.event_type = "MESH_INTEL";
    base.interface = "veth0";
    base.payload = "SSH-2.0-libssh_0.9.6\r\n";
    // Yields a copy of base with capability and signature filled in, which every path below
    // checks.
    auto prepared = signals.prepareTrustedNetworkSignal(base);
    if (!prepared) {
        std::fprintf(stderr, "prepare: %s\n", prepared.message().c_str());
        return 1;
    }
    const vg::BanSignal sig = *prepared;
    // Canonical bytes, public key and raw signature are derived once here, so the bare paths time
    // only the OpenSSL work, while nodePath redoes the decode on each call.
    const std::string canonical = vg::canonicalBanSignal(sig);
    const vg::Bytes pub = *vg::decodeCapabilityPublicKey(sig.capability);
    const vg::Bytes rawSig = *vg::base64Decode(sig.signature);
    EVP_PKEY* prebuilt = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());

    // Repeats per call what the node does with a received signal: capability checks, a fresh key
    // decode, then the signature check.
    auto nodePath = [&] {
        if (!signals.validatePeerCapability(sig.capability)) return false;
        auto key = vg::decodeCapabilityPublicKey(sig.capability);
        return key && vg::verifyBanSignalSignature(*key, sig);
    };
    // Both paths must accept the signal before anything is timed, since a rate of failing checks
    // would not measure verification.
    if (!nodePath() || !bareVerify(pub, canonical, rawSig)) {
        std::fprintf(stderr, "the prepared signal does not verify\n");
        return 1;
    }

    // The full policy check needs a distinct event per call (a repeat is a replay): sign them
    // all before measuring. Limits raised so that none is refused; the audit lines go to
    // /dev/null as the node's would go to its log.
    vg::ConfigStore recvConfig;
    // One billion per minute and per burst keeps the limiters far above the 45000 calls of a
    // default run, so none is refused.
    recvConfig.update([](vg::Config& c) {
        c.security.mesh_event_rate_limit_per_min = 1'000'000'000;
        c.security.mesh_event_burst = 1'000'000'000;
        c.security.mesh_peer_rate_limit_per_min = 1'000'000'000;
        c.security.mesh_peer_burst = 1'000'000'000;
    });
    vg::ClusterIdStore recvCluster(dir / "recv.cluster");
    vg::FederationAudit recvAudit;
    vg::FederationSignals recvSignals(recvConfig, identity, recvCluster, recvAudit, clock);
    vg::EnforcementMode mode;
    vgtest::FakeTrustNode trustNode;
    vg::TrustStore trust(recvConfig, mode, nullptr, trustNode, clock);
    vgtest::FakeFederationNode fedNode;
    vg::FederationPolicy policy(recvConfig, recvSignals, recvCluster, trust, fedNode, clock);
    std::vector<vg::BanSignal> distinct;
    distinct.reserve(static_cast<size_t>(rounds) * per);
    // Exactly rounds times per signals are signed, one for each policyPath call the rounds make,
    // so next never runs past the end.
    for (int i = 0; i < rounds * per; ++i) distinct.push_back(*signals.prepareTrustedNetworkSignal(base));
    size_t next = 0;
    auto policyPath = [&] {
        return policy.validateTrustedNetworkSignal("198.51.100.2:9000", "bench-certificate", distinct[next++]).isOk();
    };
    // From here any failure is reported on stdout, since stderr now goes nowhere.
    if (!std::freopen("/dev/null", "w", stderr)) return 1;

    std::printf("signal verification on one core: %d rounds of %d, canonical form %zu bytes, load average %s\n", rounds,
                per, canonical.size(), loadAverage().c_str());
    std::vector<double> bare, prebuiltRate, node, full, ratio, ratioPrebuilt, ratioFull;
    // Each round times bare, node, prebuilt and full in that order, and ratios are taken within
    // the round, so a slow round moves both sides: 40000 node against 50000 bare gives 0.8.
    for (int r = 0; r < rounds; ++r) {
        double b = perSecond(per, [&] { return bareVerify(pub, canonical, rawSig); });
        double n = perSecond(per, nodePath);
        double p = perSecond(per, [&] { return bareVerifyPrebuilt(prebuilt, canonical, rawSig); });
        double f = perSecond(per, policyPath);
        bare.push_back(b);
        node.push_back(n);
        prebuiltRate.push_back(p);
        full.push_back(f);
        ratio.push_back(n / b);
        ratioPrebuilt.push_back(n / p);
        ratioFull.push_back(f / b);
    }
    // Each of the four paths adds one per passing call, so a fully passing default run sums to 4 ×
    // 15 × 3000 = 180000.
    if (sink != 4 * rounds * per) {
        std::printf("not every check passed (%d of %d)\n", static_cast<int>(sink), 4 * rounds * per);
        return 1;
    }
    EVP_PKEY_free(prebuilt);
    // Prints median, minimum and maximum of the per-round rates as one table row.
    auto row = [](const char* what, const std::vector<double>& v) {
        std::printf("| %s | %.0f | %.0f – %.0f |\n", what, percentile(v, 50), percentile(v, 0), percentile(v, 100));
    };
    std::printf("| | per second (median) | range over rounds |\n|---|---|---|\n");
    row("bare OpenSSL verify, key from 32 raw bytes (reference)", bare);
    row("bare OpenSSL verify, key object built once", prebuiltRate);
    row("node: capability checks + key decode + canonical form + verify", node);
    row("node: the whole policy check (verify, then replay cache, limiters, audit line)", full);
    std::printf("ratio node / bare (median of rounds): %.3f (range %.3f – %.3f); against the prebuilt key: %.3f\n",
                percentile(ratio, 50), percentile(ratio, 0), percentile(ratio, 100), percentile(ratioPrebuilt, 50));
    std::printf("ratio whole policy check / bare (median of rounds): %.3f (range %.3f – %.3f)\n", percentile(ratioFull, 50),
                percentile(ratioFull, 0), percentile(ratioFull, 100));
    // A second reading shows whether other load on the machine changed during the run.
    std::printf("load average after: %s\n", loadAverage().c_str());
    return 0;
}
