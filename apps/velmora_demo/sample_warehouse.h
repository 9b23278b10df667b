// CSampleWarehouse: the tests' content builder and warehouse as children of the demo. The
// builder publishes a folder (every top-level folder one layer) into a warehouse folder;
// the warehouse serves it on loopback, with an HTTPS chunk server whose CA it makes, until
// its standard input closes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/child_program.h"

class CSampleWarehouse {
 public:
  struct Product {
    std::string strName;
    std::string strRelease;
    std::string strPlayable;
    std::string strPointer;        // empty: none
    std::string strExtensionPath;  // empty: none
    std::string strLocale;         // "name=value"; empty: none
  };

  // strScript is the tests' warehouse program; everything goes below folder.
  CSampleWarehouse(std::filesystem::path script, std::filesystem::path folder)
      : m_script(std::move(script)), m_folder(std::move(folder)) {}
  ~CSampleWarehouse() { Stop(); }

  // Publishes the source folder; the builder's JSON report is in BuildReport().
  bool Publish(const std::filesystem::path& source, const Product& rProduct);
  std::filesystem::path BuildReport() const { return m_folder / "build.json"; }
  // Starts serving and waits (up to a minute) until its ports are known.
  bool Serve();
  // Ends the warehouse (closing its input, then signals after a bound); true when it ended
  // by itself.
  bool Stop();

  int Port() const { return m_nPort; }
  std::filesystem::path CAFile() const { return m_folder / "state" / "ca-cert.pem"; }
  std::filesystem::path Log() const { return m_folder / "warehouse.log"; }

 private:
  std::filesystem::path m_script;
  std::filesystem::path m_folder;
  std::unique_ptr<platform::CChildProgram> m_pServer;
  int m_nPort = 0;
};
