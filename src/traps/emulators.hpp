// The decoy services. Each plays its protocol over one trap connection just far enough to keep
// a scanner or brute-force tool talking, accepts any credentials and grants nothing. None
// reports an error: a failed read ends or shortens the dialogue, a failed write is not retried.
// The caller closes the connection when the emulator returns.
#pragma once

#include <string>

#include "core/config.hpp"
#include "traps/trap_conn.hpp"

namespace vg {

// Holds the connection open for the trap's tarpit delay (nothing when tarpit is off).
awaitable<void> sleepTarpit(const TrapState& trap, TrapConn& conn);

awaitable<void> handleGeneric(const TrapState& trap, TrapConn& conn);
awaitable<void> handleSSH(const TrapState& trap, TrapConn& conn);
awaitable<void> handleTelnet(const TrapState& trap, TrapConn& conn);
awaitable<void> handleFTP(const TrapState& trap, TrapConn& conn);
awaitable<void> handleSMTP(const TrapState& trap, TrapConn& conn);
awaitable<void> handleHTTP(const TrapState& trap, TrapConn& conn, std::string_view port);
awaitable<void> handlePOP3(const TrapState& trap, TrapConn& conn);
awaitable<void> handleIMAP(const TrapState& trap, TrapConn& conn);
awaitable<void> handleRedis(const TrapState& trap, TrapConn& conn);
awaitable<void> handleMySQL(const TrapState& trap, TrapConn& conn);
awaitable<void> handlePostgres(const TrapState& trap, TrapConn& conn);
awaitable<void> handleSMB(const TrapState& trap, TrapConn& conn);
awaitable<void> handleRDP(const TrapState& trap, TrapConn& conn);

// Hands the connection to the emulator of the port.
awaitable<void> handleTCPTrap(const std::string& port, const TrapState& trap, TrapConn& conn);

}  // namespace vg
