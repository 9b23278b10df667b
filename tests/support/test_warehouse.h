// The tests' own content warehouse (test_warehouse.py) run as a child process: an HTTP
// warehouse, an HTTPS chunk server with a CA made at start ("ca-cert.pem") and a proxy
// with Basic authentication, all on loopback. Also publishes folders as products and
// reads the request log. One test thread uses an object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmora_test {

class TestWarehouse {
 public:
  // Serves <folder>/warehouse and keeps its state (CA, ports, request log) in <folder>/state.
  explicit TestWarehouse(const std::filesystem::path& folder);
  ~TestWarehouse();
  TestWarehouse(const TestWarehouse&) = delete;
  TestWarehouse& operator=(const TestWarehouse&) = delete;

  bool Start();
  void Stop();

  int WarehousePort() const { return m_nWarehousePort; }
  int ChunksPort() const { return m_nChunksPort; }
  int ProxyPort() const { return m_nProxyPort; }
  std::filesystem::path CAFile() const { return m_state / "ca-cert.pem"; }
  std::filesystem::path WarehouseDir() const { return m_warehouse; }

  // Publishes every top-level folder of source as one layer, its files grouped into chunks
  // of about uChunkSize bytes (0: the builder's 128 KiB; a file of that size or more is a
  // chunk of its own); a non-empty extensionPath names the release's game module; locales
  // are "name=value" texts. The result holds the playable hash and each layer's hash and
  // chunks (hash, size, archive_size and the files' paths).
  nlohmann::json Build(const std::filesystem::path& source, const std::string& product, const std::string& release,
                       const std::string& playable, const std::string& pointer, const std::string& extensionPath = "",
                       const std::vector<std::string>& locales = {}, uint64_t uChunkSize = 0);
  // Replaces all fault knobs: fail_count and fail_status (the next N requests fail with that
  // status; fail_server limits them to "warehouse" or "chunks"), delay (seconds before each
  // reply; delay_server limits it to "warehouse" or "chunks"), stall and truncate (true or a server name: half the
  // body, then silence or a close; stall_count limits the stalls to the next N replies), corrupt_archives (true: every
  // byte; "one_byte": one bit of the middle byte; "first_try": that bit in the first reply of each archive only),
  // extend_archives (N zero bytes appended), length_delta (the chunk server's Content-Length is off by N, the body
  // whole, then a close), insecure_server_line (an "http://" line in the server list), addresses (the chunk addresses
  // of manifests asked for them), manifest_padding (N spaces in each chunk of a manifest, which a reader skips),
  // replies (path to {status, body, content_type, repeat, prefix}: a body sent once has the content type given; one
  // with a repeat other than 1 is the prefix, then the body repeat times over, streamed as it goes), proxy_mode
  // ("none", "all", "connect"), proxy_user, proxy_password, hold (true or a server name: each reply waits until the
  // knobs are set again, then goes out whole).
  bool SetKnobs(const nlohmann::json& knobs);
  // The body bytes a server ("warehouse" or "chunks") has sent so far; -1 when not known.
  int64_t BytesSent(const std::string& server) const;
  // The replies a server held or delayed (knobs hold, delay) for a client that closed its
  // connection before they went out; -1 when not known.
  int64_t Abandoned(const std::string& server) const;
  // Every request so far: server, method, path, headers ([name, value] pairs), body.
  std::vector<nlohmann::json> Requests() const;
  static std::string Header(const nlohmann::json& request, const std::string& name);

  // Makes an unrelated CA in folder/ca-cert.pem.
  static bool MakeOtherCA(const std::filesystem::path& folder);

  // How long Build may take (60 s unless set; the benchmarks publish larger products).
  void SetBuildTimeLimit(std::chrono::seconds limit) { m_buildLimit = limit; }

 private:
  std::filesystem::path m_warehouse;
  std::filesystem::path m_state;
  pid_t m_pid = -1;
  int m_nStdinFd = -1;
  int m_nWarehousePort = 0;
  int m_nChunksPort = 0;
  int m_nProxyPort = 0;
  std::chrono::seconds m_buildLimit{60};
};

}  // namespace velmora_test
