/*
 * Exercises the layer locks that let writers, readers, players and revokable plans share or
 * exclude each other, then the cost figures built from layer diffs. A table per layer decides each
 * request and writes the outcome into the lock object, so the tests read the result from the lock
 * and not from the returned bool. Sets gather locks over several layers and lose them together
 * when one is refused or revoked. Ownership drives release: a lock leaves its table when its last
 * shared pointer goes, so the tests keep handles alive on purpose and reset them to free a layer.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/librarian/librarian_layer_lock.h"
#include "core/librarian/librarian_layer_lock_set.h"
#include "core/librarian/librarian_layer_lock_state.h"
#include "core/model/chunk.h"
#include "core/model/layer.h"
#include "core/model/layer_diff.h"
#include "core/model/product.h"
#include "core/protocol/change_cost.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using velmora_test::LogCapture;

namespace {

constexpr auto LOCKED = CNamedMutex::LOCK_RESULT_LOCKED;
constexpr auto NOLOCK = CNamedMutex::LOCK_RESULT_NOLOCK;
constexpr auto FAILED = CNamedMutex::LOCK_RESULT_FAILED;
constexpr LayerLockType W = LAYER_LOCK_TYPE_WRITE;
constexpr LayerLockType R = LAYER_LOCK_TYPE_READ;
constexpr LayerLockType P = LAYER_LOCK_TYPE_PLAY;
constexpr LayerLockType V = LAYER_LOCK_TYPE_REVOKABLE;
// The count value doubles as "no blocker" in GetBlockedByLock, and as the first invalid kind in
// the test of bad requests.
constexpr LayerLockType NONE = LAYER_LOCK_TYPE_COUNT;

// The hash is the given character repeated 64 times, so two calls with the same character give
// distinct layer objects with equal hashes. The default directory is meant not to exist, which
// makes a chunk added to the layer count as missing and leaves no extra files.
CLayerPtr MakeLayer(char ch, const std::string& dir = "/nonexistent/layer") {
  return std::make_shared<CLayer>(CBWString(dir.c_str()), CBWString(64, ch), 0, true);
}

// What the installed-product store does for a lock set: one table per installed layer,
// one lock per layer, the set refused as a whole when any layer is refused.
class LockBench {
 public:
  CLibrarianLayerLockStatePtr Table(const CLayerPtr& spLayer) {
    // The map is keyed by the layer pointer, not by its hash, so a second layer object with the
    // same hash gets a table of its own. The lookup inserts a null entry on first use, which the
    // next line fills.
    CLibrarianLayerLockStatePtr& rspTable = m_tables[spLayer];
    if (!rspTable) rspTable = CLibrarianLayerLockState::Create(spLayer);
    return rspTable;
  }

  CLibrarianLayerLockPtr Acquire(const CLayerPtr& spLayer, LayerLockType eType) {
    CLibrarianLayerLockPtr spLock = CLibrarianLayerLock::Create(spLayer, eType);
    // True only says that the request was valid. A refused lock also comes back this way, and the
    // caller must look at GetLockResult to tell the two apart.
    EXPECT_TRUE(Table(spLayer)->AcquireLock(spLock.get()));
    return spLock;
  }

  CLibrarianLayerLockSetPtr AcquireSet(const std::vector<CLayerPtr>& vecLayers, LayerLockType eType) {
    CLibrarianLayerLockSetPtr spSet = CLibrarianLayerLockSet::Create(eType);
    // The loop goes on after a refusal so that the set learns each blocking kind, not just the
    // first one met.
    for (const CLayerPtr& spLayer : vecLayers) {
      CLibrarianLayerLockPtr spLock = Acquire(spLayer, eType);
      if (spLock->GetLockResult() == NOLOCK) {
        // This turns the set to NOLOCK and makes it drop the locks it had gathered so far.
        spSet->AddBlockedByLock(spLock->GetBlockedByLock());
      } else if (spSet->IsLocked()) {
        // The set becomes the owner that keeps the lock held once the local pointer goes. A lock
        // granted after the set was refused is not added, so it is released at the end of its loop
        // step.
        EXPECT_TRUE(spSet->AddLock(spLock));
      }
    }
    return spSet;
  }

  // The kinds of holder on the layer's table, as a text such as "RP" (WRITE, READ, PLAY, REVOKABLE).
  std::string Holders(const CLayerPtr& spLayer) {
    std::string s;
    // The lock kind is used directly as an index, so the letters must stay in the order of the
    // enum values. The loop order fixes the text: a PLAY holder followed by a READ holder still
    // reads "RP".
    const char kLetters[] = "WRPV";
    for (LayerLockType eType : {W, R, P, V}) {
      if (Table(spLayer)->HasLock(eType)) s += kLetters[eType];
    }
    return s;
  }

 private:
  std::map<CLayerPtr, CLibrarianLayerLockStatePtr> m_tables;
};

// Builds a diff with exactly one missing chunk, so its cost is known: the archive size goes to the
// first cost figure and the chunk size to the second. The layer passed in is changed, as its
// chunks are replaced by this one.
CLayerDiffPtr MissingChunkDiff(const CLayerPtr& spLayer, uint64_t uChunkSize, int64_t nArchiveSize) {
  CChunkPtr spChunk = CChunk::Create();
  spChunk->AddFile("f.bin", CBWString(64, 'f'), uChunkSize);
  spChunk->SetHash(CBWString(64, 'e'));
  spChunk->SetSize(uChunkSize);
  spChunk->SetArchiveSize(nArchiveSize);
  spLayer->RemoveAllChunks();
  spLayer->AddChunk(spChunk);
  CLayerDiffPtr spDiff = CLayerDiff::Create(spLayer, MakeLayer('0'), false, false);
  EXPECT_TRUE(spDiff);
  EXPECT_EQ(spDiff->GetMissingChunks().size(), 1u);
  return spDiff;
}

TEST(LayerLockTest, ConflictMatrix) {
  // One request against a layer that already has the listed holders, taken in the listed order. A
  // granted request expects NONE as its blocker, and holdersAfter uses the fixed letter order of
  // Holders.
  struct Case {
    std::vector<LayerLockType> holders;
    LayerLockType requested;
    bool granted;
    LayerLockType blockedBy;
    std::string holdersAfter;
  };
  // The first four rows ask for each kind on a free layer, and the next sixteen pair each single
  // holder with each request. The rest mix holders, where the order of the checks or the number of
  // revoked locks matters.
  const std::vector<Case> kCases = {
      {{}, W, true, NONE, "W"},          {{}, R, true, NONE, "R"},          {{}, P, true, NONE, "P"},
      {{}, V, true, NONE, "V"},          {{W}, W, false, W, "W"},           {{W}, R, false, W, "W"},
      {{W}, P, false, W, "W"},           {{W}, V, false, W, "W"},           {{R}, W, false, R, "R"},
      {{R}, R, true, NONE, "R"},         {{R}, P, true, NONE, "RP"},        {{R}, V, true, NONE, "RV"},
      {{P}, W, false, P, "P"},           {{P}, R, true, NONE, "RP"},        {{P}, P, true, NONE, "P"},
      {{P}, V, true, NONE, "PV"},        {{V}, W, true, NONE, "W"},  // the REVOKABLE holder is revoked
      {{V}, R, true, NONE, "RV"},        {{V}, P, true, NONE, "PV"},        {{V}, V, true, NONE, "V"},
      {{P, R}, W, false, R, "RP"},  // WRITE looks at READ before PLAY
      {{V, P}, W, false, P, "PV"},  // a refused WRITE revokes nothing
      {{R, P, V}, R, true, NONE, "RPV"}, {{R, P, V}, P, true, NONE, "RPV"}, {{R, P, V}, V, true, NONE, "RPV"},
      {{V, V}, W, true, NONE, "W"},
  };
  for (const Case& c : kCases) {
    std::string trace = "holders";
    for (LayerLockType e : c.holders) trace += " " + std::to_string(e);
    SCOPED_TRACE(trace + ", requested " + std::to_string(c.requested));
    LockBench bench;
    const CLayerPtr spLayer = MakeLayer('a');
    // The handles must outlive the request, since dropping one would release its hold and empty
    // the table before the conflict is tried.
    std::vector<CLibrarianLayerLockPtr> vecHolders;
    for (LayerLockType e : c.holders) {
      vecHolders.push_back(bench.Acquire(spLayer, e));
      ASSERT_TRUE(vecHolders.back()->IsLocked());
    }
    CLibrarianLayerLockPtr spLock = bench.Acquire(spLayer, c.requested);
    EXPECT_EQ(spLock->IsLocked(), c.granted);
    EXPECT_EQ(spLock->GetLockResult(), c.granted ? LOCKED : NOLOCK);
    EXPECT_EQ(spLock->GetBlockedByLock(), c.blockedBy);
    // A refused lock is not bound to a layer, so GetLayer gives null for it.
    EXPECT_EQ(spLock->GetLayer() != nullptr, c.granted);
    EXPECT_EQ(bench.Holders(spLayer), c.holdersAfter);
    for (const CLibrarianLayerLockPtr& spHolder : vecHolders) {
      // WRITE is granted only beside REVOKABLE holders or none, so a granted WRITE means that each
      // earlier holder here was revoked. For {V, V} both handles must report W as their blocker.
      const bool bRevoked = c.granted && c.requested == W;
      EXPECT_EQ(spHolder->IsLocked(), !bRevoked);
      if (bRevoked) {
        EXPECT_EQ(spHolder->GetBlockedByLock(), W);
      }
    }
  }
}

TEST(LayerLockTest, InvalidKindsAndHeldLocksAreRefused) {
  const CLayerPtr spLayer = MakeLayer('a');
  CLibrarianLayerLockStatePtr spTable = CLibrarianLayerLockState::Create(spLayer);
  LogCapture capture;
  // Creating a lock with a bad kind is not refused here; the table rejects it at AcquireLock and
  // logs the number.
  CLibrarianLayerLockPtr spBad = CLibrarianLayerLock::Create(spLayer, LAYER_LOCK_TYPE_COUNT);
  EXPECT_FALSE(spTable->AcquireLock(spBad.get()));
  EXPECT_TRUE(capture.Contains("Invalid layer lock type 4"));
  EXPECT_FALSE(spTable->HasLock(static_cast<LayerLockType>(7)));
  EXPECT_TRUE(capture.Contains("Invalid layer lock type 7"));

  CLibrarianLayerLockPtr spRead = CLibrarianLayerLock::Create(spLayer, R);
  // The refused call leaves the READ lock unheld and still usable, which the plain AcquireLock
  // below relies on.
  EXPECT_FALSE(spTable->AcquireWriteLock(spRead.get())) << "a lock of another kind";
  ASSERT_TRUE(spTable->AcquireLock(spRead.get()));
  EXPECT_FALSE(spTable->AcquireLock(spRead.get())) << "already held";
  EXPECT_FALSE(spTable->AcquireLock(nullptr));
  EXPECT_FALSE(CLibrarianLayerLock::Create(nullptr, R));
  EXPECT_FALSE(CLibrarianLayerLockState::Create(nullptr));
  // Only a held REVOKABLE lock of this table can be upgraded, and only to READ or WRITE.
  EXPECT_FALSE(spTable->UpgradeLock(spRead.get(), W));
  CLibrarianLayerLockPtr spRevokable = CLibrarianLayerLock::Create(spLayer, V);
  ASSERT_TRUE(spTable->AcquireLock(spRevokable.get()));
  EXPECT_FALSE(spTable->UpgradeLock(spRevokable.get(), P));
  CLibrarianLayerLockStatePtr spOther = CLibrarianLayerLockState::Create(MakeLayer('b'));
  EXPECT_FALSE(spOther->UpgradeLock(spRevokable.get(), R));
  // Neither the wrong target kind nor the wrong table cost the lock its hold.
  EXPECT_TRUE(spRevokable->IsLocked());
}

TEST(LayerLockTest, ASetIsRefusedAsAWholeAndNamesEveryBlockingKind) {
  LockBench bench;
  const std::vector<CLayerPtr> layers = {MakeLayer('1'), MakeLayer('2'), MakeLayer('3'), MakeLayer('4')};
  CLibrarianLayerLockPtr spWriter = bench.Acquire(layers[1], W);
  CLibrarianLayerLockPtr spPlayer = bench.Acquire(layers[3], P);

  // Layer by layer: the first is granted, the second is blocked by W, the third is granted but not
  // added, and the fourth is blocked by P. The set therefore ends with both W and P as blockers.
  CLibrarianLayerLockSetPtr spSet = bench.AcquireSet(layers, W);
  EXPECT_FALSE(spSet->IsLocked());
  EXPECT_EQ(spSet->GetLockResult(), NOLOCK);
  EXPECT_EQ(spSet->GetBlockedByLocks(), (CLibrarianLayerLockSet::LockTypeSet{W, P}));
  EXPECT_TRUE(spSet->GetLayerLocks().empty());
  // The layers that were granted before the refusal are free again.
  EXPECT_EQ(bench.Holders(layers[0]), "");
  // This layer was granted after the set had already been refused, so its lock went at the end of
  // its loop step in AcquireSet.
  EXPECT_EQ(bench.Holders(layers[2]), "");
  EXPECT_EQ(bench.Holders(layers[1]), "W");
  EXPECT_EQ(bench.Holders(layers[3]), "P");

  // Without the blockers the whole set is held, one lock per layer hash.
  spWriter.reset();
  // These handles were the only owners, so resetting them takes both holds off their tables.
  spPlayer.reset();
  spSet = bench.AcquireSet(layers, W);
  EXPECT_TRUE(spSet->IsLocked());
  EXPECT_EQ(spSet->GetLayerLocks().size(), 4u);
  EXPECT_TRUE(spSet->GetBlockedByLocks().empty());
  // A second lock for a hash the set already holds is refused.
  CLibrarianLayerLockPtr spAgain = bench.Acquire(MakeLayer('1'), R);
  // The new layer object has a table of its own, so READ is granted although the set holds WRITE
  // for the same hash. The refusal that follows thus comes from the set's hash check and not from
  // a lock conflict.
  ASSERT_TRUE(spAgain->IsLocked());
  EXPECT_FALSE(spSet->AddLock(spAgain));

  // Failing the set also releases its locks, so the tables below are empty although the set object
  // still exists.
  spSet->HandleFailed();
  EXPECT_EQ(spSet->GetLockResult(), FAILED);
  EXPECT_TRUE(spSet->GetLayerLocks().empty());
  EXPECT_TRUE(spAgain->IsLocked()) << "never in the set";
  for (const CLayerPtr& spLayer : layers) EXPECT_EQ(bench.Holders(spLayer), "");
}

TEST(LayerLockTest, AWriteRevokesEveryRevokableSetOnItsLayer) {
  LockBench bench;
  const CLayerPtr spShared = MakeLayer('s');
  const CLayerPtr spOnlyA = MakeLayer('a');
  const CLayerPtr spOnlyB = MakeLayer('b');
  // The shared layer comes first in one set and last in the other, so revoking must not depend on
  // its position.
  CLibrarianLayerLockSetPtr spPlanA = bench.AcquireSet({spShared, spOnlyA}, V);
  CLibrarianLayerLockSetPtr spPlanB = bench.AcquireSet({spOnlyB, spShared}, V);
  ASSERT_TRUE(spPlanA->IsLocked());
  ASSERT_TRUE(spPlanB->IsLocked());
  ASSERT_TRUE(spPlanA->AddLayerDiff(MissingChunkDiff(spOnlyA, 10, 5)));

  // One request on the shared layer reaches both sets through their locks there. Each set then
  // gives up its lock on its other layer too, although nobody asked to write that one.
  CLibrarianLayerLockPtr spWriter = bench.Acquire(spShared, W);
  EXPECT_TRUE(spWriter->IsLocked());
  for (const CLibrarianLayerLockSetPtr& spPlan : {spPlanA, spPlanB}) {
    EXPECT_EQ(spPlan->GetLockResult(), NOLOCK);
    EXPECT_EQ(spPlan->GetBlockedByLocks(), (CLibrarianLayerLockSet::LockTypeSet{W}));
    EXPECT_TRUE(spPlan->GetLayerLocks().empty());
  }
  EXPECT_EQ(bench.Holders(spShared), "W");
  EXPECT_EQ(bench.Holders(spOnlyA), "");
  EXPECT_EQ(bench.Holders(spOnlyB), "");
  // A revoked set is not revoked twice, and a NOLOCK set carries no cost.
  EXPECT_FALSE(spPlanA->RevokeLock());
  CChangeCost cost(1, 2, 3);
  // The output argument must stay as it was when the call fails, so the starting values 1, 2, 3
  // are checked afterwards.
  EXPECT_FALSE(spPlanA->ComputeChangeCost(cost));
  EXPECT_EQ(cost, CChangeCost(1, 2, 3));
}

TEST(LayerLockTest, UpgradeKeepsTableAndDiffWhenRefused) {
  LockBench bench;
  const CLayerPtr spPlayed = MakeLayer('p');
  const CLayerPtr spFree = MakeLayer('f');
  CLibrarianLayerLockPtr spPlayer = bench.Acquire(spPlayed, P);
  // REVOKABLE is granted beside the PLAY holder, so the plan is complete until one of its locks
  // asks for more.
  CLibrarianLayerLockSetPtr spPlan = bench.AcquireSet({spPlayed, spFree}, V);
  CLibrarianLayerLockSetPtr spOtherPlan = bench.AcquireSet({spFree}, V);
  ASSERT_TRUE(spPlan->IsLocked());
  CLayerDiffPtr spDiff = MissingChunkDiff(spPlayed, 10, 5);
  ASSERT_TRUE(spPlan->AddLayerDiff(spDiff));
  // A second owner besides the set, so the lock can be examined whatever the set does with it.
  CLibrarianLayerLockPtr spLock = spPlan->GetLayerLocks().at(spPlayed->GetHash());

  // WRITE on a played layer: refused with PLAY, table and diff kept.
  ASSERT_TRUE(bench.Table(spPlayed)->UpgradeLock(spLock.get(), W));
  EXPECT_EQ(spLock->GetLockResult(), NOLOCK);
  // The lock takes on the requested kind even when the request is refused.
  EXPECT_EQ(spLock->GetLockType(), W);
  EXPECT_EQ(spLock->GetBlockedByLock(), P);
  EXPECT_EQ(spLock->GetLockState(), bench.Table(spPlayed));
  EXPECT_EQ(spLock->GetLayerDiff(), spDiff);
  // The old REVOKABLE hold is gone as well: a refused upgrade does not fall back to it, even
  // though the lock still points at its table and diff.
  EXPECT_EQ(bench.Holders(spPlayed), "P");
  EXPECT_EQ(spPlan->GetLockType(), V) << "the set keeps its own kind";

  // READ on the free layer is granted; WRITE there revokes the other plan.
  CLibrarianLayerLockPtr spFreeLock = spPlan->GetLayerLocks().at(spFree->GetHash());
  CLibrarianLayerLockSetPtr spReadPlan = bench.AcquireSet({spPlayed}, V);
  ASSERT_TRUE(spReadPlan->IsLocked());
  CLibrarianLayerLockPtr spReadLock = spReadPlan->GetLayerLocks().at(spPlayed->GetHash());
  ASSERT_TRUE(bench.Table(spPlayed)->UpgradeLock(spReadLock.get(), R));
  EXPECT_TRUE(spReadLock->IsLocked());
  EXPECT_EQ(spReadLock->GetLockType(), R);
  // The upgraded lock moved from REVOKABLE to READ rather than holding both, so no V is left.
  EXPECT_EQ(bench.Holders(spPlayed), "RP");

  // Two REVOKABLE holds exist on this table, one from each plan. The upgrading lock must not count
  // its own as something to revoke, so only the other plan loses out.
  ASSERT_TRUE(bench.Table(spFree)->UpgradeLock(spFreeLock.get(), W));
  EXPECT_TRUE(spFreeLock->IsLocked());
  EXPECT_EQ(spOtherPlan->GetBlockedByLocks(), (CLibrarianLayerLockSet::LockTypeSet{W}));
  EXPECT_EQ(bench.Holders(spFree), "W");
}

// A READ holder that must write turns its lock into a WRITE request at once: refused by a
// game or another reader it holds nothing, and it is granted alone (revoking as a WRITE
// does). Its read hold goes without the let-go notice, which would only wake plans that the
// new writer, or what refuses it, refuses again; a refuser that leaves still tells it.
TEST(LayerLockTest, AReadLockTurnsIntoAWriteWithoutTheLetGoNotice) {
  int nNotices = 0;
  const CLayerPtr spLayer = MakeLayer('r');
  // The table is created directly instead of through LockBench because it needs the callback that
  // counts let-go notices.
  const CLibrarianLayerLockStatePtr spTable = CLibrarianLayerLockState::Create(spLayer, [&nNotices] { ++nNotices; });
  const auto fnHeld = [&](LayerLockType eType) {
    CLibrarianLayerLockPtr spLock = CLibrarianLayerLock::Create(spLayer, eType);
    EXPECT_TRUE(spTable->AcquireLock(spLock.get()));
    EXPECT_TRUE(spLock->IsLocked());
    return spLock;
  };
  // With READ as the refuser the table has two readers. The upgrading one is blocked by the other
  // reader, not by its own hold.
  for (LayerLockType eRefuser : {P, R}) {
    SCOPED_TRACE(static_cast<int>(eRefuser));
    CLibrarianLayerLockPtr spRefuser = fnHeld(eRefuser);
    CLibrarianLayerLockPtr spReader = fnHeld(R);
    // Set to zero after the locks are taken, so that only the upgrade and what follows are
    // counted.
    nNotices = 0;
    // As with AcquireLock, true means that the request was valid; the refusal shows on the lock
    // itself.
    ASSERT_TRUE(spTable->UpgradeReadLock(spReader.get()));
    EXPECT_FALSE(spReader->IsLocked());
    EXPECT_EQ(spReader->GetLockType(), W);
    EXPECT_EQ(spReader->GetBlockedByLock(), eRefuser);
    // Only the refuser is left in the table, so the reader has given up its READ hold although it
    // did not get WRITE.
    EXPECT_EQ(spTable->GetHolders(), std::vector<CLibrarianLayerLock*>{spRefuser.get()});
    EXPECT_EQ(nNotices, 0);
    spRefuser.reset();
    EXPECT_EQ(nNotices, 1);
  }
  CLibrarianLayerLockPtr spRevokable = fnHeld(V);
  CLibrarianLayerLockPtr spReader = fnHeld(R);
  nNotices = 0;
  ASSERT_TRUE(spTable->UpgradeReadLock(spReader.get()));
  EXPECT_TRUE(spReader->IsLocked());
  EXPECT_EQ(spReader->GetLockType(), W);
  EXPECT_FALSE(spRevokable->IsLocked());
  EXPECT_EQ(spRevokable->GetBlockedByLock(), W);
  // Neither the dropped READ hold nor the revoked lock gives a notice. Only the writer's own
  // release below does.
  EXPECT_EQ(nNotices, 0);
  spReader.reset();
  EXPECT_EQ(nNotices, 1);
  // Only a READ holder of this table turns.
  LogCapture capture;
  CLibrarianLayerLockPtr spPlayer = fnHeld(P);
  CLibrarianLayerLockPtr spOtherReader = fnHeld(R);
  EXPECT_FALSE(spTable->UpgradeReadLock(spPlayer.get()));
  EXPECT_FALSE(CLibrarianLayerLockState::Create(MakeLayer('o'))->UpgradeReadLock(spOtherReader.get()));
  EXPECT_TRUE(spPlayer->IsLocked());
  EXPECT_TRUE(spOtherReader->IsLocked());
}

TEST(LayerLockTest, ALockStaysHeldUntilItsLastOwnerDropsIt) {
  LockBench bench;
  const CLayerPtr spLayer = MakeLayer('l');
  CLibrarianLayerLockSetPtr spSet = bench.AcquireSet({spLayer}, W);
  ASSERT_TRUE(spSet->IsLocked());
  // This second pointer keeps the lock alive when the set lets go of its own, which is why the
  // next WRITE request is still refused.
  CLibrarianLayerLockPtr spSync = spSet->GetLayerLocks().at(spLayer->GetHash());
  spSet->ReleaseAllLocks();
  EXPECT_TRUE(spSync->IsLocked());
  // The refused lock is a temporary that is gone after this statement, so it leaves nothing on the
  // table.
  EXPECT_EQ(bench.Acquire(spLayer, W)->GetBlockedByLock(), W);

  // Dropped while held: released, and the table survives its last lock.
  CLibrarianLayerLockStatePtr spTable = spSync->GetLockState();
  spSync.reset();
  EXPECT_EQ(bench.Holders(spLayer), "");
  EXPECT_TRUE(bench.Acquire(spLayer, W)->IsLocked());

  // A table that only its locks keep alive survives revoking its last one inside a WRITE
  // request, and goes with the last lock after that.
  std::weak_ptr<CLibrarianLayerLockState> wpTable;
  {
    CLibrarianLayerLockStatePtr spOwn = CLibrarianLayerLockState::Create(MakeLayer('o'));
    wpTable = spOwn;
    CLibrarianLayerLockPtr spRevokable = CLibrarianLayerLock::Create(spOwn->GetLayer(), V);
    ASSERT_TRUE(spOwn->AcquireLock(spRevokable.get()));
    CLibrarianLayerLockSetPtr spOwnSet = CLibrarianLayerLockSet::Create(V);
    ASSERT_TRUE(spOwnSet->AddLock(spRevokable));
    // From here the set is the only owner of the REVOKABLE lock, and that lock will be the only
    // thing keeping the table alive once spOwn is reset.
    spRevokable.reset();
    // The raw pointer adds no ownership, so the table's lifetime is left to its locks alone.
    CLibrarianLayerLockState* pTable = spOwn.get();
    spOwn.reset();
    CLibrarianLayerLockPtr spWrite = CLibrarianLayerLock::Create(pTable->GetLayer(), W);
    // Granting WRITE revokes the set's lock, which drops the last reference the table had before
    // the request. The table has to last until the new lock is attached, and that lock then keeps
    // it alive.
    ASSERT_TRUE(pTable->AcquireLock(spWrite.get()));
    EXPECT_TRUE(spWrite->IsLocked());
    EXPECT_FALSE(spOwnSet->IsLocked());
    EXPECT_FALSE(wpTable.expired());
  }
  EXPECT_TRUE(wpTable.expired());
}

TEST(LayerLockTest, DiffsOnASetAndTheirCost) {
  LockBench bench;
  const CLayerPtr spA = MakeLayer('a');
  const CLayerPtr spB = MakeLayer('b');
  CLibrarianLayerLockSetPtr spSet = bench.AcquireSet({spA, spB}, V);
  ASSERT_TRUE(spSet->IsLocked());

  CChangeCost cost(7, 7, 7);
  // A held set without diffs costs nothing, and the call overwrites the old 7s instead of adding
  // to them.
  ASSERT_TRUE(spSet->ComputeChangeCost(cost));
  EXPECT_EQ(cost, CChangeCost(0, 0, 0));

  CProductPtr spProduct = CProduct::Create();
  ASSERT_TRUE(spProduct);
  EXPECT_TRUE(spSet->ContainsAllLayerDiffs(spProduct)) << "an empty layer table";
  ASSERT_TRUE(spProduct->AddLayer(spA));
  ASSERT_TRUE(spProduct->AddLayer(spB));
  EXPECT_FALSE(spSet->ContainsAllLayerDiffs(spProduct));

  CLayerDiffPtr spDiffA = MissingChunkDiff(spA, 1000, 300);
  ASSERT_TRUE(spSet->AddLayerDiff(spDiffA));
  // Building the refused diff replaces the chunk in layer a. The cost below still uses 300 and
  // 1000, so the first diff does not follow later changes to its layer.
  EXPECT_FALSE(spSet->AddLayerDiff(MissingChunkDiff(spA, 1, 1))) << "the lock already has a diff";
  ASSERT_TRUE(spSet->AddLayerDiff(MissingChunkDiff(spB, 20, 6)));
  EXPECT_TRUE(spSet->ContainsAllLayerDiffs(spProduct));
  EXPECT_EQ(spSet->GetLayerDiff(spA->GetHash()), spDiffA);
  ASSERT_TRUE(spSet->ComputeChangeCost(cost));
  // The sums are 300 + 6 = 306 for the archives and 1000 + 20 = 1020 for the chunks. The third
  // figure stays 0 because the layers have no extra files.
  EXPECT_EQ(cost, CChangeCost(306, 1020, 0));

  LogCapture capture;
  EXPECT_FALSE(spSet->AddLayerDiff(MissingChunkDiff(MakeLayer('z'), 1, 1)));
  EXPECT_TRUE(capture.Contains("Layer is not locked.  hash=" + std::string(64, 'z')));

  // Clearing takes the diffs off but keeps the locks, so the same diff can be added again below.
  ASSERT_TRUE(spSet->ClearLayerDiffs());
  EXPECT_FALSE(spSet->GetLayerDiff(spA->GetHash()));
  EXPECT_TRUE(spSet->AddLayerDiff(spDiffA));

  // A NOLOCK set answers false without a report.
  spSet->AddBlockedByLock(W);
  // The capture still has the "not locked" message from above, which would spoil the check for
  // silence.
  capture.Clear();
  EXPECT_FALSE(spSet->ContainsAllLayerDiffs(spProduct));
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(LayerLockTest, IsAnyLayerBeingPlayed) {
  LockBench bench;
  const CLayerPtr spA = MakeLayer('a');
  const CLayerPtr spB = MakeLayer('b');
  CLibrarianLayerLockSetPtr spSet = bench.AcquireSet({spA, spB}, V);
  EXPECT_FALSE(spSet->IsAnyLayerBeingPlayed());
  CLibrarianLayerLockPtr spPlayer = bench.Acquire(spB, P);
  // The set holds only REVOKABLE locks, so the answer comes from other holders on the layers'
  // tables, and one played layer is enough to make it true.
  EXPECT_TRUE(spSet->IsAnyLayerBeingPlayed());
  EXPECT_TRUE(spSet->GetLayerLocks().at(spB->GetHash())->IsLayerBeingPlayed());
  EXPECT_FALSE(spSet->GetLayerLocks().at(spA->GetHash())->IsLayerBeingPlayed());
}

TEST(ChangeCostTest, IncChangeCostAddsEveryMissingChunkAndExtraFile) {
  velmora_test::TempDir dir;
  // The extra files have 11 and 4 bytes, 15 in total. The second lies in a subdirectory, so the
  // count has to go below the top level.
  dir.WriteFile("layer/extra1", std::string(11, 'x'));
  dir.WriteFile("layer/sub/extra2", std::string(4, 'y'));
  const CLayerPtr spLayer = MakeLayer('a', (dir.path() / "layer").string());
  CChunkPtr spOne = CChunk::Create();
  spOne->AddFile("one", CBWString(64, '1'), 100);
  spOne->SetHash(CBWString(64, 'b'));
  spOne->SetSize(100);
  spOne->SetArchiveSize(40);
  CChunkPtr spTwo = CChunk::Create();
  // Above the signed 32-bit limit of 2147483647 but still below the unsigned one; adding the diff
  // twice passes that limit too.
  spTwo->AddFile("two", CBWString(64, '2'), 3000000000ull);
  spTwo->SetHash(CBWString(64, 'c'));
  spTwo->SetSize(3000000000ull);
  spTwo->SetArchiveSize(2500000000ll);  // above the 32-bit signed range
  spLayer->AddChunk(spOne);
  spLayer->AddChunk(spTwo);
  CLayerDiffPtr spDiff = CLayerDiff::Create(spLayer, MakeLayer('0'), false, false);
  ASSERT_TRUE(spDiff);

  CChangeCost cost(1, 2, 3);
  ASSERT_TRUE(cost.IncChangeCost(spDiff));
  // The call adds to what is there: 1 + 40 + 2500000000 = 2500000041, 2 + 100 + 3000000000 =
  // 3000000102, and 3 + 15 = 18.
  EXPECT_EQ(cost, CChangeCost(1 + 40 + 2500000000ull, 2 + 100 + 3000000000ull, 3 + 15));
  ASSERT_TRUE(cost.IncChangeCost(spDiff));
  // After the second call the first two figures are 5000000081 and 6000000202, which no longer fit
  // in 32 bits, so the totals must be kept in a wider type.
  EXPECT_EQ(cost, CChangeCost(1 + 2 * (40 + 2500000000ull), 2 + 2 * (100 + 3000000000ull), 3 + 2 * 15));
  EXPECT_FALSE(cost.IncChangeCost(nullptr));

  CChangeCost unchanged(5, 6, 7);
  const CLayerPtr spEmpty = MakeLayer('e', (dir.path() / "missing").string());
  // A layer without chunks and without a directory still gives a usable diff; it adds zero to each
  // figure rather than failing.
  ASSERT_TRUE(unchanged.IncChangeCost(CLayerDiff::Create(spEmpty, MakeLayer('0'), false, false)));
  EXPECT_EQ(unchanged, CChangeCost(5, 6, 7));
}

}  // namespace
