// The built node from the outside: command line, one-shot modes, refusal of unsafe state and
// a clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/netns.hpp"
#include "support/subprocess.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"

using namespace std::chrono_literals;
using vgtest::Process;
using vgtest::slurp;
using vgtest::spit;
using vgtest::TempDir;

namespace {

// Runs the node binary with the given arguments, passing cwd on to Process; the tests that need a
// network namespace build their Process from "ip netns exec" themselves instead.
Process node(std::vector<std::string> args, const std::string& cwd = "") {
    args.insert(args.begin(), VG_BINARY);
    return Process(std::move(args), cwd);
}

}  // namespace

TEST(Cli, HelpListsAllTenOptionsAndExitsZero) {
    // Both spellings must behave alike, so each one gets its own process and the same checks.
    for (const char* flag : {"-h", "-help"}) {
        Process p = node({flag});
        auto r = p.wait();
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        // Each option is looked for with two leading spaces, as the help text indents it; "-t "
        // keeps its trailing space because "  -t" alone would also match "  -token".
        for (const char* opt : {"-config", "-state-dir", "-token", "-join", "-t ", "-register-exchange",
                                "-enroll-token", "-migrate-state", "-repair", "-set-cluster-id"})
            EXPECT_NE(p.err().find(std::string("  ") + opt), std::string::npos) << opt << " in\n" << p.err();
    }
}

// Three kinds of bad input: an unknown flag, -config with no value after it, and a boolean flag
// given "perhaps". Each must exit with status 2 and print the usage text to stderr.
TEST(Cli, BadCommandLinesExitTwoWithUsage) {
    for (std::vector<std::string> args : {std::vector<std::string>{"-bogus"}, {"-config"}, {"-token=perhaps"}}) {
        Process p = node(args);
        auto r = p.wait();
        ASSERT_TRUE(r.exited);
        // args[0] is printed so a failure shows which of the three cases broke.
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(p.err().find("Usage of"), std::string::npos);
        EXPECT_NE(p.err().find("Path to configuration file"), std::string::npos);
    }
}

// The configuration path does not exist, so this passes only if -set-cluster-id finishes before
// the configuration is read.
TEST(Cli, SetClusterIdNeedsNoConfiguration) {
    TempDir dir;
    Process p = node({"-state-dir", dir.path(), "-config", dir / "missing.json", "-set-cluster-id", " blue "});
    auto r = p.wait();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << p.err();
    EXPECT_EQ(p.out(), "Cluster ID updated. Restart required.\n");
    // The value is passed as " blue " and stored as "blue", so the spaces around it are trimmed
    // before writing.
    EXPECT_EQ(slurp(dir / "cluster.id"), "blue");
    EXPECT_EQ(vgtest::fileMode(dir / "cluster.id"), 0600u);
}

// The lack of a token must be caught before the configuration is loaded; the absence of any
// "[CONFIG]" line in stderr is what proves that order.
TEST(Cli, JoinWithoutTokenStopsBeforeReadingTheConfiguration) {
    TempDir dir;
    Process p = node({"-state-dir", dir.path(), "-config", dir / "missing.json", "-join", "https://10.0.0.1:9000"});
    auto r = p.wait();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(p.err().find("[Vellgrid] Join requires -t <token>"), std::string::npos) << p.err();
    // The state directory holds no cluster.id here, so the cluster is reported as unbound.
    EXPECT_NE(p.err().find("[Vellgrid] Active Cluster ID: (unbound)"), std::string::npos);
    EXPECT_EQ(p.err().find("[CONFIG]"), std::string::npos) << p.err();
}

TEST(Cli, MissingStateDirectoryIsFatal) {
    TempDir dir;
    // The state directory is a path that was never created, and the node must stop with status 1
    // and name that path in quotes.
    Process p = node({"-state-dir", dir / "nope", "-migrate-state"});
    auto r = p.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(p.err().find("[BOOT] Cannot enter state directory \"" + (dir / "nope") + "\": "), std::string::npos)
        << p.err();
}

TEST(Cli, MigrateStateWritesThePrivateStateFile) {
    TempDir dir;
    const std::string operatorFile = R"({"node_name":"edge-1","traps":{"22":{"enabled":true}},"web_port":"8443"})";
    spit(dir / "vellgrid.json", operatorFile);
    // A relative -config is taken against the launch directory, not the state directory.
    std::filesystem::create_directory(dir / "state");
    // Both paths are relative and the process starts in dir, so vellgrid.json is found there while
    // the state goes to dir/state.
    Process p = node({"-config", "vellgrid.json", "-state-dir", "state", "-migrate-state"}, dir.path());
    auto r = p.wait();
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.status, 0) << p.err();
    EXPECT_NE(p.err().find("[STATE] Runtime state ready"), std::string::npos);
    const std::string path = dir / "state/runtime-state.json";
    EXPECT_EQ(vgtest::fileMode(path), 0600u);
    std::string text = slurp(path);
    // rfind(prefix, 0) == 0 checks that the text starts with the prefix. Version 1 must come
    // first, then the SHA-256 hex of the operator file's exact bytes as written by spit.
    EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"config_fingerprint\": \"" + vg::sha256Hex(operatorFile) + "\",\n", 0),
              0u)
        << text;
    auto j = vg::parseJson(text);
    ASSERT_TRUE(j.isOk());
    size_t pos = 0;  // the parsed object does not keep order: check it in the text
    for (const char* k : {"\"version\"", "\"config_fingerprint\"", "\"admin_token\"", "\"trusted_network_sharing_enabled\"",
                          "\"trusted_mesh_network_enabled\"", "\"interfaces\"", "\"traps\"", "\"mesh_peers\"",
                          "\"mesh_authoritative_peers\"", "\"mesh_trusted_networks\"", "\"exchange\"", "\"security\""}) {
        // Each search starts where the previous key was found, so the keys must appear in this
        // order. The "\n  " prefix matches only keys at the object's top indentation.
        size_t at = text.find(std::string("\n  ") + k, pos);
        ASSERT_NE(at, std::string::npos) << k;
        pos = at;
    }
    // The trap switched on in the operator file must be carried into the runtime state.
    EXPECT_TRUE((*j)["traps"]["22"]["enabled"].get<bool>());
}

TEST(Cli, UnsafeStateFileStopsTheStart) {
    // Two unsafe shapes: a regular state file readable by others (mode 0644), and a symlink whose
    // target is private (0600). Both must be refused with the same line.
    for (bool symlink : {false, true}) {
        TempDir dir;
        spit(dir / "vellgrid.json", "{}");
        if (symlink) {
            spit(dir / "elsewhere.json", R"({"version":1})");
            ::chmod((dir / "elsewhere.json").c_str(), 0600);
            ::symlink((dir / "elsewhere.json").c_str(), (dir / "runtime-state.json").c_str());
        } else {
            spit(dir / "runtime-state.json", R"({"version":1})");
            ::chmod((dir / "runtime-state.json").c_str(), 0644);
        }
        // -migrate-state is used because it reads the runtime state and then exits without
        // starting the node.
        Process p = node({"-config", dir / "vellgrid.json", "-state-dir", dir.path(), "-migrate-state"});
        auto r = p.wait();
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(p.err().find("[STATE] runtime state must be a private regular file: " + (dir / "runtime-state.json")),
                  std::string::npos)
            << p.err();
    }
}

// Refusals that end the start: their line, status 1, and nothing started after them.
TEST(Cli, FatalStartRefusalsLogTheirLineAndExitOne) {
    if (!vgtest::isRoot()) GTEST_SKIP() << "both refusals come after the start-up steps that need root";
    struct Case {
        const char* config;
        std::vector<std::string> lines;  // "<dir>" stands for the state directory
        const char* state = nullptr;     // runtime-state.json, when the case needs one
    } cases[] = {
        {R"({"drop_privileges":true})",
         {"[SEC] drop_privileges is obsolete; start the vellgrid system service as its dedicated user"}},
        {R"({"interfaces":["vgnope0"]})",
         {"[XDP] Interface not found: vgnope0", "[BOOT] Interface attach failed: interface vgnope0: no such network interface"}},
        // A node that asks for a mesh must get one or stop.
        {R"({"mesh":{"tls":{"cert_file":"mesh.pem","key_file":"mesh.key","peer_ca_file":"ca.pem"}}})",
         {"[Mesh] TLS setup failed: mesh TLS requires cert_file, key_file, peer_ca_file and client_ca_file together"}},
        // An interface from the runtime state, not the operator file: the line says where it came from.
        {R"({"interfaces":[]})",
         {"[BOOT] Interface attach failed: interface vgnope1: no such network interface; it comes from the runtime "
          "state <dir>/runtime-state.json (switched on in a console), not from <dir>/vellgrid.json: remove it from "
          "\"interfaces\" there while the node is stopped, or edit <dir>/vellgrid.json (its interfaces, traps and "
          "security settings then apply again); -check-config lists such interfaces"},
         R"({"version":1,"config_fingerprint":"","interfaces":["vgnope1"]})"},
        {R"({"trusted_mesh_network_enabled":true})",
         {"[Mesh] TLS setup failed: trusted mesh requires explicit mesh TLS certificate and CA trust; configure "
          "mesh.tls before enabling participation"}},
    };
    // Each case gets a fresh namespace and directory, so no interface, port or state file carries
    // over from the case before.
    for (const auto& c : cases) {
        vgtest::NetNs ns;
        ASSERT_TRUE(ns.ok());
        TempDir dir;
        spit(dir / "vellgrid.json", c.config);
        // The state file is made mode 0600 so it passes the private-file check, letting the case
        // reach the interface attach step that reads "vgnope1" from it.
        if (c.state) {
            spit(dir / "runtime-state.json", c.state);
            ::chmod((dir / "runtime-state.json").c_str(), 0600);
        }
        Process p({"/usr/bin/ip", "netns", "exec", ns.name(), VG_BINARY, "-config", dir / "vellgrid.json", "-state-dir",
                   dir.path()});
        auto r = p.wait(30s);
        ASSERT_TRUE(r.exited) << c.config << "\n" << p.err();
        EXPECT_EQ(r.status, 1) << c.config << "\n" << p.err();
        // line is a copy, so the "<dir>" replacement does not change the table.
        for (std::string line : c.lines) {  // whole lines, after the time prefix
            // Replaces every "<dir>" (five characters) with the state directory path, because the
            // interface message names it three times.
            for (size_t at; (at = line.find("<dir>")) != std::string::npos;) line.replace(at, 5, dir.path());
            // The leading space and trailing newline require a whole logged line after the time
            // prefix, not a fragment of a longer one.
            EXPECT_NE(p.err().find(" " + line + "\n"), std::string::npos) << line << "\n" << p.err();
        }
        // The console's startup line must never appear, which shows each refusal stopped the start
        // before the console came up.
        EXPECT_EQ(p.err().find("[DASHBOARD] SOC Console running"), std::string::npos) << p.err();
    }
}

TEST(Cli, RunningNodeStopsCleanlyOnSigterm) {
    if (!vgtest::isRoot()) GTEST_SKIP() << "the running node needs root (eBPF, memlock)";
    vgtest::NetNs ns;
    ASSERT_TRUE(ns.ok());
    TempDir dir;
    ASSERT_TRUE(vgtest::makeTestCertificate(dir.path()));
    // The certificate paths are relative and resolve to the files written by makeTestCertificate
    // in dir.
    spit(dir / "vellgrid.json",
         R"({"bind_ip":"127.0.0.1","security":{"cert_file":"console.crt","key_file":"console.key"}})");
    Process p({"/usr/bin/ip", "netns", "exec", ns.name(), VG_BINARY, "-config", dir / "vellgrid.json", "-state-dir",
               dir.path()});
    // This line shows up once the start is far enough along; SIGTERM is sent only after it
    // appears.
    ASSERT_TRUE(p.waitForErr("Admin token available in the private configuration", 30s)) << p.err();
    p.signal(SIGTERM);
    auto r = p.wait(15s);
    ASSERT_TRUE(r.exited) << p.err();
    EXPECT_EQ(r.status, 0) << p.err();
    EXPECT_NE(p.err().find("[Vellgrid] Shutdown signal received..."), std::string::npos);
    EXPECT_NE(p.out().find("Vellgrid v2.3.6-rc2-Vozaro-Vevi Active"), std::string::npos);
    // Trusted mesh off, no mesh.tls and no console CA: the node runs without a mesh server.
    EXPECT_NE(p.err().find("[MESH] Mesh server not started (trusted mesh off, no mesh TLS): no peer CA configured "
                           "(mesh.tls.peer_ca_file or security.ca_cert)\n"),
              std::string::npos)
        << p.err();
    // The generated token is saved privately and never logged.
    auto state = vg::parseJson(slurp(dir / "runtime-state.json"));
    ASSERT_TRUE(state.isOk());
    // The token is read from the saved state and must be 32 characters long.
    std::string token = (*state)["admin_token"].get<std::string>();
    EXPECT_EQ(token.size(), 32u);
    // The full token must not appear anywhere in stderr; only the line saying it was generated may
    // be logged.
    EXPECT_EQ(p.err().find(token), std::string::npos);
    EXPECT_NE(p.err().find("[BOOT]\u2b21 Generated and saved admin token"), std::string::npos);
}

// A running node owns its state directory: the one-shot modes that write what it holds in
// memory, and a second node, are refused before they write anything; -token, whose file the
// node reads at each join, still works beside it; the directory is free again however the node
// ended.
TEST(Cli, RunningNodeLocksItsStateDirectory) {
    if (!vgtest::isRoot()) GTEST_SKIP() << "the running node needs root (eBPF, memlock)";
    vgtest::NetNs ns, ns2;
    ASSERT_TRUE(ns.ok() && ns2.ok());
    TempDir dir;
    ASSERT_TRUE(vgtest::makeTestCertificate(dir.path()));
    spit(dir / "vellgrid.json",
         R"({"bind_ip":"127.0.0.1","security":{"cert_file":"console.crt","key_file":"console.key"}})");
    // Joins the shared -config and -state-dir arguments with the extra flags of each case.
    auto withCommon = [&](std::vector<std::string> extra) {
        std::vector<std::string> args{"-config", dir / "vellgrid.json", "-state-dir", dir.path()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // Starts a full node inside namespace n with the common arguments, each node getting its own
    // network stack.
    auto inNs = [&](const vgtest::NetNs& n) {
        std::vector<std::string> args{"/usr/bin/ip", "netns", "exec", n.name(), VG_BINARY};
        for (auto& a : withCommon({})) args.push_back(a);
        return Process(std::move(args));
    };
    // Every refused process must log this exact line, naming the directory and the lock file
    // inside it.
    const std::string refusal = " [BOOT] State directory \"" + dir.path() + "\" is in use by a running node (it holds " +
                                (dir / "vellgrid.lock") + "); stop the node first\n";
    // Returns 0 when stat fails; the ASSERT_NE below makes sure 0 cannot pass as a real inode.
    auto inode = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };

    Process running = inNs(ns);
    ASSERT_TRUE(running.waitForErr("Admin token available in the private configuration", 30s)) << running.err();
    // The state and identity are captured while the node runs, so any write by a refused mode
    // would show up as a difference below.
    const std::string state = slurp(dir / "runtime-state.json"), identity = slurp(dir / "identity.key");
    const auto stateInode = inode(dir / "runtime-state.json");
    ASSERT_NE(stateInode, 0u);
    ASSERT_FALSE(identity.empty());

    // Each of these modes writes state the running node keeps in memory. Each must exit 1 with the
    // lock refusal.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{"-migrate-state"},
                                                  {"-set-cluster-id", "blue"}, {"-repair"}}) {
        Process p = node(withCommon(extra));
        auto r = p.wait(30s);
        ASSERT_TRUE(r.exited) << extra[0];
        EXPECT_EQ(r.status, 1) << extra[0] << "\n" << p.err();
        EXPECT_NE(p.err().find(refusal), std::string::npos) << extra[0] << "\n" << p.err();
    }
    // The same inode shows the file was not replaced, for example by writing a new file and
    // renaming it over the old one; the comparison below checks the contents too.
    EXPECT_EQ(inode(dir / "runtime-state.json"), stateInode) << "the runtime state was replaced";
    EXPECT_EQ(slurp(dir / "runtime-state.json"), state);
    EXPECT_EQ(slurp(dir / "identity.key"), identity);
    EXPECT_FALSE(std::filesystem::exists(dir / "cluster.id"));

    // -token must still exit 0 while the lock is held, and must create join.token.
    Process token = node(withCommon({"-token"}));
    auto rt = token.wait(30s);
    ASSERT_TRUE(rt.exited);
    EXPECT_EQ(rt.status, 0) << token.err();
    EXPECT_TRUE(std::filesystem::exists(dir / "join.token"));

    // A second node (in its own namespace, so ports cannot be what stops it) ends at once.
    Process second = inNs(ns2);
    // A second node that kept running would hit the 30 s timeout, so r2.exited being false means
    // two nodes shared the directory.
    auto r2 = second.wait(30s);
    ASSERT_TRUE(r2.exited) << "a second node ran on the same state directory\n" << second.err();
    EXPECT_EQ(r2.status, 1) << second.err();
    EXPECT_NE(second.err().find(refusal), std::string::npos) << second.err();

    // kill -9 gives no chance to clean up; the kernel still releases the lock.
    running.signal(SIGKILL);
    // Waiting for the killed node to be gone comes before the next start, so the lock has been
    // released by then.
    running.wait(15s);
    Process migrate = node(withCommon({"-migrate-state"}));
    auto rm = migrate.wait(30s);
    ASSERT_TRUE(rm.exited);
    EXPECT_EQ(rm.status, 0) << migrate.err();
    // A new inode proves -migrate-state got the lock and rewrote the state once the killed node
    // was gone.
    EXPECT_NE(inode(dir / "runtime-state.json"), stateInode) << "-migrate-state did not write after the stop";
}
