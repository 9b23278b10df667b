/*
 * Checks the life of a reference-counted object: it starts unheld at zero, AddRef and Release
 * return the new count, and the Release that reaches zero deletes it. Small subclasses report
 * their destruction through pointers to the test's local variables, since the object itself can't
 * be asked any more. Misuse returns a negative number and logs the object's address.
 */
#include "common/util/ref_object.h"

#include <gtest/gtest.h>

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include "common/text/bw_string.h"
#include "tests/support/log_capture.h"

namespace {

using velmora_test::LogCapture;

// The flag behind the pointer has to outlive the object, because the destructor writes to it.
class CCounted : public CRefObject {
 public:
  explicit CCounted(bool* pDeleted) : m_pDeleted(pDeleted) {}
  ~CCounted() override { *m_pDeleted = true; }

 private:
  bool* m_pDeleted;
};

CBWString AddressText(const char* szFormat, const void* p) {
  // Keeps the low 32 bits to match %08x, so on a 64-bit system 0x7f1234567890 is looked for as
  // 0x34567890.
  return CBWString::FormatString(szFormat, static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p)));
}

TEST(RefObjectTest, LastReleaseDeletesTheObject) {
  bool bDeleted = false;
  CCounted* p = new CCounted(&bDeleted);
  // Creation takes no reference, so an object that is never held is never deleted by Release.
  EXPECT_EQ(p->GetRefCount(), 0);
  EXPECT_EQ(p->AddRef(), 1);
  EXPECT_EQ(p->AddRef(), 2);
  EXPECT_EQ(p->Release(), 1);
  EXPECT_FALSE(bDeleted);
  EXPECT_EQ(p->Release(), 0);
  EXPECT_TRUE(bDeleted);
}

TEST(RefObjectTest, IntrusivePointerOwnsTheObject) {
  bool bDeleted = false;
  {
    // Each pointer adds one reference, giving 2. Deletion goes through the base type and still has
    // to run the derived destructor.
    boost::intrusive_ptr<CRefObject> sp(new CCounted(&bDeleted));
    boost::intrusive_ptr<CRefObject> sp2 = sp;
    EXPECT_EQ(sp->GetRefCount(), 2);
  }
  EXPECT_TRUE(bDeleted);
}

TEST(RefObjectTest, ReleaseOfAnUnheldObjectIsReportedNotFatal) {
  bool bDeleted = false;
  CCounted* p = new CCounted(&bDeleted);
  LogCapture capture;
  EXPECT_EQ(p->Release(), -1);
  EXPECT_FALSE(bDeleted);
  // The failed Release leaves the count at zero and not at -1, so the object could still be held
  // normally.
  EXPECT_EQ(p->GetRefCount(), 0);
  EXPECT_TRUE(capture.Contains(AddressText("Attempt to Release() deleted CRefObject at 0x%08x", p).GetUTF8()));
  EXPECT_EQ(capture.Lines().front().source, "BW Common");
  EXPECT_EQ(capture.Lines().front().level, 1);
  // No Release has deleted the object, so the test does.
  delete p;
}

// A destructor that hands itself out again (as code that passes `this` to an intrusive
// pointer would): the object is already marked deleted, so neither call may count or delete.
class CSelfReferencing : public CRefObject {
 public:
  CSelfReferencing(int* pAddRef, int* pRelease, const void** ppAddress)
      : m_pAddRef(pAddRef), m_pRelease(pRelease), m_ppAddress(ppAddress) {}
  ~CSelfReferencing() override {
    *m_ppAddress = this;
    *m_pAddRef = AddRef();
    *m_pRelease = Release();
  }

 private:
  int* m_pAddRef;
  int* m_pRelease;
  const void** m_ppAddress;
};

TEST(RefObjectTest, DeletedObjectRefusesFurtherReferences) {
  int nAddRef = 0;
  int nRelease = 0;
  const void* pAddress = nullptr;
  CRefObject* p = new CSelfReferencing(&nAddRef, &nRelease, &pAddress);
  EXPECT_EQ(p->AddRef(), 1);
  LogCapture capture;
  // Runs the destructor, whose own AddRef and Release are refused. Were they counted, the inner
  // Release could reach zero again and delete the object twice.
  EXPECT_EQ(p->Release(), 0);
  EXPECT_EQ(nAddRef, -1);
  EXPECT_EQ(nRelease, -1001);
  EXPECT_TRUE(capture.Contains(AddressText("Attempt to AddRef() deleted CRefObject at 0x%08x", pAddress).GetUTF8()));
  EXPECT_TRUE(capture.Contains(AddressText("Attempt to Release() deleted CRefObject at 0x%08x", pAddress).GetUTF8()));
}

TEST(RefObjectTest, CountsStayExactAcrossThreads) {
  bool bDeleted = false;
  CCounted* p = new CCounted(&bDeleted);
  // This reference keeps the count above zero while the threads come and go; without it, one
  // thread's Release could delete the object under the others.
  p->AddRef();
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Holds each thread until all eight have arrived, so their loops overlap.
      start.arrive_and_wait();
      for (int n = 0; n < kRounds; ++n) {
        p->AddRef();
        p->Release();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(bDeleted);
  // After 8 * 20000 = 160000 pairs, one lost update would leave another count.
  EXPECT_EQ(p->GetRefCount(), 1);
  EXPECT_EQ(p->Release(), 0);
  EXPECT_TRUE(bDeleted);
}

}  // namespace
