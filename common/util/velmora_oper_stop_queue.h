// CVelmoraOperStopQueue: the operation that tells its queue's worker to stop; queued by the
// queue's end and performed on the worker.
#pragma once

#include "common/util/velmora_operation.h"

class CVelmoraOperationQueue;

class CVelmoraOperStopQueue : public CVelmoraOperation {
 public:
  explicit CVelmoraOperStopQueue(CVelmoraOperationQueue* pQueue) : m_pQueue(pQueue) {}

  // Clears the queue's run flag and finishes; without a queue it fails.
  bool Perform() override;

 private:
  CVelmoraOperationQueue* m_pQueue;
};
