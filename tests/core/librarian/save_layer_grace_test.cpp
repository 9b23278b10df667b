// The grace of the layers only saves keep: a layer no save is found needing is kept until its
// mark is older than the grace, a new mark starts at the look, a mark in the future (a clock
// put back) never runs out, and the ledger after a look holds exactly the layers still held.
#include "core/librarian/save_layer_grace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

const CSaveLayerGrace::Layer kLayer{"1.0", CBWString(std::string(64, 'e').c_str())};
constexpr int64_t kNow = 1767225600;
constexpr int64_t kGrace = 14 * 24 * 60 * 60;

TEST(SaveLayerGraceTest, ALayerGoesOnlyOnceItsMarkIsOlderThanTheGrace) {
  const struct Case {
    const char* szWhat;
    std::optional<int64_t> nMark;
    int64_t nGrace;
    bool bHeld;
    // The mark the ledger holds after the look, when held.
    int64_t nAfter;
  } kCases[] = {
      {"no mark yet: one starts now", std::nullopt, kGrace, true, kNow},
      {"marked at this very second", kNow, kGrace, true, kNow},
      {"a second short of the grace", kNow - kGrace + 1, kGrace, true, kNow - kGrace + 1},
      {"the grace run out", kNow - kGrace, kGrace, false, 0},
      {"long run out", 0, kGrace, false, 0},
      {"marked in the future: counts as now", kNow + 3 * kGrace, kGrace, true, kNow},
      {"no grace: goes at once", std::nullopt, 0, false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szWhat);
    CSaveLayerGraceLedger objRead;
    if (c.nMark) objRead.SetMark(kLayer, *c.nMark);
    const CSaveLayerGrace objGrace(objRead, kNow, c.nGrace);

    EXPECT_EQ(c.bHeld, objGrace.Holds(kLayer));

    const CSaveLayerGraceLedger objAfter = objGrace.After({kLayer});
    int64_t nSince = -1;
    EXPECT_EQ(c.bHeld, objAfter.FindMark(kLayer, nSince));
    if (c.bHeld) {
      EXPECT_EQ(c.nAfter, nSince);
    }
  }
}

// The ledger after a look names only the layers that look found unneeded: a mark of a layer
// a save needs again, or that no release keeps for saves any more, goes.
TEST(SaveLayerGraceTest, MarksOfLayersNeededAgainOrGoneAreDropped) {
  const CSaveLayerGrace::Layer kOther{"1.0", CBWString(std::string(64, 'f').c_str())};
  const CSaveLayerGrace::Layer kNewer{"2.0", kLayer.strHash};
  CSaveLayerGraceLedger objRead;
  objRead.SetMark(kLayer, kNow - 10);
  objRead.SetMark(kOther, kNow - 20);
  const CSaveLayerGrace objGrace(objRead, kNow, kGrace);

  const CSaveLayerGraceLedger objAfter = objGrace.After({kLayer, kNewer});

  CSaveLayerGraceLedger objExpected;
  objExpected.SetMark(kLayer, kNow - 10);
  objExpected.SetMark(kNewer, kNow);
  EXPECT_EQ(objExpected, objAfter);
}

}  // namespace
