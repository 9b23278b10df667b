// The control exports of the test game modules, looked up by the tests by name.
//
// "VXTest_Configure" (text): resets the module (journal emptied, every setting back to its
// default) and applies the settings, "key=value" pairs separated by ';':
//   init=ok|fail        what init answers (ok)
//   version=N           the m_version init writes into the module table (8 for interface 1, 9 for 2)
//   slots=all|none|NAME,NAME,...   which module slots init fills (all)
//   init_log=TEXT       init logs TEXT through the host's VL2_Log (interface 2)
//   status=N,N,...      run statuses the client and server status slots answer in turn (the last repeats)
//   op_polls=N          how many status polls a module operation stays pending (0)
//   op_result=finished|failed     how module operations end (finished)
//   save=ok|fail|none|pending   whether the save slot starts an operation that finishes, one that
//                       fails, none, or one that stays pending until it is given back
//   server_save=held    the server start slot asks the host for a save (VL2_RequestSave "held",
//                       ID 1), journals "VL2_RequestSave held=1" (0: none came) and holds the
//                       operation until its client is destroyed (or, while it has no client,
//                       until its server is stopped): then, once the client's drawing has
//                       stopped, it journals "held save status=N" (N the host's answer then)
//                       and gives it back
//   save_text=TEXT      what the save slot writes into "game.sav" ("saved game")
//   frame=none|immediate|surface|absent   what the frame-callback slot does: nothing more, call
//                       the callback once with 0 at registration, draw frames into surfaces of
//                       the module's own and announce them (at registration and on every new
//                       size), or leave the slot unfilled (the host then gives a layer);
//                       stream: once the callback is given, a thread of the module draws frames
//                       one after another into three surfaces of its own in turn, each in the
//                       paint colour and stamped with its number and announce time
//                       (frame_stamp.h), until the client is destroyed
//   stream_fps=N        the stream's frames per second (0, the default: as fast as it can)
//   paint=RRGGBB        the client paints its render parent in this colour at its start and on
//                       every new size (a layer of kind 3, or its surfaces with frame=surface)
//   paint_while=PATH    with paint and a layer of kind 3 (or kind 5 with frame=surface), the
//                       client also repaints its layer (or draws and, once it has the frame
//                       callback, announces new surfaces) from a thread of its own, as fast
//                       as it can from its start on, for as long as the file PATH exists and
//                       until the client is destroyed (a stop leaves it drawing), then
//                       journals "paint loop stopped frames=N" (N the repaints)
//   client_fail_code=N / server_fail_code=N   the start slots report this failure code to the host
//   client_fullscreen=0 the client data report a window instead of full screen
//   journal=PATH        also append every journal line to this file
//   journal_clock=1     each line of the file ends in " t=N", N the steady clock's nanoseconds
//                       when the call came
//   server_status=N,... / client_status=N,...   own status lists of the server and the client
//   stops=never         the status slots go on answering their lists after a stop; by default
//                       a client or server whose stop slot was called answers stopped (3), as a
//                       game reports its stop done, until its start slot is called again
//   server_address=TEXT the address the server data reports (none: a null address)
//   start=ok|fail       what the client and server start slots answer
//   drop_layer=PATH     the save results clear the keep flag of this layer folder
//   save_params=none    the save results leave the playable parameters unset
//   joined=list         the server data also lists every user that joined (connected, no values)
//   suspend_on_id=now|Y,M,D,h,m,s  setting the pocket ID (interface 2) asks the host to suspend,
//                       without or with that resume time, and journals the host's answer
//   save_requests=loop  setting the pocket ID (interface 2) starts a thread that asks the host
//                       for saves (VL2_RequestSave "loop", ID 2) one after another, holding the
//                       first one answered and giving back every later one at once, and returns
//                       once the first is answered; the thread asks no more once the host refuses one or the
//                       server is stopped or destroyed (which wait for a request under way and
//                       give back the save held), and ends in the module's cleanup, which
//                       journals "VX2_Cleanup" after it. It journals "save requests started"
//                       and, at its end, "save requests ended answered=N refused=0|1"; a
//                       cleanup called on that thread itself journals "save requests ended on
//                       their own thread"
//   journal_exit=1      the process's exit (the module's static objects going) journals
//                       "process exit"
//   crash=NAME          the process dies by SIGSEGV right after journaling a call of NAME
//                       (a slot such as VX2_HandleInputEvent), as a faulty game would
//   block=NAME          a call of NAME never returns once journaled, as a hung game would
// The data slots answer fixed data in the host's memory: server users "Ann" (u1, connected,
// team red, AI 0) and "Bot" (u2, only team blue), user attributes team and AI, server
// attribute map = m1 / "Map One"; client 800x600 full screen at 60 Hz, volume = 5 / "Five".
// The client start slots journal the connect address (and interface 2 the pocket ID, user
// ID, size and layer count); the single-value server slots answer "v-NAME" / "d-NAME"
// (interface 2; the name "half" leaves the display unset), "v4-NAME" / "d4-NAME" (V4) or
// "base-NAME" (the base slot).
// The environment variable VELMORA_TEST_MODULE_CONFIG holds settings in the same form that
// apply when the library is loaded and under every VXTest_Configure (whose own text wins),
// so a module loaded by a child process can be configured and journal to a file too.
// "VXTest_CopyJournal" (buffer, size) -> the journal's length: copies the journal (one line
// per call the module received, each ending in '\n') as far as it fits, terminated.
#pragma once

#include <stddef.h>

extern "C" {
typedef void (*FPtr_VXTest_Configure)(const char* szConfig);
typedef size_t (*FPtr_VXTest_CopyJournal)(char* pBuffer, size_t nSize);
}
