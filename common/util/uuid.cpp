#include "common/util/uuid.h"

#include <cstdint>

#include "common/logging/verify.h"
#include "platform/random_source.h"

CBWString GenerateUUID4() {
  // Drawn straight from the system rather than from a generator seeded with the time:
  // two UUIDs made in the same second, in one process or two, must differ.
  uint32_t a = 0, e = 0;
  uint16_t b = 0, c = 0, d = 0, f = 0;
  uint8_t bytes[16];
  if (BW_CALL_FAILED(platform::FillRandomBytes(bytes, sizeof bytes))) return CBWString();
  a = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
      static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  b = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  c = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  d = static_cast<uint16_t>(bytes[8] << 8 | bytes[9]);
  e = static_cast<uint32_t>(bytes[10]) << 24 | static_cast<uint32_t>(bytes[11]) << 16 |
      static_cast<uint32_t>(bytes[12]) << 8 | bytes[13];
  f = static_cast<uint16_t>(bytes[14] << 8 | bytes[15]);
  c = static_cast<uint16_t>((c & 0x0FFF) | 0x4000);
  d = static_cast<uint16_t>((d & 0x3FFF) | 0x8000);
  return FormatString("%08X-%04X-%04X-%04X-%08X%04X", static_cast<unsigned>(a), static_cast<unsigned>(b),
                      static_cast<unsigned>(c), static_cast<unsigned>(d), static_cast<unsigned>(e),
                      static_cast<unsigned>(f));
}
