// Forward declaration of CLayerDiff, for code that passes layer diffs around without
// looking inside them.
#pragma once

#include <memory>

class CLayerDiff;
using CLayerDiffPtr = std::shared_ptr<CLayerDiff>;
