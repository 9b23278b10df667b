// Loopback ports of a test process's own, so that tests whose services listen on a port run
// side by side. Any thread.
//
// The librarian service's port: a test opts in with UseOwnLibrarianPort() at the start of
// its SetUp (the plug-in host, game page and librarian service fixtures do it for theirs),
// before it starts any service, client or page. From then on every client in the process
// (CLibrarianUser with port -1, the petition thread, the plug-in loaded into a page host) and
// every child started with the process's environment (the tests' own builds of the service,
// the game client and the pocket server, the service stand-in, a helper re-run of the test
// binary) use that port; a test server binds LibrarianEndpoint() (librarian_port.h) and a
// velmora_page_host program gets --librarian-port. Such a test takes no CTest RESOURCE_LOCK.
// Without the call the fixed port holds, as in the shipped programs, which never read it.
// A test with game pages also calls UseOwnGamePorts() (the plug-in host fixture does).
#pragma once

#include "tests/support/serving_child.h"

namespace velmora_test {

// A loopback port that nothing listens on, kept from every other test process that claims
// ports here for as long as this process lives: a lock file per port in a folder that all
// test processes of the machine share, held until the process ends. The ports lie below the
// system's range of ephemeral ports, so no outgoing connection takes one meanwhile. Each call
// claims another port; -1 when none is free.
int ClaimOwnPort();

// True when a program accepts connections on the loopback port (serving_child.h).
inline bool SomethingListensOn(int nPort) { return LoopbackPortListens(nPort); }

// Moves the librarian of this process, and of every child it starts from then on, to a
// port of the process's own (claimed once; a helper child keeps its parent's). The port, or
// -1 when none could be claimed. From the test's thread.
int UseOwnLibrarianPort();

// Has the game pages of this process (the plug-in loaded into a page host, and a
// velmora_page_host program given --first-game-port) search for their game ports from the
// start of a block of kGamePortBlock game ports of the process's own (claimed once, waiting
// a while when every block is taken), so that a game client left behind by one test never
// finds another test's page on its port. The block's first port, or -1.
int UseOwnGamePorts();
inline constexpr int kGamePortBlock = 10;

}  // namespace velmora_test
