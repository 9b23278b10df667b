// The game page's status overlay: a white layer over the page's area with a centred text
// (the loading text, or what went wrong), driven by a 0.1-second timer until the game runs.
#include <algorithm>
#include <cinttypes>

#include "apps/plugin/velmora_player.h"
#include "apps/plugin/velmora_pocket.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/plugin_gateway/pocket_status_text.h"
#include "platform/render/vl_transaction.h"

namespace {

constexpr auto kStatusInterval = std::chrono::milliseconds(100);

// ProvideDrawingLayer sets the invalidating model, but a window that uses the plain layer model is
// accepted too. With any other model the overlay operations give up.
bool IsLayerDrawingModel(FB::DrawingModel eModel) {
  return eModel == FB::DrawingModelCoreAnimation || eModel == FB::DrawingModelInvalidatingCoreAnimation;
}

// The whole text, wrapped at word boundaries within the page's width (smaller where it
// would not fit otherwise), its lines centred across and down the page.
void FitStatusText(vl::CTextLayer& rTextLayer, const vl::RectF& pageFrame) {
  const double dWidth = pageFrame.size.width;
  const double dHeight = pageFrame.size.height;
  // Must come before the height is read, since the bounds then give the height of the wrapped
  // text.
  rTextLayer.SizeToFit(dWidth, dHeight);
  const double dTextHeight = rTextLayer.GetBounds().size.height;
  // Text 100 high on a page 600 high starts at (600 - 100) * 0.5 = 250. Text 700 high would start
  // at -50; the maximum makes that 0, so the first line stays in view.
  rTextLayer.SetFrame(vl::RectF(0, std::max(0.0, (dHeight - dTextHeight) * 0.5), dWidth, dTextHeight));
}

}  // namespace

// Returns the root of the page layer, or null after logging the reason. bModelFirst only decides
// which problem is reported when both the model and the layer are unsuitable. A format passed in
// has to take exactly one int, the model's number.
std::shared_ptr<vl::CLayer> VelmoraPocket::GetDrawingLayer(bool bModelFirst, const char* szUnknownModelFormat) {
  FB::PluginWindow* pPluginWindow = m_pWindow;
  if (BW_IS_NULL(pPluginWindow)) return nullptr;
  const auto CheckModel = [&] {
    const FB::DrawingModel eModel = pPluginWindow->getDrawingModel();
    if (IsLayerDrawingModel(eModel)) return true;
    if (szUnknownModelFormat != nullptr)
      BW_LOG_ERROR(SPL, szUnknownModelFormat, static_cast<int>(eModel));
    else
      BW_LOG_ERROR(SPL, "Plugin is using unknown drawing model - aborting!");
    return false;
  };
  if (bModelFirst && !CheckModel()) return nullptr;
  const FB::PluginLayerPtr& pDrawingPrimitive = pPluginWindow->getLayer();
  if (BW_IS_NULL(pDrawingPrimitive)) return nullptr;
  if (!bModelFirst && !CheckModel()) return nullptr;
  // The window's layer is the page layer this page gave it.
  if (BW_CHECK_FAILED(m_spPageLayer && pDrawingPrimitive == m_spPageLayer)) return nullptr;
  return m_spPageLayer->GetRoot();
}

bool VelmoraPocket::StartUpdatingStatusLayer() {
  // The helper doubles as the sign that the timer is running, so a second start changes nothing.
  if (m_pTimerTarget) return true;
  if (BW_IS_NULL(m_host)) return false;
  auto pTarget = std::make_unique<PluginTimer_Helper>(this);
  PluginTimer_Helper* pRawTarget = pTarget.get();
  // The callback holds the helper's bare address. Moving the unique_ptr into the member below does
  // not move the helper itself, so that address stays valid until StopUpdatingStatusLayer.
  const int nTimerId = m_host->scheduleTimer(kStatusInterval, [pRawTarget] { pRawTarget->fired(); });
  // An id of 0 means no timer, here as in m_nTimerId. On this return the local pointer frees the
  // helper.
  if (BW_CHECK_FAILED(nTimerId != 0)) return false;
  m_pTimerTarget = std::move(pTarget);
  m_nTimerId = nTimerId;
  return true;
}

// Can be called at any time, also twice or without a timer. The timer is cancelled before its
// helper is freed, because a tick in between would use a dead object. A failure to hide the
// overlay is reported but does not stop the rest.
bool VelmoraPocket::StopUpdatingStatusLayer() {
  if (m_pStatusLayer && !HideStatusLayer()) BW_REPORT(ReportCallFailed, "HideStatusLayer()");
  if (m_nTimerId != 0 && m_host) m_host->cancelTimer(m_nTimerId);
  m_nTimerId = 0;
  m_pTimerTarget.reset();
  return true;
}

// Turns the gateway's state into overlay changes. A page without a gateway counts as not launched,
// so the loading text can appear while the document is still downloading.
bool VelmoraPocket::UpdateStatusLayer() {
  const int nState = m_spGameClientGateway ? static_cast<int>(m_spGameClientGateway->GetClientState())
                                           : static_cast<int>(GAME_CLIENT_NOT_LAUNCHED);
  // A tick with an unchanged state ends here, so the layers are not rebuilt ten times a second.
  if (nState == m_nLastShownState) return true;
  if (nState == GAME_CLIENT_POCKET_STARTED) {
    if (m_pStatusLayer && !HideStatusLayer()) BW_REPORT(ReportCallFailed, "HideStatusLayer()");
  } else if (!ShowStatusLayer()) {
    BW_REPORT(ReportCallFailed, "ShowStatusLayer()");
  }
  // Also after a failure: the next try comes with the next change of state.
  m_nLastShownState = nState;
  return true;
}

// The first call builds a white layer with a text layer inside it. Later calls, while the overlay
// is up, only replace the text and fit it again, since new wording can need a different height.
bool VelmoraPocket::ShowStatusLayer() {
  BW_LOG_INFO(SPL, "Showing status layer...");
  const std::shared_ptr<vl::CLayer> pDrawingPrimitive = GetDrawingLayer(true, nullptr);
  if (!pDrawingPrimitive) return false;

  CBWString strText = GetStatusText();
  CBWString strErrorName;
  int nCode = 0;
  // The error is added to the status text by WithErrorText; without an error the status text
  // stands alone.
  if (GetErrorText(strErrorName, nCode)) strText = CPocketStatusText::WithErrorText(strText, nCode, strErrorName);
  const std::string strUtf8(strText.data(), strText.size());

  vl::CTransactionScope objTransaction;
  if (m_pTextLayer) {
    m_pTextLayer->SetString(strUtf8);
    FitStatusText(*m_pTextLayer, pDrawingPrimitive->GetFrame());
    pDrawingPrimitive->SetNeedsDisplay();
    // Under the invalidating drawing model the browser redraws only when asked, so the new text
    // would otherwise not show.
    if (m_pWindow) m_pWindow->InvalidateWindow();
    return true;
  }
  BW_LOG_INFO(SPL, "Adding layer to pDrawingPrimitive (0x%08X)...",
              static_cast<unsigned int>(reinterpret_cast<uintptr_t>(pDrawingPrimitive.get())));
  const vl::RectF frame = pDrawingPrimitive->GetFrame();
  const double dWidth = frame.size.width;
  const double dHeight = frame.size.height;

  std::shared_ptr<vl::CLayer> pStatusLayer = vl::CLayer::Create();
  if (BW_CREATE_FAILED(pStatusLayer)) return false;
  pStatusLayer->SetBackgroundColor(vl::Color{1, 1, 1, 1});
  pStatusLayer->SetFrame(vl::RectF(0, 0, dWidth, dHeight));
  pDrawingPrimitive->AddSublayer(pStatusLayer);
  pDrawingPrimitive->SetNeedsDisplay();
  pStatusLayer->SetNeedsDisplay();

  std::shared_ptr<vl::CTextLayer> pTextLayer = vl::CTextLayer::Create();
  if (BW_CREATE_FAILED(pTextLayer)) {
    // The white layer is already attached at this point. Left there, it would cover the page with
    // no member pointing to it, and HideStatusLayer could not take it away.
    pStatusLayer->RemoveFromSuperlayer();
    return false;
  }
  pTextLayer->SetString(strUtf8);
  pTextLayer->SetAlignment(vl::TextAlignment::kCenter);
  pTextLayer->SetForegroundColor(vl::Color{0, 0, 0, 1});
  pTextLayer->SetBackgroundColor(vl::Color{1, 1, 1, 0});
  FitStatusText(*pTextLayer, frame);
  pStatusLayer->AddSublayer(pTextLayer);
  pTextLayer->SetNeedsDisplay();

  // Both members are set together, only after both layers exist, and HideStatusLayer clears them
  // together. Code that finds one may therefore rely on the other.
  m_pStatusLayer = pStatusLayer;
  m_pTextLayer = pTextLayer;
  if (m_pWindow) m_pWindow->InvalidateWindow();
  BW_LOG_INFO(SPL, "...added!");
  return true;
}

// Fails when no overlay is up, so callers test m_pStatusLayer first. If the drawing layer cannot
// be reached, the members are kept and a later call can try again.
bool VelmoraPocket::HideStatusLayer() {
  BW_LOG_INFO(SPL, "Hiding status layer...");
  if (BW_IS_NULL(m_pStatusLayer)) return false;
  if (!GetDrawingLayer(false, "Plugin is using unknown drawing model %d - aborting!")) return false;
  {
    vl::CTransactionScope objTransaction;
    m_pStatusLayer->RemoveFromSuperlayer();
    vl::CTransaction::Flush();
  }
  m_pStatusLayer.reset();
  m_pTextLayer.reset();
  if (m_pWindow) m_pWindow->InvalidateWindow();
  return true;
}

bool VelmoraPocket::CleanupPlugin() {
  BW_LOG_INFO(SPL, "Cleaning up plugin...");
  // The timer goes first; a later tick could otherwise put a new overlay onto the layer being
  // emptied.
  StopUpdatingStatusLayer();
  const std::shared_ptr<vl::CLayer> pDrawingPrimitive = GetDrawingLayer(false, nullptr);
  if (!pDrawingPrimitive) return false;
  BW_LOG_INFO(SPL, "Removing sublayers...");
  {
    vl::CTransactionScope objTransaction;
    // Takes away everything below the root, not just the overlay, so whatever else was attached
    // there goes too.
    for (const std::shared_ptr<vl::CLayer>& spSublayer : pDrawingPrimitive->GetSublayers())
      spSublayer->RemoveFromSuperlayer();
    vl::CTransaction::Flush();
  }
  BW_LOG_INFO(SPL, "...done!");
  return true;
}

CBWString VelmoraPocket::GetStatusText() {
  // The pointer handed over is null until a gateway exists.
  return CPocketStatusText::GetStatusText(m_spGameClientGateway.get(), GetLoadingText());
}

// The page can choose its own loading text with the parameter "loading_text". A missing value, or
// one that cannot be converted to text, gives the default.
CBWString VelmoraPocket::GetLoadingText() {
  const FB::variant value = getParam("loading_text");
  if (!value.empty()) {
    try {
      const std::string strText = value.convert_cast<std::string>();
      return CBWString(strText.data(), strText.size());
    } catch (const FB::bad_variant_cast&) {
      // Not text: the default below.
    }
  }
  return CPocketStatusText::STR_DEFAULT_LOADING_TEXT;
}

// On false there is no error to show, and ShowStatusLayer ignores both output values.
bool VelmoraPocket::GetErrorText(CBWString& rStrText, int& rCode) {
  return CPocketStatusText::GetErrorText(m_spGameClientGateway.get(), rStrText, rCode);
}
