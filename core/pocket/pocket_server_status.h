// PocketServerStatus: where a pocket server stands between its start command and its end,
// and the text that reports it to the controller and in the published pocket information.
#pragma once

#include "common/text/bw_string.h"

enum PocketServerStatus : int {
  POCKET_SERVER_STATUS_INIT = 0,
  POCKET_SERVER_STATUS_DOWNLOADING = 1,
  POCKET_SERVER_STATUS_DOWNLOADED = 2,
  POCKET_SERVER_STATUS_LAUNCHING = 3,
  POCKET_SERVER_STATUS_READY = 4,
  POCKET_SERVER_STATUS_STOPPING = 5,
  POCKET_SERVER_STATUS_STOPPED = 6,
  POCKET_SERVER_STATUS_SUSPENDING = 7,
  POCKET_SERVER_STATUS_SUSPENDED = 8,
  POCKET_SERVER_STATUS_FAILED = 9,
};

// "DOWNLOADING" ... "FAILED"; any other value, INIT included, is "UNKNOWN" (logged).
CBWString ToString(PocketServerStatus eStatus);
