/*
 * Follows a message from the BW_LOG macros through the installed CLogger to its outputs, and
 * checks the text each layout makes of it. The source's level decides first whether a message is
 * formatted at all; after that each output filters by source and builds its own line. The
 * installed logger and the fatal error output are shared by the whole process, so a test that
 * creates or changes one has to leave nothing behind for the next. Formats and console lines are
 * also called directly, with fixed times, to compare whole lines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "common/logging/log.h"
#include "common/logging/log_output.h"
#include "common/logging/logger_impl.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using velmora_test::LogCapture;

// Records formatted texts of an output with a format, and raw messages otherwise.
class RecordingOutput : public CLogOutput {
 public:
  explicit RecordingOutput(CLogFormatPtr spFormat = nullptr) : CLogOutput(std::move(spFormat)) {}
  using CLogOutput::Output;
  // This override would hide the base's longer Output overload without the using line above. That
  // overload builds the line and hands it to this one.
  void Output(const CBWString& strText) override { texts.emplace_back(strText.data(), strText.size()); }
  std::vector<std::string> texts;
};

// The number is the highest level the source lets through: at 7 info messages pass and debug ones
// do not, at 15 both do.
CLogSource g_sourceA("Test Source A", 7);
CLogSource g_sourceB("Test Source B", 7);
CLogSource g_sourceDebug("Test Debug Source", 15);

TEST(LogLevels, LabelsByRange) {
  struct Case {
    int level;
    const char* label;
  };
  // The cases sit on the edges of the ranges: 6 is the last WARN, 7 the first INFO, 14 the last
  // INFO and 15 the first DEBUG. A negative level has no label of its own.
  const Case kCases[] = {{-1, "????"}, {0, "FAIL"}, {1, "ERROR"}, {3, "ERROR"},  {4, "WARN"},
                         {6, "WARN"},  {7, "INFO"}, {14, "INFO"}, {15, "DEBUG"}, {99, "DEBUG"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.level);
    EXPECT_STREQ(c.label, CLogger::GetLevelString(c.level).c_str());
  }
}

TEST(LogCallSite, LevelIsTestedBeforeFormatting) {
  LogCapture log;
  int nFormatted = 0;
  auto arg = [&] {
    ++nFormatted;
    return "x";
  };
  BW_LOG_INFO(g_sourceA, "info %s", arg());
  BW_LOG_DEBUG(g_sourceA, "debug %s", arg());
  BW_LOG_DEBUG(g_sourceDebug, "debug on a level-15 source %s", arg());
  // Three calls but two evaluations: the macro tests the level before it touches its arguments, so
  // an argument with a side effect may never run.
  EXPECT_EQ(2, nFormatted);
  EXPECT_TRUE(log.Contains("info x"));
  EXPECT_FALSE(log.Contains("debug x"));
  EXPECT_TRUE(log.Contains("debug on a level-15 source x"));
}

// A reason may name a path of several KiB: the message and each form of its line (the
// console's, a format's, an output's own) carry it whole, its end included, on both sides
// of the size formatted on the stack.
TEST(LogCallSite, LongMessagesComeThroughWhole) {
  LogCapture log;
  auto spFormat = CLogFormat_Std::Create(10, 40, 6, 53, false);
  for (const size_t nSize : {size_t(2046), size_t(2047), size_t(2048), size_t(3000), size_t(20000)}) {
    SCOPED_TRACE(nSize);
    // The text is exactly nSize characters and ends in a marker, so a cut end would show. The
    // layouts called directly get that size, while the logged message is 9 longer, for "why: " and
    // " (7)".
    const std::string big = std::string(nSize - 4, 'y') + "tail";
    BW_LOG_ERROR(g_sourceA, "why: %s (%d)", big.c_str(), 7);
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_EQ("why: " + big + " (7)", log.Lines().back().message);

    const std::string strConsole =
        CLogOutput_Std::FormatConsoleLine(std::chrono::seconds(2), 17, "void f()", big.c_str()).c_str();
    // The function column is 50 wide: 8 characters of "void f()" and 42 blanks.
    EXPECT_EQ(std::string("00:00:02.000   17 void f()") + std::string(42, ' ') + big, strConsole);
    const std::string strFormatted =
        spFormat->FormatLogMessage(&g_sourceA, std::chrono::microseconds(0), 1, "f", "f.cpp", 1, big.c_str()).c_str();
    // Compares only the end of the line, the message and the newline the format adds, since the
    // columns before it have their own test.
    EXPECT_EQ(big + "\n", strFormatted.substr(strFormatted.size() - big.size() - 1));
    RecordingOutput out;
    out.Output(&g_sourceA, std::chrono::microseconds(0), 1, "void f()", "f.cpp", 12, big.c_str());
    ASSERT_EQ(1u, out.texts.size());
    EXPECT_EQ("f.cpp(12): void f() " + big, out.texts[0]);
  }
}

TEST(Logger, SecondLoggerWarnsAndDoesNotReplaceTheFirst) {
  LogCapture log;  // installs the first logger when none is there
  ASSERT_TRUE(CLogger::IsInstalled());
  {
    // The warning about the second logger arrives through the first. Leaving this block destroys
    // the second, and that must not uninstall the first.
    CLoggerImpl second;
    EXPECT_TRUE(log.Contains("A CLogger instance already exists."));
  }
  EXPECT_TRUE(CLogger::IsInstalled());
  log.Clear();
  BW_LOG_INFO(g_sourceA, "still here");
  EXPECT_TRUE(log.Contains("still here"));
}

TEST(Logger, WithoutLoggerNothingHappens) {
  // Holds only if the loggers and captures of earlier tests removed what they installed.
  ASSERT_FALSE(CLogger::IsInstalled());
  BW_LOG_ERROR(g_sourceA, "dropped");
  EXPECT_FALSE(CLogger::AddOutput(std::make_shared<RecordingOutput>()));
}

TEST(LogOutput, IncludeAndExcludeSets) {
  // Including a source turns the output into an allow list; with exclusions alone, sources that
  // were not named still pass.
  RecordingOutput onlyA;
  onlyA.IncludeSource(g_sourceA);
  EXPECT_TRUE(onlyA.ShouldOutput(&g_sourceA));
  EXPECT_FALSE(onlyA.ShouldOutput(&g_sourceB));

  RecordingOutput allButB;
  allButB.ExcludeSource(g_sourceB);
  EXPECT_TRUE(allButB.ShouldOutput(&g_sourceA));
  EXPECT_FALSE(allButB.ShouldOutput(&g_sourceB));

  RecordingOutput both;
  both.IncludeSource(g_sourceA);
  both.ExcludeSource(g_sourceA);
  EXPECT_TRUE(both.ShouldOutput(&g_sourceA));  // inclusion wins
}

TEST(LogOutput, WithoutFormatUsesFileLineFunctionMessage) {
  RecordingOutput out;
  out.Output(&g_sourceA, std::chrono::microseconds(0), 1, "void f()", "f.cpp", 12, "boom");
  ASSERT_EQ(1u, out.texts.size());
  EXPECT_EQ("f.cpp(12): void f() boom", out.texts[0]);
}

TEST(LogFormat, ElapsedTimeAndLocalTime) {
  // 3723004000 microseconds are 3600 + 120 + 3 seconds and 4 milliseconds.
  EXPECT_STREQ("01:02:03.004", CLogFormat::FormatTime(std::chrono::microseconds(3723004000LL)).c_str());
  // Less than a millisecond is cut off, not rounded up.
  EXPECT_STREQ("00:00:00.000", CLogFormat::FormatTime(std::chrono::microseconds(999)).c_str());
  const CBWString strLocal = CLogFormat::FormatLocalTime(std::chrono::system_clock::time_point{});
  // The digits depend on the machine's time zone, so only the length, 8 + 1 + 6, and the place of
  // the 'T' are checked.
  EXPECT_EQ(15u, strLocal.size());  // YYYYMMDDTHHMMSS without microseconds
  EXPECT_EQ('T', strLocal[8]);
  const CBWString strMicro =
      CLogFormat::FormatLocalTime(std::chrono::system_clock::time_point{} + std::chrono::microseconds(42));
  // The fraction is padded to six digits and is the same in every time zone.
  EXPECT_TRUE(strMicro.EndsWith(".000042"));
}

TEST(LogFormat, FatalFileLayoutColumns) {
  auto spFormat = CLogFormat_Std::Create(10, 40, 6, 53, false);
  const CBWString strLine = spFormat->FormatLogMessage(&g_sourceA, std::chrono::microseconds(1500000), 1,
                                                       "bool CChunk::Load()", "chunk.cpp", 42, "bad chunk");
  // Built in place: GCC 12 (-O2 and up) warns that moving a temporary string built with +
  // reads past the temporary's short-string buffer.
  std::string expected = "00:00:01.500 ";
  // With their blanks, the level takes 8 + 2 = 10 characters, the file name 9 + 29 + 2 = 40 and
  // the function 19 + 31 + 3 = 53, the widths given to Create.
  expected.append("ERROR(1)  ").append("chunk.cpp").append(29, ' ').append("  ");
  expected.append("  42 ").append("bool CChunk::Load()").append(31, ' ').append("   ").append("bad chunk\n");
  EXPECT_EQ(expected, std::string(strLine.c_str()));

  // Narrow columns are dropped, and a long label is cut to the level width less one.
  auto spNarrow = CLogFormat_Std::Create(4, 2, 1, 3, false);
  // A level width of 4 leaves "ERR" and a blank; the file, line and function columns vanish
  // together with their blanks.
  EXPECT_STREQ("00:00:00.000 ERR msg\n",
               spNarrow->FormatLogMessage(&g_sourceA, std::chrono::microseconds(0), 1, "f", "f.cpp", 1, "msg").c_str());
}

TEST(ConsoleOutput, LineLayout) {
  EXPECT_STREQ("00:00:02.000   17 void f()                                          hello",
               CLogOutput_Std::FormatConsoleLine(std::chrono::seconds(2), 17, "void f()", "hello").c_str());
}

TEST(ConsoleOutput, InstallCountsAndExcludesPrintfSource) {
  CLoggerImpl logger;
  // Installs are counted: after two of them a single Uninstall leaves the console output in place,
  // and the second one removes it.
  CLogOutput_Std::Install(10, 0, 6, 50, false);
  CLogOutput_Std::Install(10, 0, 6, 50, false);
  CLogOutput_Std::Uninstall();
  EXPECT_TRUE(CLogOutput_Std::IsInstalled());

  testing::internal::CaptureStderr();
  BW_LOG_INFO(CLogger::PRINTF_SOURCE, "printf source line");
  BW_LOG_INFO(g_sourceA, "console line");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string::npos, err.find("printf source line"));
  // Finding this line shows the console output was working, so the other line is missing because
  // of its source.
  EXPECT_NE(std::string::npos, err.find("console line"));

  CLogOutput_Std::Uninstall();
  EXPECT_FALSE(CLogOutput_Std::IsInstalled());
}

// The fatal error output outlives a single test, so it is reset on both sides. The base sets up
// the directory first and removes it last, so the final reset comes while the directory still
// exists.
class FatalErrorFileTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ResetFatalErrorOutputForTesting();
  }
  void TearDown() override {
    ResetFatalErrorOutputForTesting();
    TempDirTest::TearDown();
  }
};

TEST_F(FatalErrorFileTest, FirstFailCreatesTheFileAndLaterOnesAppend) {
  CLoggerImpl logger;
  // The first failure announces its file on stderr, and the capture keeps that text for the check
  // below.
  testing::internal::CaptureStderr();
  BW_LOG_FAIL(g_sourceA, "first failure");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("Fatal error(s) will be written to: "));

  const std::filesystem::path dir = userAppSupport() / "Brackwater Software";
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  ASSERT_EQ(1u, files.size());
  const std::string name = files[0].filename().string();
  // Only the fixed start and end of the name are checked; the part between them is left open.
  EXPECT_EQ(0u, name.rfind("FatalErrors_", 0));
  EXPECT_TRUE(CBWString(name.c_str()).EndsWith(".log"));

  BW_LOG_ERROR(g_sourceA, "an error is not fatal");
  BW_LOG_FAIL(g_sourceA, "second failure");
  const std::string content = velmora_test::ReadFile(files[0]);
  // The label is padded to a level column of 10: 7 characters and 3 blanks.
  EXPECT_NE(std::string::npos, content.find("FAIL(0)   "));
  EXPECT_NE(std::string::npos, content.find("first failure\n"));
  EXPECT_NE(std::string::npos, content.find("second failure\n"));
  // Only FAIL messages go to this file; an ERROR logged between two of them must not.
  EXPECT_EQ(std::string::npos, content.find("an error is not fatal"));
}

TEST_F(FatalErrorFileTest, ConcurrentFailuresWriteWholeLines) {
  CLoggerImpl logger;
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) BW_LOG_FAIL(g_sourceA, "thread %d line %d", t, i);
    });
  }
  // All writers have to be done before the file is read, or lines could still be missing.
  for (std::thread& th : threads) th.join();
  testing::internal::GetCapturedStderr();
  CLogOutputPtr spFatal = GetFatalErrorOutput();
  ASSERT_TRUE(spFatal);
  const std::filesystem::path dir = userAppSupport() / "Brackwater Software";
  const std::filesystem::path file = std::filesystem::directory_iterator(dir)->path();
  const std::string content = velmora_test::ReadFile(file);
  // Every line is whole: "<time> FAIL(0) ... thread T line I\n", never two run together.
  std::map<std::string, int> seen;
  size_t nStart = 0;
  while (nStart < content.size()) {
    const size_t nEnd = content.find('\n', nStart);
    // Each line must end in a newline, the last one included, so a write cut short at the end of
    // the file is caught.
    ASSERT_NE(std::string::npos, nEnd);
    const std::string line = content.substr(nStart, nEnd - nStart);
    const size_t nMsg = line.find("thread ");
    ASSERT_NE(std::string::npos, nMsg) << line;
    // A second "thread " would mean that two messages share a line.
    EXPECT_EQ(std::string::npos, line.find("thread ", nMsg + 1)) << line;
    ++seen[line.substr(nMsg)];
    nStart = nEnd + 1;
  }
  // Four threads with 50 messages each, all different. A lost message lowers the count, and a
  // garbled one adds a key of its own.
  EXPECT_EQ(200u, seen.size());
}

}  // namespace
