// CPageHostCommands: the host's command language, one JSON object per line, each
// answered by one JSON line. Commands ("cmd"):
//   {"cmd":"info"}                                 plug-in name, MIME list, gui flag
//   {"cmd":"description","mime":M}                 the plug-in's description of M
//   {"cmd":"create","id":I,"mime":M,"params":{..}} a page object with its parameters
//   {"cmd":"destroy","id":I}
//   {"cmd":"attach","id":I,"width":W,"height":H}   also "detach", "resize"
//   {"cmd":"stream_options","url":U,"piece_size":N,"announce_length":B,"fail_open":B,
//    "empty_body":B,"delay_ms":N}                  U omitted: for every URL
//   {"cmd":"call","id":I,"method":F,"args":[..]}   result, or the script error
//   {"cmd":"mouse","id":I,"type":"down|up|move|scroll","x":X,"y":Y,"button":N}
//   {"cmd":"key","id":I,"type":"down|up","key":K,"char":C}
//   {"cmd":"run","ms":N}                           turns the run loop for N ms
//   {"cmd":"wait","id":I,"method":F,"args":[..],"equals":V,"timeout_ms":N}
//                                                  turns the loop until the call gives V
//   {"cmd":"stream_events"}                        the stream events delivered so far
//   {"cmd":"snapshot","id":I,"path":P}             the page's window composited, as a PNG file
//   {"cmd":"layers","id":I}                        the window's layer tree ("layers": kinds,
//                                                  frames, colours, texts and their laid-out
//                                                  lines, surface ids)
// Every answer carries "cmd" and either its result members or "error".
#pragma once

#include <string>

#include "apps/page_host/page_host.h"
#include "common/json/json.h"

class CPageHostCommands {
 public:
  explicit CPageHostCommands(CPageHost& rHost) : m_rHost(rHost) {}
  // The answer to one command line (a JSON object text).
  std::string Execute(const std::string& strLine);
  json::Value ExecuteValue(const json::Value& command);

  static FB::variant ToVariant(const json::Value& value);
  static json::Value ToJSON(const FB::variant& value);

 private:
  CPageHost& m_rHost;
};
