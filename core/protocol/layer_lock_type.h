// LayerLockType: the kinds of lock a change plan can hold on a layer folder. What each kind
// allows belongs to the layer locks; the text forms travel in a change plan's status.
#pragma once

#include <cstdint>

enum LayerLockType : int32_t {
  LAYER_LOCK_TYPE_WRITE = 0,      // "WRITE"
  LAYER_LOCK_TYPE_READ = 1,       // "READ"
  LAYER_LOCK_TYPE_PLAY = 2,       // "PLAY"
  LAYER_LOCK_TYPE_REVOKABLE = 3,  // "REVOKABLE"
  // The number of kinds; also stands for no kind where a blocking kind is stored.
  LAYER_LOCK_TYPE_COUNT = 4,
};
