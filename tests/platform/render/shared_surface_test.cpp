/*
 * Tests pixel surfaces held in POSIX shared memory, through the SharedSurface class and through
 * the VXSurface C calls. Surfaces are filled with a pattern that depends on position, then read
 * back through a second lookup, here or in a helper process that gets the identifier from an
 * environment variable. Whether a surface's name still exists is checked as a file under /dev/shm.
 * Hand-made objects under surface names give lookup and orphan removal headers chosen field by
 * field.
 */
#include "platform/render/shared_surface.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/helper_process.h"
#include "velmora_surface.h"

namespace {

using platform::SharedSurface;

// Carries the identifier, in decimal, from ReadInAnotherProcess to the helper test
// DISABLED_ReadPattern.
constexpr const char* kIdVar = "VELMORA_SHARED_SURFACE_TEST_ID";

// Linux shows shared memory objects as files in /dev/shm. The object name has to bring its own
// leading slash, since none is added here.
std::string ShmPath(uint32_t uId) { return "/dev/shm" + SharedSurface::ObjectName(uId); }

// The pattern both processes agree on: each pixel says where it is.
uint8_t PatternByte(int x, int y, int channel) { return static_cast<uint8_t>(x * 7 + y * 13 + channel); }

// Fills width * 4 bytes of each row and leaves any padding after them alone. Pixel (2, 1), channel
// 3 gets 2 * 7 + 1 * 13 + 3 = 30.
void WritePattern(SharedSurface& surface) {
  for (int y = 0; y < surface.GetHeight(); ++y) {
    // Rows are stepped by the surface's own row length, which may be more than width * 4.
    uint8_t* pRow = surface.GetBaseAddress() + static_cast<size_t>(y) * surface.GetBytesPerRow();
    for (int x = 0; x < surface.GetWidth(); ++x)
      for (int c = 0; c < 4; ++c) pRow[x * 4 + c] = PatternByte(x, y, c);
  }
}

// Takes a bare pointer and row length, so that mappings from the class and from the C interface go
// through the same check.
bool PatternMatches(const uint8_t* pBase, size_t nBytesPerRow, int nWidth, int nHeight) {
  for (int y = 0; y < nHeight; ++y)
    for (int x = 0; x < nWidth; ++x)
      for (int c = 0; c < 4; ++c)
        if (pBase[static_cast<size_t>(y) * nBytesPerRow + x * 4 + c] != PatternByte(x, y, c)) return false;
  return true;
}

TEST(SharedSurfaceTest, CreateLookUpAndRelease) {
  int nError = 0;
  auto spSurface = SharedSurface::Create(5, 3, nError);
  ASSERT_NE(spSurface, nullptr) << std::strerror(nError);
  const uint32_t uId = spSurface->GetId();
  EXPECT_NE(uId, 0u);
  EXPECT_EQ(spSurface->GetWidth(), 5);
  EXPECT_EQ(spSurface->GetHeight(), 3);
  // A lower bound only: rows may be padded beyond the 20 bytes that five pixels need.
  EXPECT_GE(spSurface->GetBytesPerRow(), 5u * 4);

  // Named for this user, readable by nobody else.
  EXPECT_NE(SharedSurface::ObjectName(uId).find("-" + std::to_string(geteuid()) + "-"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(ShmPath(uId).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  WritePattern(*spSurface);
  spSurface->IncrementFrameCounter();
  // A second lookup in the same process: what the reader sees must have come through the shared
  // object, not through spSurface.
  auto spReader = SharedSurface::Lookup(uId, nError);
  ASSERT_NE(spReader, nullptr) << std::strerror(nError);
  EXPECT_FALSE(spReader->IsCreator());
  EXPECT_EQ(spReader->GetWidth(), 5);
  EXPECT_EQ(spReader->GetHeight(), 3);
  EXPECT_EQ(spReader->GetFrameCounter(), 1u);
  EXPECT_TRUE(PatternMatches(spReader->GetBaseAddress(), spReader->GetBytesPerRow(), 5, 3));

  // The creator's release removes the name; a reader keeps its pixels.
  spSurface.reset();
  EXPECT_FALSE(std::filesystem::exists(ShmPath(uId)));
  EXPECT_EQ(SharedSurface::Lookup(uId, nError), nullptr);
  EXPECT_EQ(nError, ENOENT);
  // Unlinking takes away only the name; the memory stays until its last mapping goes, so this
  // pointer is still valid.
  EXPECT_TRUE(PatternMatches(spReader->GetBaseAddress(), spReader->GetBytesPerRow(), 5, 3));
  spReader.reset();
  EXPECT_FALSE(std::filesystem::exists(ShmPath(uId)));
}

TEST(SharedSurfaceTest, RefusesBadSizesAndUnknownIds) {
  int nError = 0;
  // Zero on either side, a negative side, and one more than the largest side allowed.
  for (auto [w, h] : {std::pair{0, 1}, std::pair{1, 0}, std::pair{-1, 5}, std::pair{SharedSurface::kMaxSide + 1, 1}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    EXPECT_EQ(SharedSurface::Create(w, h, nError), nullptr);
    EXPECT_EQ(nError, EINVAL);
  }
  // Zero is no surface's identifier, so it can stand for "none" in both interfaces.
  EXPECT_EQ(SharedSurface::Lookup(0, nError), nullptr);
  EXPECT_EQ(VXSurfaceCreate(0, 10), nullptr);
  EXPECT_EQ(VXSurfaceLookup(0), nullptr);
  // The C calls must accept null: a width of 0, and a release that does nothing.
  EXPECT_EQ(VXSurfaceGetWidth(nullptr), 0);
  VXSurfaceRelease(nullptr);
}

TEST(SharedSurfaceTest, IdentifiersAreDistinctAndNamesDoNotOutliveTheirSurfaces) {
  std::set<uint32_t> ids;
  {
    // All 32 surfaces stay alive together, so an identifier cannot be given out again within the
    // loop.
    std::vector<std::unique_ptr<SharedSurface>> surfaces;
    for (int i = 0; i < 32; ++i) {
      int nError = 0;
      surfaces.push_back(SharedSurface::Create(2, 2, nError));
      ASSERT_NE(surfaces.back(), nullptr);
      ids.insert(surfaces.back()->GetId());
    }
    // A set drops duplicates, so a full count means that all the identifiers differ.
    EXPECT_EQ(ids.size(), 32u);
    EXPECT_EQ(ids.count(0), 0u);
  }
  for (uint32_t uId : ids) EXPECT_FALSE(std::filesystem::exists(ShmPath(uId))) << uId;

  // The same through the module writers' interface.
  VXSurface* pSurface = VXSurfaceCreate(3, 3);
  ASSERT_NE(pSurface, nullptr);
  const uint32_t uId = VXSurfaceGetID(pSurface);
  EXPECT_TRUE(std::filesystem::exists(ShmPath(uId)));
  VXSurfaceRelease(pSurface);
  EXPECT_FALSE(std::filesystem::exists(ShmPath(uId)));
}

// The other process looks the surface up through the module writers' C interface.
TEST(SharedSurfaceTest, ReadInAnotherProcess) {
  int nError = 0;
  // A row holds 37 * 4 = 148 bytes of pixels; where rows are padded, a reader that ignores the row
  // length fails the pattern.
  auto spSurface = SharedSurface::Create(37, 11, nError);
  ASSERT_NE(spSurface, nullptr);
  WritePattern(*spSurface);
  spSurface->IncrementFrameCounter();
  spSurface->IncrementFrameCounter();
  // Set before the spawn for the child to inherit, and removed before the assertion below, so that
  // a failed spawn does not leave it behind.
  setenv(kIdVar, std::to_string(spSurface->GetId()).c_str(), 1);
  pid_t pid = 0;
  const int nSpawn = velmora_test::SpawnHelperTest("SharedSurfaceHelper.DISABLED_ReadPattern", nullptr, pid);
  unsetenv(kIdVar);
  ASSERT_EQ(nSpawn, 0);
  // spSurface must live until the child has ended, because its release removes the name the child
  // looks up.
  EXPECT_TRUE(velmora_test::WaitForSuccess(pid));
}

// The DISABLED_ prefix keeps this out of ordinary runs, where the variable is not set and the
// first assertion would fail.
TEST(SharedSurfaceHelper, DISABLED_ReadPattern) {
  const char* szId = std::getenv(kIdVar);
  ASSERT_NE(szId, nullptr);
  VXSurface* pSurface = VXSurfaceLookup(static_cast<uint32_t>(std::strtoul(szId, nullptr, 10)));
  ASSERT_NE(pSurface, nullptr);
  EXPECT_EQ(VXSurfaceGetWidth(pSurface), 37);
  EXPECT_EQ(VXSurfaceGetHeight(pSurface), 11);
  EXPECT_EQ(VXSurfaceGetFrameCounter(pSurface), 2u);
  EXPECT_TRUE(PatternMatches(static_cast<const uint8_t*>(VXSurfaceGetBaseAddress(pSurface)),
                             VXSurfaceGetBytesPerRow(pSurface), 37, 11));
  VXSurfaceRelease(pSurface);
}

// An object under a surface name whose header lies about what it holds.
class PlantedObject {
 public:
  PlantedObject(const SharedSurface::Header& header, size_t nObjectBytes) {
    int nError = 0;
    // A free identifier: make a surface and take over its name once it is gone.
    m_uId = SharedSurface::Create(1, 1, nError)->GetId();
    const std::string strName = SharedSurface::ObjectName(m_uId);
    // O_EXCL makes this fail, rather than open another's object, if the name has been taken in the
    // meantime.
    const int fd = shm_open(strName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) throw std::runtime_error("shm_open");
    // The bytes added by ftruncate read as zero, so the planted pixels are all zero.
    if (ftruncate(fd, static_cast<off_t>(nObjectBytes)) != 0) throw std::runtime_error("ftruncate");
    // Writes no more than the object holds: a whole header would make a shorter object grow and
    // spoil the "smaller than a header" case.
    const size_t nWrite = std::min(nObjectBytes, sizeof(header));
    if (nWrite > 0 && pwrite(fd, &header, nWrite, 0) != static_cast<ssize_t>(nWrite))
      throw std::runtime_error("pwrite");
    close(fd);
  }
  // RemoveOrphans may have removed the name already; the failure of a second unlink is ignored.
  ~PlantedObject() { shm_unlink(SharedSurface::ObjectName(m_uId).c_str()); }
  uint32_t GetId() const { return m_uId; }

 private:
  uint32_t m_uId = 0;
};

TEST(SharedSurfaceTest, RefusesHeadersThatDoNotFitTheObject) {
  SharedSurface::Header good{};
  good.uMagic = SharedSurface::kMagic;
  good.uVersion = SharedSurface::kVersion;
  good.uWidth = 16;
  good.uHeight = 8;
  good.uBytesPerRow = 64;
  good.uPixelFormat = SharedSurface::kPixelFormatBGRA;
  // Exactly eight rows of 64 bytes after the header, with no spare byte, so one byte less or one
  // row more no longer fits.
  const size_t nGoodBytes = SharedSurface::kHeaderBytes + 8 * 64;

  struct Case {
    const char* name;
    void (*change)(SharedSurface::Header&);
    size_t nObjectBytes;
    bool bAccepted;
  };
  // Each case after the first breaks one thing. Height 9 needs 576 bytes where 512 exist. Rows of
  // 0x80000000 bytes times 8 come to 2^34, which is 0 in 32 bits, so a size check done in 32 bits
  // would wrongly accept them.
  const Case kCases[] = {
      {"valid", [](SharedSurface::Header&) {}, nGoodBytes, true},
      {"object one byte short", [](SharedSurface::Header&) {}, nGoodBytes - 1, false},
      {"height larger than the object", [](SharedSurface::Header& h) { h.uHeight = 9; }, nGoodBytes, false},
      {"rows longer than the object", [](SharedSurface::Header& h) { h.uBytesPerRow = 0x80000000u; }, nGoodBytes,
       false},
      {"huge height", [](SharedSurface::Header& h) { h.uHeight = 0xffffffffu; }, nGoodBytes, false},
      {"zero width", [](SharedSurface::Header& h) { h.uWidth = 0; }, nGoodBytes, false},
      {"zero height", [](SharedSurface::Header& h) { h.uHeight = 0; }, nGoodBytes, false},
      {"rows shorter than width * 4", [](SharedSurface::Header& h) { h.uBytesPerRow = 63; }, nGoodBytes, false},
      {"wrong magic", [](SharedSurface::Header& h) { h.uMagic ^= 1; }, nGoodBytes, false},
      {"wrong version", [](SharedSurface::Header& h) { h.uVersion = 2; }, nGoodBytes, false},
      {"other pixel format", [](SharedSurface::Header& h) { h.uPixelFormat = 0x41424752u; }, nGoodBytes, false},
      {"smaller than a header", [](SharedSurface::Header&) {}, SharedSurface::kHeaderBytes - 1, false},
      {"empty object", [](SharedSurface::Header&) {}, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SharedSurface::Header header = good;
    c.change(header);
    PlantedObject planted(header, c.nObjectBytes);
    int nError = 0;
    auto spFound = SharedSurface::Lookup(planted.GetId(), nError);
    EXPECT_EQ(spFound != nullptr, c.bAccepted);
    if (!c.bAccepted) {
      EXPECT_EQ(nError, EINVAL);
    }
    if (spFound) {
      // Every row of an accepted surface can be read.
      const uint8_t* pLast = spFound->GetBaseAddress() + (spFound->GetHeight() - 1) * spFound->GetBytesPerRow();
      // For the valid case this is byte 7 * 64 + 63 = 511, the last one of the object's 512 pixel
      // bytes.
      EXPECT_EQ(pLast[spFound->GetWidth() * 4 - 1], 0);
    }
  }
}

TEST(SharedSurfaceTest, OnlySurfacesOfEndedCreatorsAreOrphans) {
  // A creator that has ended: a child that exits at once and is reaped.
  pid_t pidEnded = -1;
  char szTrue[] = "/bin/true";
  char* argv[] = {szTrue, nullptr};
  ASSERT_EQ(posix_spawn(&pidEnded, szTrue, nullptr, nullptr, argv, nullptr), 0);
  // Until it is reaped, an ended child remains as a zombie and its process id still exists.
  ASSERT_EQ(waitpid(pidEnded, nullptr, 0), pidEnded);

  // The header fits its object, so only the creator's id and the magic decide between the cases.
  SharedSurface::Header header{};
  header.uMagic = SharedSurface::kMagic;
  header.uVersion = SharedSurface::kVersion;
  header.uWidth = 1;
  header.uHeight = 1;
  header.uBytesPerRow = 64;
  header.uPixelFormat = SharedSurface::kPixelFormatBGRA;
  const size_t nBytes = SharedSurface::kHeaderBytes + 64;
  struct Case {
    const char* szName;
    int32_t nCreatorPid;
    uint32_t uMagic;
    bool bOrphan;
  };
  // Process 1 belongs to root: an ordinary user who sends it a signal gets EPERM, which still
  // means that it is running.
  const Case kCases[] = {
      {"ended creator", static_cast<int32_t>(pidEnded), SharedSurface::kMagic, true},
      {"this process", static_cast<int32_t>(getpid()), SharedSurface::kMagic, false},
      {"another running process", 1, SharedSurface::kMagic, false},
      {"no creator", 0, SharedSurface::kMagic, false},
      {"still being made (no magic yet)", static_cast<int32_t>(pidEnded), 0, false},
  };
  // Held by pointer because a growing vector would copy the objects and destroy the old ones, and
  // each destructor unlinks its name.
  std::vector<std::unique_ptr<PlantedObject>> vecPlanted;
  for (const Case& c : kCases) {
    header.nCreatorPid = c.nCreatorPid;
    header.uMagic = c.uMagic;
    vecPlanted.push_back(std::make_unique<PlantedObject>(header, nBytes));
  }
  int nError = 0;
  auto spOwn = SharedSurface::Create(2, 2, nError);
  ASSERT_NE(spOwn, nullptr);

  // Not exactly one: orphans left by other runs on the same machine may be removed as well.
  EXPECT_GE(SharedSurface::RemoveOrphans(), 1);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].szName);
    EXPECT_EQ(std::filesystem::exists(ShmPath(vecPlanted[i]->GetId())), !kCases[i].bOrphan);
  }
  // A surface made by Create in this running process must survive the same sweep as the planted
  // ones.
  EXPECT_TRUE(std::filesystem::exists(ShmPath(spOwn->GetId())));
}

}  // namespace
