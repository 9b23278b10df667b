// BufferedDataTransfer: pumps a producer into a consumer in fixed-size buffers.
// Stateless; the two streams belong to the caller and are used on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>

class CDataProducer;
class CDataConsumer;

// The buffer size of the whole-file operations (ProduceFile, ConsumeFile).
constexpr size_t kFileTransferBufferSize = 1024 * 1024;

// A fixed underlying type: any int a caller hands in is a value of the type, so the check
// that refuses an unknown behaviour is well defined (without it, 7 is outside the range).
enum BufferBhvr : int {
  LOCK_PRODUCER_BUFFERS = 0,  // the consumer copies straight out of buffers lent by the producer
  LOCK_CONSUMER_BUFFERS = 1,  // the producer copies straight into buffers lent by the consumer
};

// Moves bytes until the producer runs dry or the limit is reached. puiByteCount (may be
// null) is in/out: in, the most bytes to move (0 for all); out, the bytes moved (not
// stored on failure). The consumer never receives more than the limit.
bool BufferedDataTransfer(CDataProducer* pProducer, CDataConsumer* pConsumer, BufferBhvr behaviour, size_t bufferSize,
                          uint64_t* puiByteCount = nullptr);
