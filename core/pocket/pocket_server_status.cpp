/*
 * Maps each status to the fixed text used in the published pocket information, with INIT and
 * unlisted values sharing the default case.
 */
#include "core/pocket/pocket_server_status.h"

#include "common/logging/log.h"

CBWString ToString(PocketServerStatus eStatus) {
  switch (eStatus) {
    case POCKET_SERVER_STATUS_DOWNLOADING:
      return "DOWNLOADING";
    case POCKET_SERVER_STATUS_DOWNLOADED:
      return "DOWNLOADED";
    case POCKET_SERVER_STATUS_LAUNCHING:
      return "LAUNCHING";
    case POCKET_SERVER_STATUS_READY:
      return "READY";
    case POCKET_SERVER_STATUS_STOPPING:
      return "STOPPING";
    case POCKET_SERVER_STATUS_STOPPED:
      return "STOPPED";
    case POCKET_SERVER_STATUS_SUSPENDING:
      return "SUSPENDING";
    case POCKET_SERVER_STATUS_SUSPENDED:
      return "SUSPENDED";
    case POCKET_SERVER_STATUS_FAILED:
      return "FAILED";
    // A status added to the enum needs its own case above, or it is published as "UNKNOWN".
    default:
      BW_LOG_ERROR(VELMORA, "Unknown status: %d", static_cast<int>(eStatus));
      return "UNKNOWN";
  }
}
