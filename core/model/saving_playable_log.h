// The INFO lines that describe a save playable about to be written, shared by every road
// that makes a save. Any thread.
#pragma once

#include "core/model/product.h"

void LogSavingPlayable(const CProductPtr& spProduct, const CReleasePtr& spRelease, const CPlayablePtr& spPlayable);
