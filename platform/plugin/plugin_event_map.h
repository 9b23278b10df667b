// PluginEventMap: a page object's table of event handlers, tried in order; the first
// entry whose event kind and source kind match the event is called and its answer is
// the answer of HandleEvent.
//
//   static const FB::PluginEventMap<MyPage> kMap{
//       FB::OnEvent<FB::MouseDownEvent, FB::PluginWindow>(&MyPage::onMouseDown), ...};
//   return kMap.Dispatch(*this, pEvent, pSource);
#pragma once

#include <functional>
#include <initializer_list>
#include <vector>

#include "platform/plugin/browser_stream.h"
#include "platform/plugin/plugin_event_source.h"
#include "platform/plugin/plugin_events.h"
#include "platform/plugin/plugin_window.h"

namespace FB {

template <class Owner>
struct EventMapEntry {
  EventKind eEvent;
  SourceKind eSource;
  std::function<bool(Owner&, PluginEvent*, PluginEventSource*)> fnHandler;
};

template <class Source>
constexpr SourceKind SourceKindOf();
template <>
constexpr SourceKind SourceKindOf<PluginWindow>() {
  return SourceKind::kWindow;
}
template <>
constexpr SourceKind SourceKindOf<BrowserStream>() {
  return SourceKind::kStream;
}

template <class Event, class Source, class Owner>
EventMapEntry<Owner> OnEvent(bool (Owner::*pfHandler)(Event*, Source*)) {
  return {Event::kKind, SourceKindOf<Source>(),
          [pfHandler](Owner& rOwner, PluginEvent* pEvent, PluginEventSource* pSrc) {
            return (rOwner.*pfHandler)(static_cast<Event*>(pEvent), static_cast<Source*>(pSrc));
          }};
}

template <class Owner>
class PluginEventMap {
 public:
  PluginEventMap(std::initializer_list<EventMapEntry<Owner>> entries) : m_vecEntries(entries) {}

  bool Dispatch(Owner& rOwner, PluginEvent* pEvent, PluginEventSource* pSource) const {
    if (pEvent == nullptr || pSource == nullptr) return false;
    for (const EventMapEntry<Owner>& entry : m_vecEntries) {
      if (entry.eEvent == pEvent->GetKind() && entry.eSource == pSource->GetSourceKind())
        return entry.fnHandler(rOwner, pEvent, pSource);
    }
    return false;
  }

 private:
  std::vector<EventMapEntry<Owner>> m_vecEntries;
};

}  // namespace FB
