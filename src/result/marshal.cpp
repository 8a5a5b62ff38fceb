// The JSON form of the results document. Member names and order are part of the
// product's output and fixed; only an empty "reverse_dns" is ever left out.
#include "base/json.h"
#include "result/analysis.h"
#include "result/result.h"

namespace trelvik::result {
namespace {

// IPv4 (also held as IPv4-mapped IPv6) in dotted-quad form, IPv6 per RFC 5952, an
// unset address as "".
std::string ipText(const IPAddr& ip) { return ip.IsValid() ? ip.Unmap().String() : std::string(); }

void writeNames(JsonWriter& w, const std::vector<std::string>& names) {
  if (names.empty()) return;
  w.Key("reverse_dns");
  w.BeginArray();
  for (const auto& n : names) w.String(n);
  w.EndArray();
}

void writeHop(JsonWriter& w, const HopPtr& hop) {
  if (!hop) {
    w.Null();
    return;
  }
  w.BeginObject();
  w.Key("ttl");
  w.Int(hop->TTL);
  w.Key("ip_address");
  w.String(ipText(hop->IPAddress));
  w.Key("rtt");
  w.Float64(hop->RTT);
  w.Key("reachable");
  w.Bool(hop->Reachable);
  writeNames(w, hop->ReverseDns);
  w.EndObject();
}

void writeRun(JsonWriter& w, const TracerouteRun& run) {
  w.BeginObject();
  w.Key("run_id");
  w.String(run.RunID);
  w.Key("source");
  w.BeginObject();
  w.Key("ip_address");
  w.String(ipText(run.Source.IPAddress));
  w.Key("port");
  w.Uint(run.Source.Port);
  w.EndObject();
  w.Key("destination");
  w.BeginObject();
  w.Key("ip_address");
  w.String(ipText(run.Destination.IPAddress));
  w.Key("port");
  w.Uint(run.Destination.Port);
  writeNames(w, run.Destination.ReverseDns);
  w.EndObject();
  w.Key("hops");
  if (!run.Hops) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& hop : *run.Hops) writeHop(w, hop);
    w.EndArray();
  }
  w.EndObject();
}

void writeE2e(JsonWriter& w, const E2eProbe& e) {
  w.BeginObject();
  w.Key("rtts");
  if (!e.RTTs) {
    w.Null();
  } else {
    w.BeginArray();
    for (double v : *e.RTTs) w.Float64(v);
    w.EndArray();
  }
  w.Key("packets_sent");
  w.Int(e.PacketsSent);
  w.Key("packets_received");
  w.Int(e.PacketsReceived);
  w.Key("packet_loss_percentage");
  w.Float32(e.PacketLossPercentage);
  w.Key("jitter");
  w.Float64(e.Jitter);
  w.Key("rtt");
  w.BeginObject();
  w.Key("avg");
  w.Float64(e.RTT.Avg);
  w.Key("min");
  w.Float64(e.RTT.Min);
  w.Key("max");
  w.Float64(e.RTT.Max);
  w.EndObject();
  w.EndObject();
}

// The document's members, inside the top-level object the caller opened and closes.
void writeMembers(JsonWriter& w, const Results& r) {
  w.Key("test_run_id");
  w.String(r.TestRunID);
  w.Key("protocol");
  w.String(r.Protocol);
  w.Key("source");
  w.BeginObject();
  w.Key("public_ip");
  w.String(r.Source.PublicIP);
  w.EndObject();
  w.Key("destination");
  w.BeginObject();
  w.Key("hostname");
  w.String(r.Destination.Hostname);
  w.Key("port");
  w.Int(r.Destination.Port);
  w.EndObject();
  w.Key("traceroute");
  w.BeginObject();
  w.Key("runs");
  if (!r.Traceroute.Runs) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& run : *r.Traceroute.Runs) writeRun(w, run);
    w.EndArray();
  }
  w.Key("hop_count");
  w.BeginObject();
  w.Key("avg");
  w.Float64(r.Traceroute.HopCount.Avg);
  w.Key("min");
  w.Int(r.Traceroute.HopCount.Min);
  w.Key("max");
  w.Int(r.Traceroute.HopCount.Max);
  w.EndObject();
  w.EndObject();
  w.Key("e2e_probe");
  writeE2e(w, r.E2eProbe);
}

}  // namespace

Result<std::string> ToJSON(const Results& r, bool indent) {
  JsonWriter w(indent);
  w.BeginObject();
  writeMembers(w, r);
  w.EndObject();
  return w.Finish();
}

Result<std::string> ToJSONWithAnalysis(const Results& r, bool indent,
                                       const std::vector<Finding>& findings) {
  JsonWriter w(indent);
  w.BeginObject();
  writeMembers(w, r);
  w.Key("analysis");
  WriteFindings(w, findings);
  w.EndObject();
  return w.Finish();
}

}  // namespace trelvik::result
