// Hostile names from documents and archives reach nothing outside the folder that should
// hold them: each name of a table goes through the chunk archive extractor and through the
// chunks, layers and product document readers (and what the system then does with the
// files they list: hash, uninstall), while a snapshot of the surrounding folder tree shows
// that nothing outside the layer folder was created, changed or removed.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/content_files/layers_xml_parser.h"
#include "core/content_files/product_xml_parser.h"
#include "core/model/chunk.h"
#include "core/model/layer.h"
#include "core/model/product.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using velmora_test::ReadFile;

namespace {

// Type, size and content of every entry below a folder (links are not followed).
using Snapshot = std::map<std::string, std::string>;

Snapshot TakeSnapshot(const fs::path& root, const fs::path& skip) {
  Snapshot snapshot;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    if (path == skip) {
      it.disable_recursion_pending();
      continue;
    }
    const fs::file_status status = fs::symlink_status(path);
    std::string strEntry;
    if (fs::is_symlink(status))
      strEntry = "link:" + fs::read_symlink(path).string();
    else if (fs::is_directory(status))
      strEntry = "dir";
    else
      strEntry = "file:" + ReadFile(path);
    snapshot[fs::relative(path, root).string()] = strEntry;
  }
  return snapshot;
}

struct HostileName {
  const char* szCase;
  std::string strName;
};

// The names, given the sandbox: "outside/victim.txt" is what an escape would reach.
std::vector<HostileName> HostileNames(const fs::path& sandbox) {
  return {
      {"absolute", (sandbox / "outside" / "victim.txt").string()},
      {"dot dot", ".."},
      {"dot dot file", "../outside/victim.txt"},
      {"climbing out", "a/../../outside/victim.txt"},
      {"deep climb", "a/b/../../../../outside/victim.txt"},
      {"backslashes", "a\\..\\..\\outside\\victim.txt"},
      {"NUL", std::string("victim.txt\0/../../outside/victim.txt", 36)},
      {"very long", std::string(5000, 'n')},
      {"long element chain",
       [] {
         std::string s;
         for (int i = 0; i < 600; ++i) s += "d/";
         return s + "f";
       }()},
      {"invalid UTF-8", "bad\xff\xfe/../../outside/victim.txt"},
      {"through a link out", "link/victim.txt"},
      {"through a link to a file", "filelink"},
      {"link then climb", "link/../outside/victim.txt"},
  };
}

class PathEscapeTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    m_sandbox = root() / "sandbox";
    m_layer = m_sandbox / "products" / "P" / "layer";
    fs::create_directories(m_layer);
    fs::create_directories(m_sandbox / "outside");
    std::ofstream(m_sandbox / "outside" / "victim.txt") << "keep me";
    std::ofstream(m_sandbox / "products" / "P" / "product-neighbour.txt") << "neighbour";
  }

  // Fresh layer folder holding the links a hostile archive or document would use.
  void ResetLayer() {
    fs::remove_all(m_layer);
    fs::create_directories(m_layer);
    fs::create_directory_symlink(m_sandbox / "outside", m_layer / "link");
    fs::create_symlink(m_sandbox / "outside" / "victim.txt", m_layer / "filelink");
  }

  Snapshot Outside() const { return TakeSnapshot(m_sandbox, m_layer); }

  // Writes a chunk archive of one record carrying the name and a few bytes.
  fs::path WriteArchive(const std::string& strName) const {
    std::string strRecords;
    const uint16_t nLen = static_cast<uint16_t>(std::min<size_t>(strName.size(), 65535));
    const uint64_t uSize = 7;
    strRecords.append(reinterpret_cast<const char*>(&nLen), 2);
    strRecords.append(reinterpret_cast<const char*>(&uSize), 8);
    strRecords.append(strName.data(), nLen);
    strRecords += "escaped";
    uLongf size = compressBound(strRecords.size());
    std::string strOut(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(strOut.data()), &size,
                        reinterpret_cast<const Bytef*>(strRecords.data()), strRecords.size(), 6),
              Z_OK);
    strOut.resize(size);
    const fs::path path = root() / "archive.z";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << strOut;
    return path;
  }

  static std::string XmlEscaped(const std::string& strText) {
    std::string strOut;
    for (char c : strText) {
      if (c == '"')
        strOut += "&quot;";
      else if (c == '&')
        strOut += "&amp;";
      else if (c == '<')
        strOut += "&lt;";
      else
        strOut += c;
    }
    return strOut;
  }

  fs::path m_sandbox;
  fs::path m_layer;
};

TEST_F(PathEscapeTest, ArchiveExtractorKeepsEveryRecordInsideTheLayer) {
  for (const HostileName& name : HostileNames(m_sandbox)) {
    SCOPED_TRACE(name.szCase);
    ResetLayer();
    const Snapshot before = Outside();
    CChunkPtr spChunk =
        CChunk::ExtractArchive(CBWString(WriteArchive(name.strName).string()), CBWString(m_layer.string()));
    // A long name that is a plain relative path is allowed, as long as it stays inside.
    if (spChunk) {
      for (const CChunk::File& file : spChunk->GetFiles()) {
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(m_layer / file.m_strPath.GetUTF8())));
      }
      spChunk->Uninstall();
    }
    EXPECT_EQ(before, Outside());
    EXPECT_EQ(ReadFile(m_sandbox / "outside" / "victim.txt"), "keep me");
  }
}

TEST_F(PathEscapeTest, ChunksDocumentPathsNeverReachOutside) {
  for (const HostileName& name : HostileNames(m_sandbox)) {
    SCOPED_TRACE(name.szCase);
    ResetLayer();
    // XML carries neither NUL nor invalid UTF-8; the reader refuses those documents whole.
    std::ofstream(m_layer / "chunks.xml", std::ios::trunc)
        << "<chunks><chunk hash=\"" << std::string(64, 'c') << "\" size=\"7\"><file path=\"" << XmlEscaped(name.strName)
        << "\" hash=\"" << std::string(64, 'f') << "\" size=\"7\"/></chunk></chunks>";
    const Snapshot before = Outside();
    CLayerPtr spLayer = CLayer::CreateFromExplicitDir(CBWString(m_layer.string()), CBWString(), 0);
    if (spLayer->LoadLayerDir()) {
      // What the system does with a loaded layer's files: hash them, then uninstall.
      for (const CChunkPtr& spChunk : std::vector<CChunkPtr>(spLayer->GetChunks())) {
        CChunk::FileVec vecFiles = spChunk->GetFiles();
        CChunk::ComputeHashesAndSizes(spChunk->GetChunkDir(), vecFiles);
        spLayer->UninstallChunk(spChunk);
      }
    }
    EXPECT_EQ(before, Outside());
  }
}

TEST_F(PathEscapeTest, LayersDocumentPathsNeverReachOutside) {
  for (const HostileName& name : HostileNames(m_sandbox)) {
    SCOPED_TRACE(name.szCase);
    ResetLayer();
    const fs::path doc = root() / "layers.xml";
    std::ofstream(doc, std::ios::trunc) << "<layers><layer hash=\"" << XmlEscaped(name.strName) << "\"><chunk hash=\""
                                        << std::string(64, 'c') << "\" size=\"7\"><file path=\""
                                        << XmlEscaped(name.strName) << "\" size=\"7\"/></chunk></layer></layers>";
    const Snapshot before = Outside();
    SortedLayerMap mapLayers;
    if (CLayersXMLParser::ParseLayerFile(CBWString(doc.string()), mapLayers)) {
      for (const auto& [strHash, spLayer] : mapLayers) {
        // A layer hash names a folder only when it is a real hash.
        EXPECT_FALSE(CLayer::CreateFromHash(CBWString(m_layer.string()), strHash, 7));
        spLayer->SetLayerDir(CBWString(m_layer.string()));
        for (const CChunkPtr& spChunk : std::vector<CChunkPtr>(spLayer->GetChunks())) spLayer->UninstallChunk(spChunk);
      }
    }
    EXPECT_EQ(before, Outside());
  }
}

TEST_F(PathEscapeTest, ProductDocumentLayerFoldersStayInsideTheProduct) {
  const fs::path productDir = m_layer.parent_path();
  for (const HostileName& name : HostileNames(m_sandbox)) {
    SCOPED_TRACE(name.szCase);
    ResetLayer();
    const fs::path doc = root() / "product-in.xml";
    std::ofstream(doc, std::ios::trunc) << "<product name=\"P\"><release version=\"1\"><layer directory=\""
                                        << XmlEscaped(name.strName) << "\" name=\"Data\"/><layer hash=\""
                                        << XmlEscaped(name.strName)
                                        << "\" size=\"1\" name=\"Bin\"/></release></product>";
    const Snapshot before = Outside();
    CProductPtr spProduct = CProduct::Create();
    spProduct->SetProductDirectory(CBWString(productDir.string()));
    spProduct->SetProductFile(CProduct::ms_strDefaultProductFilename);
    const bool bRead = CProductXMLParser::ParseProductFile(CBWString(doc.string()), spProduct);
    const bool bPlain = name.strName.find("..") == std::string::npos && name.strName[0] != '/' &&
                        name.strName.find('\0') == std::string::npos && name.strName.find("\xff") == std::string::npos;
    if (!bPlain) {
      EXPECT_FALSE(bRead);
    }
    EXPECT_EQ(before, Outside());
  }
}

}  // namespace
