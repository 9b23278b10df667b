/*
 * Turns one line of JSON text into calls on the page host and gives the outcome back as one line
 * of JSON text. Execute deals with the text and with malformed input, ExecuteValue chooses the
 * host call by the command's name, and the two converters carry arguments and results between JSON
 * and the plug-in's variants. Nothing is remembered here from one command to the next: pages,
 * stream options and recorded events live in the host, so the order of commands matters only
 * through what they leave there.
 */
#include "apps/page_host/page_host_commands.h"

namespace {

// The answer comes in by value and keeps the members set so far, so a failed call still shows its
// method and a timed-out wait its last result beside the error.
json::Value Error(json::Value answer, const std::string& strError) {
  answer["error"] = strError;
  return answer;
}

// Missing or non-array "args" gives an empty list, so the method is called without arguments
// instead of the command being refused.
FB::VariantList ArgumentsOf(const json::Value& command) {
  FB::VariantList args;
  // The contains test has to come first, because the const operator[] cannot insert a missing key
  // and must not be asked for one.
  if (command.contains("args") && command["args"].is_array())
    for (const json::Value& arg : command["args"]) args.push_back(CPageHostCommands::ToVariant(arg));
  return args;
}

}  // namespace

// The order of the tests matters: is_number also holds for integers, so they are picked out first
// and 3 becomes an int64_t while 3.5 becomes a double. Arrays convert item by item, at any depth.
// Null and JSON objects have no branch and become an empty variant.
FB::variant CPageHostCommands::ToVariant(const json::Value& value) {
  if (value.is_boolean()) return FB::variant(value.get<bool>());
  if (value.is_number_integer()) return FB::variant(value.get<int64_t>());
  if (value.is_number()) return FB::variant(value.get<double>());
  if (value.is_string()) return FB::variant(value.get<std::string>());
  if (value.is_array()) {
    FB::VariantList list;
    for (const json::Value& item : value) list.push_back(ToVariant(item));
    return FB::variant(list);
  }
  return FB::variant();
}

// Checks the held type before converting, so that a string "1" stays a string and does not turn
// into a number. The types tested are those ToVariant produces; a variant of another type, or an
// empty one, is answered as null.
json::Value CPageHostCommands::ToJSON(const FB::variant& value) {
  if (value.is_of_type<bool>()) return value.convert_cast<bool>();
  if (value.is_of_type<int64_t>()) return value.convert_cast<int64_t>();
  if (value.is_of_type<double>()) return value.convert_cast<double>();
  if (value.is_of_type<std::string>()) return value.convert_cast<std::string>();
  if (value.is_of_type<FB::VariantList>()) {
    json::Value list = json::Value::array();
    for (const FB::variant& item : value.convert_cast<FB::VariantList>()) list.push_back(ToJSON(item));
    return list;
  }
  return nullptr;
}

std::string CPageHostCommands::Execute(const std::string& strLine) {
  // With exceptions switched off, a syntax error gives a discarded value, which is caught below
  // together with valid JSON that is not an object, such as [1].
  const json::Value command = json::Value::parse(strLine, nullptr, false);
  json::Value answer;
  if (command.is_discarded() || !command.is_object()) {
    answer = Error(json::Value::object(), "not a JSON object: " + strLine);
  } else {
    // value() throws when a member is there but has the wrong type, for example "width":"wide".
    // Catching it here turns one bad command into an error answer, and the caller can go on with
    // the next line.
    try {
      answer = ExecuteValue(command);
    } catch (const json::Value::exception& e) {
      answer = Error(json::Value::object(), std::string("bad command: ") + e.what());
    }
  }
  // An indent of -1 keeps the answer on one line, as the line protocol needs. The replace handler
  // substitutes bytes that are not UTF-8 instead of throwing, which matters because this call
  // stands outside the try block.
  return answer.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// Each branch returns its own answer, so the end is reached only by a name that matched none,
// including the empty one of a command without "cmd". Type errors in members leave as exceptions;
// a direct caller has to catch them as Execute does.
json::Value CPageHostCommands::ExecuteValue(const json::Value& command) {
  const std::string strCmd = command.value("cmd", "");
  const std::string strId = command.value("id", "");
  json::Value answer = json::Value::object();
  answer["cmd"] = strCmd;
  if (!strId.empty()) answer["id"] = strId;
  const FB::PluginModule& rModule = m_rHost.Module();

  if (strCmd == "info") {
    answer["name"] = rModule.GetPluginName("");
    answer["mime_description"] = rModule.GetMIMEDescription();
    answer["gui_enabled"] = rModule.GuiEnabled();
    return answer;
  }
  if (strCmd == "description") {
    answer["description"] = rModule.GetPluginDescription(command.value("mime", ""));
    return answer;
  }
  if (strCmd == "create") {
    FB::VariantMap mapParams;
    // Parameters that are missing or not an object leave the map empty, and the page is still
    // created.
    if (command.contains("params") && command["params"].is_object())
      for (const auto& [strName, value] : command["params"].items()) mapParams[strName] = ToVariant(value);
    std::string strError;
    if (!m_rHost.CreatePage(strId, command.value("mime", ""), mapParams, strError)) return Error(answer, strError);
    answer["ok"] = true;
    return answer;
  }
  if (strCmd == "destroy") {
    answer["ok"] = m_rHost.DestroyPage(strId);
    return answer;
  }
  if (strCmd == "attach" || strCmd == "resize") {
    const int nWidth = command.value("width", 0);
    const int nHeight = command.value("height", 0);
    answer["handled"] = strCmd == "attach" ? m_rHost.AttachWindow(strId, nWidth, nHeight)
                                           : m_rHost.ResizeWindow(strId, nWidth, nHeight);
    return answer;
  }
  if (strCmd == "detach") {
    answer["handled"] = m_rHost.DetachWindow(strId);
    return answer;
  }
  if (strCmd == "stream_options") {
    // Starting from the defaults means omitted members do not keep what an earlier command set:
    // after {"piece_size":100}, a second command with only {"delay_ms":5} hands over a piece size
    // of 4096 again.
    CPageHost::StreamOptions objOptions;
    objOptions.nPieceSize = command.value("piece_size", objOptions.nPieceSize);
    objOptions.bAnnounceLength = command.value("announce_length", objOptions.bAnnounceLength);
    objOptions.bFailOpen = command.value("fail_open", objOptions.bFailOpen);
    objOptions.bEmptyBody = command.value("empty_body", objOptions.bEmptyBody);
    objOptions.nDelayMs = command.value("delay_ms", objOptions.nDelayMs);
    m_rHost.SetStreamOptions(command.value("url", ""), objOptions);
    answer["ok"] = true;
    return answer;
  }
  if (strCmd == "call") {
    const std::string strMethod = command.value("method", "");
    answer["method"] = strMethod;
    const CPageHost::CallResult objResult = m_rHost.Call(strId, strMethod, ArgumentsOf(command));
    if (!objResult.bOk) return Error(answer, objResult.strError);
    answer["result"] = ToJSON(objResult.value);
    return answer;
  }
  if (strCmd == "mouse") {
    static const std::map<std::string, CPageHost::MouseKind> kKinds = {{"down", CPageHost::MouseKind::kDown},
                                                                       {"up", CPageHost::MouseKind::kUp},
                                                                       {"move", CPageHost::MouseKind::kMove},
                                                                       {"scroll", CPageHost::MouseKind::kScroll}};
    // A missing type reads as an empty string, which is not in the table, so it gets the same
    // error as a misspelt one.
    const auto it = kKinds.find(command.value("type", ""));
    if (it == kKinds.end()) return Error(answer, "mouse type must be down, up, move or scroll");
    answer["handled"] = m_rHost.InjectMouse(strId, it->second, command.value("x", 0), command.value("y", 0),
                                            command.value("button", 0));
    return answer;
  }
  if (strCmd == "key") {
    const std::string strType = command.value("type", "");
    if (strType != "down" && strType != "up") return Error(answer, "key type must be down or up");
    answer["handled"] =
        m_rHost.InjectKey(strId, strType == "down" ? CPageHost::KeyKind::kDown : CPageHost::KeyKind::kUp,
                          command.value("key", 0u), command.value("char", 0u));
    return answer;
  }
  if (strCmd == "run") {
    m_rHost.RunFor(std::chrono::milliseconds(command.value("ms", 0)));
    answer["ok"] = true;
    return answer;
  }
  if (strCmd == "wait") {
    const std::string strMethod = command.value("method", "");
    // An explicit "equals":null counts as given and waits for a null result; only leaving the
    // member out waits for true.
    const json::Value expected = command.contains("equals") ? command["equals"] : json::Value(true);
    const FB::VariantList args = ArgumentsOf(command);
    json::Value last;
    const bool bDone = m_rHost.RunUntil(
        [&] {
          // The method is really called at every test, so one with side effects repeats them until
          // the wait ends. A script error does not end the wait: its text is kept as the last
          // result, and bOk is checked so that an error text equal to the expected value does not
          // pass as success.
          const CPageHost::CallResult objResult = m_rHost.Call(strId, strMethod, args);
          last = objResult.bOk ? ToJSON(objResult.value) : json::Value(objResult.strError);
          return objResult.bOk && last == expected;
        },
        std::chrono::milliseconds(command.value("timeout_ms", 10000)));
    answer["method"] = strMethod;
    answer["result"] = last;
    if (!bDone) return Error(answer, "timed out");
    return answer;
  }
  if (strCmd == "stream_events") {
    // Reading does not clear the list, so a later command returns the earlier events again.
    answer["events"] = m_rHost.StreamEvents();
    return answer;
  }
  if (strCmd == "snapshot") {
    const std::string strPath = command.value("path", "");
    if (strPath.empty()) return Error(answer, "snapshot needs a \"path\"");
    std::string strError;
    if (!m_rHost.SaveSnapshot(strId, strPath, strError)) return Error(answer, strError);
    answer["path"] = strPath;
    answer["ok"] = true;
    return answer;
  }
  if (strCmd == "layers") {
    const std::optional<std::string> strTree = m_rHost.DescribeLayers(strId);
    if (!strTree) return Error(answer, "no layer for '" + strId + "'");
    // Parsed again so that the tree nests in the answer as JSON and not as one quoted string.
    const json::Value tree = json::Value::parse(*strTree, nullptr, false);
    if (tree.is_discarded()) return Error(answer, "the page described its layers badly");
    answer["layers"] = tree;
    return answer;
  }
  return Error(answer, "unknown command '" + strCmd + "'");
}
