// Streams the page host serves to a page object from http:// URLs, against the tests' own
// HTTP server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/apps/plugin/plugin_host_fixture.h"
#include "tests/support/hang_bound.h"
#include "tests/support/test_warehouse.h"

using namespace velmora_test;
using std::chrono::milliseconds;

namespace {

// Parses completely, but names no warehouse: no librarian is asked.
const char* const kVUD = "<update><product name=\"Game\"/><pointer value=\"game/live\"/></update>\n";

class PageHostStreamTest : public PluginHostTest {
 protected:
  void SetUp() override {
    PluginHostTest::SetUp();
    m_pWarehouse = std::make_unique<TestWarehouse>(root() / "server");
    ASSERT_TRUE(m_pWarehouse->Start());
    ASSERT_TRUE(m_pWarehouse->SetKnobs({{"replies",
                                         {{"/pages/game.vud", {{"status", 200}, {"body", kVUD}}},
                                          {"/pages/gone.vud", {{"status", 404}, {"body", "gone"}}}}}}));
    LoadPlugin();
  }
  void TearDown() override {
    m_pHost.reset();
    m_pWarehouse.reset();
    PluginHostTest::TearDown();
  }
  std::string URL(const std::string& strPath) const {
    return "http://127.0.0.1:" + std::to_string(m_pWarehouse->WarehousePort()) + strPath;
  }
  std::vector<std::string> EventsOf(const std::string& strURL) const {
    std::vector<std::string> vecEvents;
    for (const std::string& strEvent : m_pHost->StreamEvents())
      if (strEvent.rfind(strURL + " ", 0) == 0) vecEvents.push_back(strEvent.substr(strURL.size() + 1));
    return vecEvents;
  }

  std::unique_ptr<TestWarehouse> m_pWarehouse;
};

TEST_F(PageHostStreamTest, ServesHttpBodiesInPiecesAndFailsToOpenOnAnErrorStatus) {
  const std::string strGood = URL("/pages/game.vud");
  const std::string strGone = URL("/pages/gone.vud");
  CPageHost::StreamOptions objOptions;
  objOptions.nPieceSize = 40;
  m_pHost->SetStreamOptions(strGood, objOptions);
  CreatePage("good", kMimeUpdate, {{"data", FB::variant(strGood)}});
  CreatePage("gone", kMimeUpdate, {{"data", FB::variant(strGone)}});
  ASSERT_TRUE(m_pHost->AttachWindow("good", 10, 10));
  ASSERT_TRUE(m_pHost->AttachWindow("gone", 10, 10));
  ASSERT_TRUE(m_pHost->RunUntil(
      [&] {
        return !EventsOf(strGood).empty() && EventsOf(strGood).back() == "detached -> true" &&
               !EventsOf(strGone).empty() && EventsOf(strGone).back() == "detached -> true";
      },
      HangBound(milliseconds(30000))));
  // 68 bytes in pieces of 40: two data events. The second completes the document, which
  // names no warehouse, so no petition can start and that piece is answered false.
  EXPECT_EQ(EventsOf(strGood),
            (std::vector<std::string>{"attached -> true", "created -> true", "opened -> true", "data -> true",
                                      "data -> false", "completed -> true", "destroyed -> true", "detached -> true"}));
  EXPECT_EQ(EventsOf(strGone), (std::vector<std::string>{"attached -> true", "created -> true", "failed_open -> true",
                                                         "destroyed -> true", "detached -> true"}));
  // Read, but without a warehouse nothing is filed: the page stays not ready.
  EXPECT_EQ(Call("good", "isReady"), FB::variant(false));
}

}  // namespace
