// Autorelease pools for threads that call the platform's object toolkit: every worker thread
// makes one when it starts and destroys it when it ends. Each pool is used by its own thread.
//
// Linux has no such toolkit, so a pool is a small marker that pairs creation and destruction
// and logs both at the debug level (one line per worker thread is noise at any other).
#pragma once

// A new pool for the calling thread; null (with a report) when none can be made.
void* CreateAutoreleasePool();

// Drains and frees a pool from CreateAutoreleasePool; false (with a report) for null.
bool DestroyAutoreleasePool(void* pAutoreleasePool);
