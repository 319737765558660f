/*
 * Writes a fencer's state as one JSON object, taking both lists in the order the state gives them.
 */
#include "pkg/server/fencing_json.h"

#include "pkg/platform/json/writer.h"
#include "pkg/platform/log/timestamp.h"

namespace diskmon::server {

std::string encodeFencing(const fencer::State& s) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("Enabled").Bool(s.Enabled);
  w.Key("DryRun").Bool(s.DryRun);
  w.Key("Limit").Int(s.Limit);
  w.Key("Ill");
  if (s.Ill.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const fencer::IllCS& c : s.Ill) {
      w.BeginObject().Key("CSID").Int(c.CSID).Key("Source").String(c.Source).EndObject();
    }
    w.EndArray();
  }
  w.Key("Recent");
  if (s.Recent.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    std::string time;
    for (const fencer::Decision& d : s.Recent) {
      // The buffer is reused and the call below appends, so without the clear each time would
      // follow the ones before it.
      time.clear();
      // The offset is looked up for each decision's own time, as the local zone may change its
      // offset between two decisions.
      log::AppendRFC3339Nano(time, log::Timestamp{d.Time, log::LocalOffset(d.Time)});
      w.BeginObject();
      w.Key("Time").String(time);
      w.Key("CSID").Int(d.CSID);
      w.Key("Alert").String(d.Alert);
      w.Key("Result").String(d.Result);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return out;
}

}  // namespace diskmon::server
