// The page host program run as a child, driven by a script file: its answers on standard
// output and the plug-in's log lines on standard error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs the page host program on a script of JSON commands through the shell and checks what it
// answers and logs. Run writes the script, waits for the program to end, then keeps its exit
// status and standard error in the fixture and returns the parsed lines of standard output.
// Answers are matched to commands by position alone, so adding or removing a command shifts the
// indexes of those after it.
class PageHostProgramTest : public velmora_test::TempDirTest {
 protected:
  // Runs the script; the answers, one parsed line each.
  std::vector<json::Value> Run(const std::string& strScript) {
    const auto script = m_dir->WriteFile("script.jsonl", strScript);
    // The single quotes keep paths with spaces whole, and timeout ends a host that hangs after 60
    // seconds instead of blocking the test run.
    const std::string strCommand =
        std::string("timeout 60 '") + VELMORA_PAGE_HOST + "' --plugin '" + VELMORA_PLUGIN_LIBRARY +
        "' --program-dir '" + root().string() + "' --machine-folder '" + machineAppSupport().string() + "' --script '" +
        script.string() + "' >'" + (root() / "out").string() + "' 2>'" + (root() / "err").string() + "'";
    // This is the wait status, not the plain exit code: an exit code of 1 arrives as 256. Only 0
    // can be compared directly, and it means a normal, successful end.
    m_nExit = std::system(strCommand.c_str());
    m_strErr = velmora_test::ReadFile(root() / "err");
    std::vector<json::Value> vecAnswers;
    std::istringstream out(velmora_test::ReadFile(root() / "out"));
    for (std::string strLine; std::getline(out, strLine);) vecAnswers.push_back(json::Value::parse(strLine));
    return vecAnswers;
  }
  int m_nExit = -1;
  std::string m_strErr;
};

TEST_F(PageHostProgramTest, RunsAScriptAndPrintsOneAnswerPerCommand) {
  const std::string strMissing = "file://" + (root() / "missing.vud").string();
  // The comment and the blank line get no answer, while the malformed line and the unknown command
  // do, which makes 16 answers, from 0 for info to 15 for "fly". The run command comes before
  // stream_events so that the host's loop has time to deliver the events of the missing file.
  const std::vector<json::Value> vecAnswers = Run(
      "{\"cmd\":\"info\"}\n"
      "# comments and blank lines are skipped\n\n"
      "{\"cmd\":\"description\",\"mime\":\"text/html\"}\n"
      "{\"cmd\":\"create\",\"id\":\"x\",\"mime\":\"text/html\"}\n"
      "{\"cmd\":\"create\",\"id\":\"v\",\"mime\":\"application/x-velmora-version-check\"}\n"
      "{\"cmd\":\"call\",\"id\":\"v\",\"method\":\"getReleaseInstallState\",\"args\":[\"Game\"]}\n"
      "{\"cmd\":\"call\",\"id\":\"v\",\"method\":\"getPlayerVersion\",\"args\":[1]}\n"
      "{\"cmd\":\"attach\",\"id\":\"v\",\"width\":40,\"height\":30}\n"
      "{\"cmd\":\"mouse\",\"id\":\"v\",\"type\":\"down\",\"x\":3,\"y\":4}\n"
      "{\"cmd\":\"key\",\"id\":\"v\",\"type\":\"down\",\"key\":65}\n"
      "{\"cmd\":\"create\",\"id\":\"u\",\"mime\":\"application/x-velmora-update-playable\",\"params\":{\"data\":\"" +
      strMissing +
      "\"}}\n"
      "{\"cmd\":\"attach\",\"id\":\"u\",\"width\":40,\"height\":30}\n"
      "{\"cmd\":\"run\",\"ms\":300}\n"
      "{\"cmd\":\"stream_events\"}\n"
      "{\"cmd\":\"wait\",\"id\":\"u\",\"method\":\"isReady\",\"equals\":true,\"timeout_ms\":100}\n"
      "not json\n"
      "{\"cmd\":\"fly\"}\n");
  // The failing commands in the script do not change the exit status; they show only in their
  // answers.
  EXPECT_EQ(m_nExit, 0);
  ASSERT_EQ(vecAnswers.size(), 16u);
  EXPECT_EQ(vecAnswers[0]["name"], "Velmora Player");
  EXPECT_EQ(vecAnswers[1]["description"], "Unknown Description");
  // One argument was passed where two are expected: the call still returns a result, and the usage
  // goes to the log, checked below.
  EXPECT_EQ(vecAnswers[4]["result"], "FAILED");
  EXPECT_TRUE(vecAnswers[5].contains("error"));  // a script error, not a result
  // The version check page takes neither the window nor mouse or key input, in contrast to the
  // update page at index 10.
  EXPECT_EQ(vecAnswers[6]["handled"], false);
  EXPECT_EQ(vecAnswers[7]["handled"], false);
  EXPECT_EQ(vecAnswers[8]["handled"], false);
  EXPECT_EQ(vecAnswers[10]["handled"], true);  // the descriptor is requested
  const json::Value& events = vecAnswers[12]["events"];
  ASSERT_EQ(events.size(), 5u);
  // An entry is the URL, the event and the page's reply to it. The failed opening is third of
  // five, as for the 404 page in PageHostStreamTest.
  EXPECT_EQ(events[2], strMissing + " failed_open -> true");
  // A wait that runs out reports the error together with the last value it saw, here false.
  EXPECT_EQ(vecAnswers[13]["error"], "timed out");
  EXPECT_EQ(vecAnswers[13]["result"], false);
  EXPECT_TRUE(vecAnswers[14].contains("error"));
  EXPECT_EQ(vecAnswers[15]["error"], "unknown command 'fly'");

  // The plug-in's log lines.
  EXPECT_NE(m_strErr.find("Unexpected mimetype: 'text/html'"), std::string::npos);
  EXPECT_NE(m_strErr.find("Expected 2 arguments. Got 1. Usage: versioncheck.getReleaseInstallState(product_name, "
                          "release_version)"),
            std::string::npos);
  EXPECT_NE(m_strErr.find("Downloading VUD from: " + strMissing), std::string::npos);
}

}  // namespace
