// The three warehouse requests: resolve a product reference to a product description,
// fill the chunk lists of a product's layers, and download one chunk archive. Created only
// by CContentWarehouseClient; MakeRequest runs on its request thread.
//
// Everything a reply names that later becomes a path (product names, layer, playable and
// chunk hashes, file paths, chunk addresses) is checked here; a reply that fails a check
// fails its request.
#pragma once

#include <memory>
#include <string>

#include "common/text/bw_string.h"
#include "core/model/chunk.h"
#include "core/model/cw_product_ref.h"
#include "core/model/product.h"
#include "core/warehouse/content_warehouse_request.h"

class CChangeProgress;
namespace platform {
class HeldFolder;
struct FileIdentity;
}  // namespace platform

class CCWReq_ResolveProductRef : public CContentWarehouseRequest {
 public:
  CCWReq_ResolveProductRef(CContentWarehouseClient* pCWClient, const CCWProductRef& refProduct);
  bool MakeRequest(CContentWarehouseClient* pCWClient) override;
  // Empty until a call succeeded.
  CProductPtr GetProduct() const { return m_spProduct; }

 private:
  CCWProductRef m_refProduct;
  CProductPtr m_spProduct;
};

class CCWReq_ResolveLayers : public CContentWarehouseRequest {
 public:
  CCWReq_ResolveLayers(CContentWarehouseClient* pCWClient, const CProductPtr& spProduct);
  // Fills the product's layers that have no chunk list yet, in place.
  bool MakeRequest(CContentWarehouseClient* pCWClient) override;

 private:
  CProductPtr m_spProduct;
};

// The archive goes into a folder held open by whoever made the request (the layer's archives
// folder, shared with the plan's reads and removals there): its name there is the chunk's
// hash, and it is created there exclusively, through no link, never by a path.
class CCWReq_DownloadChunk : public CContentWarehouseRequest {
 public:
  CCWReq_DownloadChunk(CContentWarehouseClient* pCWClient, const CBWString& strProductName, const CChunkPtr& spChunk,
                       std::shared_ptr<const platform::HeldFolder> spArchives, CChangeProgress* pProgress);
  // Writes the archive named by the chunk's hash in the archives folder. A regular file there
  // of the listed size (an earlier try's whole archive) is kept; anything else under the name
  // (an archive not whole, a link) is removed first, as the entry it is. A try that fails
  // leaves no file of its own behind but a whole one (of the listed size, its transfer
  // failed only after its last byte), which the next try keeps.
  bool MakeRequest(CContentWarehouseClient* pCWClient) override;
  // Once the request has failed: the system's reason when the archive could not be written
  // here (the request is then not tried again and the partial archive is gone); empty when
  // the warehouse was at fault.
  const CBWString& GetWriteError() const { return m_strWriteError; }
  // Once the request has failed with no write error: for the plan's failure line, which of
  // its requests failed (the warehouse's list of chunk servers, or the archive from a chunk
  // server) and what is known of why. rStrWarehouse names the warehouse ("the warehouse at
  // host:port").
  CBWString DescribeFailure(const CBWString& rStrWarehouse) const;
  // The archive was thrown away (it failed its check): the bytes this request added to the
  // downloaded count leave it. The creator's thread, once the request has SUCCEEDED; a failed
  // try takes its own bytes out.
  void WithdrawProgress();

 private:
  bool FailHere(const CBWString& rStrWhy);
  // The archive of uBytes is here whole: counted as downloaded.
  void CountProgress(uint64_t uBytes);

  // What a try wrote of the archive and cannot be used goes, through the folder, only while
  // the name still holds the file the try made (rCreated: its device and inode). With
  // bKeepWhole a file of the listed size stays for the next try, which keeps it.
  void RemovePartialArchive(const std::string& strName, const platform::FileIdentity& rCreated, bool bKeepWhole) const;

  CBWString m_strProductName;
  CChunkPtr m_spChunk;
  const std::shared_ptr<const platform::HeldFolder> m_spArchives;
  CChangeProgress* m_pProgress;
  CBWString m_strWriteError;
  int m_nAddressIndex = -1;
  // The last try failed asking the warehouse for its chunk servers. Written on the request
  // thread before the state is set, as GetFailure's text is.
  bool m_bLocationsFailed = false;
  // What this request has in the downloaded count.
  uint64_t m_uBytesCounted = 0;
};
