// Call-site logging: the level is tested before anything is formatted.
#pragma once

#include "common/logging/log_source.h"
#include "common/logging/logger.h"

// Logs a printf-style message on a source when the source's maximum level admits it.
#define BW_LOG(source, level, ...)                                                            \
  do {                                                                                        \
    if ((source).GetMaxOutputLogLevel() >= (level))                                           \
      CLogger::Log(&(source), (level), __PRETTY_FUNCTION__, __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

#define BW_LOG_FAIL(source, ...) BW_LOG(source, LVL_FAIL, __VA_ARGS__)
#define BW_LOG_ERROR(source, ...) BW_LOG(source, LVL_ERROR, __VA_ARGS__)
#define BW_LOG_WARN(source, ...) BW_LOG(source, LVL_WARN, __VA_ARGS__)
#define BW_LOG_INFO(source, ...) BW_LOG(source, LVL_INFO, __VA_ARGS__)
#define BW_LOG_DEBUG(source, ...) BW_LOG(source, LVL_DEBUG, __VA_ARGS__)
