// CLibrarianChangePlan: the base of every change plan, the librarian's unit of work: one
// kind of change for one key, shared by every petition of that kind and key. It holds the
// attached petitions and their time-outs, the plan's status and the rules by which it
// changes, the warehouse client and disk queue (both made on first use), the installed
// product it loaded and the product it wants, and the authorized flag.
//
// A plan works in rounds, and each round answers the petitions that were there when it
// looked at the disk. A round begins whenever the plan returns to UNKNOWN (it starts, starts
// over, or looks again) and looks once, when it begins to compare the installed layers with
// the ones it wants (NoteLookAtDisk); what it works out and does follows from that look. A
// petition that joins after the look is answered by a later one: the round ends its look
// first (none is thrown away), and one that rests with its cost then looks again, once for
// all who joined, while those it showed the cost keep it; one that changes the disk finishes
// its round, the petitions that were there before the look keep the FINISHED it gave them,
// and the next round begins in the same step (see Step). Besides such a petition, only
// starting over begins a new round, with a new look: a lock set a writer refused or revoked,
// a wait that ends, a play whose game has quit. A plan nobody joins and nothing turns back
// looks once; a look after another of the product, by this plan or another, hashes again
// only the files written since (StartFileHashLook).
//
// Main thread only, except the progress counts of the status, which the warehouse client's
// thread and the disk queue's worker add to. Held by CLibrarianChangePlanPtr, made by a
// kind's Create; petitions are never owned or deleted by the plan.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/text/bw_string.h"
#include "common/util/velmora_operation_queue.h"
#include "core/librarian/librarian_layer_lock.h"
#include "core/librarian/librarian_layer_lock_set.h"
#include "core/librarian/librarian_product.h"
#include "core/model/file_hash_memo.h"
#include "core/model/product.h"
#include "core/protocol/change_plan_status.h"
#include "core/warehouse/content_warehouse_client.h"
#include "core/warehouse/proxy_credentials.h"

class CContentLibrarian;
class CChangePetition;
class CVelmoraOperation;
class CLibrarianChangePlan;
using CLibrarianChangePlanPtr = std::shared_ptr<CLibrarianChangePlan>;

class CLibrarianChangePlan {
 public:
  using Clock = std::chrono::system_clock;

  CLibrarianChangePlan(CContentLibrarian* pLibrarian, const CBWString& rStrCWHost, int nCWPort,
                       const CBWString& strContentSrcDir);
  virtual ~CLibrarianChangePlan();
  CLibrarianChangePlan(const CLibrarianChangePlan&) = delete;
  CLibrarianChangePlan& operator=(const CLibrarianChangePlan&) = delete;

  // One resumable step; false only on a reported error (the engine then turns it to ERROR).
  virtual bool Execute() { return true; }
  // What the engine calls for each step of the plan: resumes a plan that a lock holder let
  // go of (ResumeAfterLockLetGo), begins a new round when a petition joined after the
  // current round's look once that look has ended, and executes. A round that ends FINISHED
  // or READY_TO_START with such a petition waiting has the next round's first step run at
  // once, so that it takes its locks before any other plan steps: the warehouse's answers it
  // keeps still name what is installed.
  // False only on a reported error.
  bool Step();
  // LOAD_SAVES | LOAD_CONTINUE_ON_ERROR.
  virtual uint32_t DefaultLoadProductFlags() const;
  // Returns the kind's helpers to idle; runs whenever the state is set to UNKNOWN.
  virtual void Reset() = 0;
  // The install kind remembers that its content is to be updated even when installed.
  virtual void MarkForceUpdate() {}
  // Whether a new petition may join the plan. A finished plan answered for the disk as it
  // was then and for what its own petitions brought: the next petition gets a plan of its
  // own, which looks at the disk as it is now, while this one keeps answering the petitions
  // it has. A kind that works a stale answer out again for a joining petition
  // (ReviewForNewPetition) takes them all. A plan that has not finished takes every
  // petition, and answers one that came after its look with a later round.
  virtual bool TakesNewPetitions() const { return GetChangeState() != CHANGE_STATE_FINISHED; }
  // A new petition is about to join: the plan looks again at an answer that may have gone
  // stale since it was given (a play found blocked, an install that finished while its
  // content changed after). Called before the petition hands the plan its contribution. A
  // finished plan that keeps its answer answers the petition with it.
  virtual bool ReviewForNewPetition() { return true; }
  // The round's look at the disk has begun: the plan compares the installed layers with
  // the ones it wants. A petition that joins from now on is answered by a later look.
  void NoteLookAtDisk() {
    m_bLookedAtDisk = true;
    m_bAuthorizedAtLook = m_bAuthorized;
  }
  // The memo of the round's look, made as the look begins (main thread): it starts from what
  // the product's last status found (CLibrarianProduct::GetLookFindings), else from the
  // plan's own last look, so that an authorize after a status hashes again only the files
  // written since. A round authorized at its look takes the product's findings: the look
  // after its change, or an authorize with no status before it, reads every byte.
  const CFileHashMemoPtr& StartFileHashLook();
  // The round's look has ended: what a status found is left with the product.
  void EndFileHashLook();
  // The memo of the round's last look, which the files kept from it are checked against.
  const CFileHashMemoPtr& GetFileHashMemo() const { return m_spFileHashMemo; }
  // Whether the round may change the disk: it was authorized before its look, which then
  // looked for the authorizing petition too. An authorization that came after the look is
  // the next round's.
  bool IsRoundAuthorized() const { return m_bAuthorized && (!m_bLookedAtDisk || m_bAuthorizedAtLook); }

  // ---- Petitions and time-outs (engine, main thread) ----
  bool AddPetition(CChangePetition* pPetition);
  bool RemovePetition(CChangePetition* pPetition);
  bool UpdateStatusOfPetitions();
  // Drops the petitions nobody polls; true when the plan itself may be dropped.
  bool IsTimedOut();
  // Hands every petition to the engine as timed out.
  bool ForceTimeOut();
  size_t GetPetitionCount() const { return m_setPetitions.size(); }

  // ---- Warehouse client and proxy credentials ----
  CContentWarehouseClientPtr GetCWClient();
  bool NeedsProxyCredentials() const;
  bool UpdateProxyAuthStatus();
  bool SetProxyCredentials(const CProxyCredentials& rProxyCredentials);

  // ---- Products ----
  bool LoadLibrarianProduct(const CBWString& rStrProduct) {
    return DoLoadLibrarianProduct(rStrProduct, DefaultLoadProductFlags());
  }
  bool LoadLibrarianProduct(const CBWString& rStrProduct, uint32_t uiFlags) {
    return DoLoadLibrarianProduct(rStrProduct, uiFlags);
  }
  // The product the plan wants. A save from the warehouse (bInstalled false) is made a save
  // of the newest installed release that holds only its own layer; what the installed
  // product holds (bInstalled, a play of what is installed) is taken as it is: a save
  // played plays with every layer it keeps, and holds them all.
  bool SetCWProduct(const CProductPtr& spCWProduct, bool bInstalled = false);
  CProductPtr GetCWProduct() const { return m_spCWProduct; }
  CLibrarianProductPtr GetLibrarianProduct() const { return m_spLibrarianProduct; }
  const CBWString& GetContentSrcDir() const { return m_strContentSrcDir; }

  // ---- Status ----
  ChangeState GetChangeState() const { return m_objStatus.m_eState; }
  const CChangePlanStatus& GetStatus() const { return m_objStatus; }
  // The status's byte counters, which downloads and disk operations add to from their threads.
  CChangeProgress* GetProgressCounters() { return &m_objStatus.m_objProgress; }
  // Work found only while the plan runs (a chunk that was to be kept turned out damaged and
  // is fetched after all) is added to the cost, so that the progress stays within it.
  void AddToCost(uint64_t uBytesToDownload, uint64_t uBytesToInstall);
  bool SetStatus(const CChangePlanStatus& rStatus);
  bool SetStatus(ChangeState eState);
  bool UpdateChangeState(ChangeState eState);
  bool UpdateStatus(const CLibrarianLayerLockPtr& spLayerLock);
  bool UpdateStatus(const CLibrarianLayerLockSetPtr& spLayerLockSet);
  // BLOCKED by layer locks of the kinds given (added to those already noted), remembering
  // how many holds on the product's layers had been let go of when the plan was refused.
  void MarkBlockedByLayerLocks(const CChangePlanStatus::LockTypeSet& setBlockedBy);
  // Blocked by layer locks and refused at a known let-go count of its product: the plan
  // waits for a hold on the product's layers to be let go of (see CLibrarianProduct::
  // GetLockLetGoCount), since a step before that would be refused the same way.
  bool IsAwaitingLockLetGo() const;
  // A hold on the product's layers has been let go of since the plan was refused.
  bool HasLockLetGoSinceRefusal() const;
  // Called before each step (Step). A plan that a writer refused started over (see
  // StartOver); once a hold has been let go of it is blocked no more, and reads UNKNOWN
  // while it works its plan out again.
  void ResumeAfterLockLetGo();

  // ---- Disk work ----
  static bool QueueOperation(CVelmoraOperationQueuePtr& rspQueue, CVelmoraOperation* pOperation);
  // On the queue, made with the first operation to wake the engine as each one ends.
  bool QueueOnOwnQueue(CVelmoraOperationQueuePtr& rspQueue, CVelmoraOperation* pOperation);
  // On the plan's own queue, made on first use; its engine ticks as each operation ends.
  bool QueueDiskOperation(CVelmoraOperation* pOperation);
  // Disk work that may run beside the plan's other disk work (one layer of an install among
  // others) goes to one of a few lanes, each a queue of its own: work queued on one lane is
  // done in the order it was queued. NextDiskLane hands the lanes out in turn.
  size_t NextDiskLane();
  // The lane that puts finished layers in place, one after the other: its flushes wait for
  // the disk, and the layers still being unpacked on the other lanes go on meanwhile.
  size_t CommitLane();
  bool QueueDiskOperationOnLane(size_t nLane, CVelmoraOperation* pOperation);

  // ---- Failure ----
  // Notes why the plan is failing: the step it was in and the cause, in words a user can act
  // on. The first note stays; the engine logs it in one line when the plan turns to ERROR.
  void NoteFailure(const CBWString& rStrStep, const CBWString& rStrCause);
  const CBWString& GetFailedStep() const { return m_strFailedStep; }
  const CBWString& GetFailureCause() const { return m_strFailureCause; }
  // The step failed: the plan gives up. At once its transfers are stopped; once they have
  // ended and all of its disk work has too, the kind has the folders its unfinished work
  // made deleted (Abandon), and only once the disk work that queued has ended as well does
  // the plan let go of every lock it holds (Reset) and turn to ERROR. Until then it keeps its locks and the state it
  // had, so that nothing it started still writes where the next holder of those locks will, and a client that reads
  // ERROR finds the content free to play. The engine calls it on every tick while IsGivingUp; a plan giving up is not
  // executed again.
  bool GiveUp();
  bool IsGivingUp() const { return m_bGivingUp; }
  // The service is ending, and no tick follows: the plan's transfers end, and its disk lanes
  // stop after the step each is in (what is queued behind it is dropped). A plan that was
  // giving up, or was changing the disk (IN_PROGRESS), then gives up at once: its clean-up
  // runs (Abandon) and its locks go. Only disk work that clean-up queues is still to end
  // (IsGivingUp stays true until GiveUp, called again, finds it ended).
  void EndForShutdown();
  // Disk work of the plan is queued or under way, on its disk queue or one of its lanes.
  bool HasDiskWork() const;
  // What the plan works on, for log lines: the product, and the warehouse when it has one.
  virtual CBWString DescribeTarget() const;
  // "the warehouse at host:port", for the causes of failed requests.
  CBWString DescribeWarehouse() const;

  // The plan's number in log lines.
  unsigned LogId() const;

  bool m_bAuthorized = false;
  // When the engine last stepped the plan: a plan blocked for another reason than layer
  // locks is stepped again only a tick interval later, however often other plans' events
  // make the engine tick (main thread).
  std::chrono::steady_clock::time_point m_timeLastStep;

 protected:
  // The lanes handed out by NextDiskLane, then the commit lane; made on first use.
  std::vector<CVelmoraOperationQueuePtr>& DiskLanes();
  bool DoLoadLibrarianProduct(const CBWString& rStrProduct, uint32_t uiFlags);
  // What the plan's warehouse client and disk queue call when a job of theirs ends: the
  // engine's next tick begins at once.
  std::function<void()> WakeEngineNotice() const;
  // Logs "from ==> to" when the state changes and resets the plan for UNKNOWN, which begins
  // a new round. A plan that leaves FINISHED for another round leaves the petitions it
  // answered with their answer. A run that reaches FINISHED, whatever it found to do, has
  // the product folder swept of what nothing uses any more.
  void NoteStateChange(ChangeState eNewState);
  // The kind's share of giving up, once the plan's transfers have stopped and its disk work
  // has ended: the deletion of the folders its unfinished work made. Its locks go after,
  // once any disk work it queued on the plan's lanes has ended too.
  virtual void Abandon() {}
  // The service is ending: disk work of the kind that waits for something outside (a file
  // that keeps changing) or goes file by file through a large folder stops at its next
  // step, so that ending the lanes does not wait for it. Called before the lanes end.
  virtual void CutDiskWorkShort() {}
  // Forgets what the plan worked out from the installed product and the warehouse: its
  // product, its cost and its helpers' state, with the locks they hold (UNKNOWN). Its next
  // step works all of it out again from the disk as it is then, as a plan that waited must:
  // the writer it waited for may have installed another release. The petitions and the
  // authorization stay.
  void StartOver();

  CContentLibrarian* m_pLibrarian;
  std::unordered_set<CChangePetition*> m_setPetitions;
  Clock::time_point m_timeLastChange;
  CContentWarehouseClientPtr m_spCWClient;
  CBWString m_strCWHost;
  int m_nCWPort;
  CVelmoraOperationQueuePtr m_spDiskQueue;
  std::vector<CVelmoraOperationQueuePtr> m_vecDiskLanes;
  size_t m_nNextDiskLane = 0;
  CBWString m_strFailedStep;
  CBWString m_strFailureCause;
  bool m_bGivingUp = false;
  // The kind's clean-up of this give-up has run (Abandon is called once).
  bool m_bAbandoned = false;
  CLibrarianProductPtr m_spLibrarianProduct;
  // What the plan wants on disk, worked out from the warehouse's answers and the installed
  // product; it goes whenever the plan starts over.
  CProductPtr m_spCWProduct;
  CChangePlanStatus m_objStatus;
  CBWString m_strContentSrcDir;

 private:
  // A lock refused by the kinds given: the plan starts over when a writer refused it, and
  // waits BLOCKED by them.
  void MarkRefusedByLayerLocks(const CChangePlanStatus::LockTypeSet& setBlockedBy);

  // A new round for the petitions that joined after the current round's look: the plan
  // forgets the look and what it worked out from it, with the locks its helpers hold
  // (UNKNOWN), and keeps the warehouse's answers (its product), which that look did not
  // change. Called only right before the plan's next Execute, which takes the locks again
  // before any other plan steps.
  void LookAgain();
  // The petitions that were there before the round's look, and have no final answer yet,
  // are given the plan's status and added to rSetAnswered: m_setAnsweredPetitions for
  // FINISHED, which they keep whatever the next rounds read; m_setHeldPetitions for
  // READY_TO_START, which they keep while the plan looks again.
  void AnswerPetitionsOfTheRound(std::unordered_set<CChangePetition*>& rSetAnswered);
  // Take the petition, or all of them, out of every set of the plan's.
  void ForgetPetition(CChangePetition* pPetition);
  void ForgetAllPetitions();
  // Gives the petition the plan's status; the first time that shows it the cost, logs how
  // many looks again the plan had made when the petition joined and when it was answered.
  bool GiveStatus(CChangePetition* pPetition);

  // The product's let-go count when the plan was last refused a layer lock.
  std::optional<uint64_t> m_ouLockLetGoCountAtRefusal;
  // The current round has looked at the disk (NoteLookAtDisk), and was authorized then.
  bool m_bLookedAtDisk = false;
  bool m_bAuthorizedAtLook = false;
  CFileHashMemoPtr m_spFileHashMemo = std::make_shared<CFileHashMemo>();
  // Petitions that joined after the current round's look: the next round answers them.
  std::unordered_set<CChangePetition*> m_setLatePetitions;
  // Petitions that an earlier round answered FINISHED: their status copy no longer follows
  // the plan's.
  std::unordered_set<CChangePetition*> m_setAnsweredPetitions;
  // Petitions that the last round answered READY_TO_START with its cost: they keep that
  // answer while the plan looks again for those who joined after, until it has another.
  std::unordered_set<CChangePetition*> m_setHeldPetitions;
  // How often the plan has looked at the disk again (LookAgain), and for each petition not
  // yet shown the cost the count when it joined.
  size_t m_nLooksAgain = 0;
  std::unordered_map<CChangePetition*, size_t> m_mapLooksAtJoining;
};
