// The JSON form of the results document. Member names and order are part of the
// product's output and fixed; only an empty "reverse_dns" is ever left out. A hop's "asn"
// (set only when the request asked for AS numbers) and the members JSONOptions asks for
// come after the fixed ones of their object.
#include "base/json.h"
#include "result/analysis.h"
#include "result/result.h"

namespace trelvik::result {
namespace {

// IPv4 (also held as IPv4-mapped IPv6) in dotted-quad form, IPv6 per RFC 5952, an
// unset address as "".
std::string ipText(const IPAddr& ip) { return ip.IsValid() ? ip.Unmap().String() : std::string(); }

// Writes key and value together, so an empty list leaves no dangling key. The caller must be
// inside an open object.
void writeNames(JsonWriter& w, const std::vector<std::string>& names) {
  if (names.empty()) return;
  w.Key("reverse_dns");
  w.BeginArray();
  for (const auto& n : names) w.String(n);
  w.EndArray();
}

// The switch has no default, so that a compiler can warn when a new role lacks a name; the names
// themselves are output that readers may match on.
std::string_view roleName(InterfaceRole role) {
  switch (role) {
    case InterfaceRole::kIncoming:
      return "incoming";
    case InterfaceRole::kSubIP:
      return "sub_ip";
    case InterfaceRole::kOutgoing:
      return "outgoing";
    case InterfaceRole::kNextHop:
      return "next_hop";
  }
  // Reached for a value outside the enumerators, which a cast from an integer can produce.
  return "";
}

// Writes its own key as well as the object, unlike writeHop or writeRun, so it must be called
// where a member may start. The three lists are written even when empty, as [].
void writeExtensions(JsonWriter& w, const ICMPExtensions& e) {
  w.Key("icmp_extensions");
  w.BeginObject();
  w.Key("checksum_valid");
  w.Bool(e.ChecksumValid);
  w.Key("mpls");
  w.BeginArray();
  for (const MPLSLabel& l : e.MPLS) {
    w.BeginObject();
    w.Key("label");
    w.Uint(l.Label);
    w.Key("traffic_class");
    w.Uint(l.TrafficClass);
    w.Key("bottom_of_stack");
    w.Bool(l.BottomOfStack);
    w.Key("ttl");
    w.Uint(l.TTL);
    w.EndObject();
  }
  w.EndArray();
  w.Key("interfaces");
  w.BeginArray();
  for (const InterfaceInfo& i : e.Interfaces) {
    w.BeginObject();
    w.Key("role");
    w.String(roleName(i.Role));
    // Index, address, name and MTU are each written just when set. A missing member thus differs
    // from a present zero: an MTU of 0 is written as 0.
    if (i.IfIndex) {
      w.Key("ifindex");
      w.Uint(*i.IfIndex);
    }
    if (i.Address.IsValid()) {
      w.Key("ip_address");
      w.String(ipText(i.Address));
    }
    if (i.Name) {
      w.Key("name");
      w.String(*i.Name);
    }
    if (i.MTU) {
      w.Key("mtu");
      w.Uint(*i.MTU);
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("other_objects");
  w.BeginArray();
  // For these objects the output gives class, type and length, not their content.
  for (const ExtensionObject& o : e.Other) {
    w.BeginObject();
    w.Key("class");
    w.Uint(o.Class);
    w.Key("type");
    w.Uint(o.Type);
    w.Key("length");
    w.Uint(o.Length);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// Writes exactly one array element per slot, whatever the slot holds.
void writeHop(JsonWriter& w, const HopPtr& hop, const JSONOptions& options) {
  // A null slot becomes null rather than being skipped, so the elements after it keep their index:
  // three slots with the second empty give three elements.
  if (!hop) {
    w.Null();
    return;
  }
  w.BeginObject();
  w.Key("ttl");
  w.Int(hop->TTL);
  w.Key("ip_address");
  // An unanswered hop has "" here, whereas the multipath graph writes null for a silent node.
  w.String(ipText(hop->IPAddress));
  w.Key("rtt");
  w.Float64(hop->RTT);
  w.Key("reachable");
  w.Bool(hop->Reachable);
  writeNames(w, hop->ReverseDns);
  // The number is written whenever the AS is set, the name just when it is not empty, so "asn" can
  // stand without "as_name" but not the other way round.
  if (hop->AS) {
    w.Key("asn");
    w.Uint(hop->AS->Number);
    if (!hop->AS->Name.empty()) {
      w.Key("as_name");
      w.String(hop->AS->Name);
    }
  }
  // Needs both the request's option and a structure in the answer; either one missing leaves the
  // member out.
  if (options.ICMPExtensions && hop->Extensions.Present) writeExtensions(w, hop->Extensions);
  w.EndObject();
}

void writeRun(JsonWriter& w, const TracerouteRun& run, const JSONOptions& options) {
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
  // No hop list gives null and an empty one gives [], so the two cases stay apart for the reader.
  if (!run.Hops) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& hop : *run.Hops) writeHop(w, hop, options);
    w.EndArray();
  }
  w.EndObject();
}

void writeE2e(JsonWriter& w, const E2eProbe& e) {
  w.BeginObject();
  w.Key("rtts");
  // As with a run's hops, an absent list is null and an empty one [].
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
  // The loss is held as a float; writing it with the double form could show digits that come from
  // the widening, as 0.1f widened is 0.10000000149.
  w.Float32(e.PacketLossPercentage);
  w.Key("jitter");
  w.Float64(e.Jitter);
  w.Key("rtt");
  w.BeginObject();
  // The order here is avg, min, max, while the graph's nodes use min, avg, max. Both are fixed
  // output, so the two blocks cannot share a helper with one order.
  w.Key("avg");
  w.Float64(e.RTT.Avg);
  w.Key("min");
  w.Float64(e.RTT.Min);
  w.Key("max");
  w.Float64(e.RTT.Max);
  w.EndObject();
  w.EndObject();
}

// Writes a value and no key, so it fits after any Key call. An unset address is null here, not the
// "" that ipText gives.
void writeAddr(JsonWriter& w, const IPAddr& a) {
  if (a.IsValid()) {
    w.String(a.Unmap().String());
  } else {
    w.Null();
  }
}

// Nodes are written in the graph's order, but their indices are not: links and branches name a
// node by its TTL and address instead. Two silent nodes at one TTL therefore look alike in a link,
// both being null.
void writeMultipath(JsonWriter& w, const multipath::Graph& g) {
  w.BeginObject();
  w.Key("probes_sent");
  w.Int(g.ProbesSent);
  w.Key("budget_exhausted");
  w.Bool(g.BudgetExhausted);
  w.Key("reached");
  w.Bool(g.Reached);
  w.Key("nodes");
  w.BeginArray();
  for (const multipath::Node& n : g.Nodes) {
    w.BeginObject();
    w.Key("ttl");
    w.Int(n.TTL);
    w.Key("ip_address");
    writeAddr(w, n.Addr);
    w.Key("is_dest");
    w.Bool(n.IsDest);
    w.Key("sent");
    w.Int(n.RTT.Sent);
    w.Key("received");
    w.Int(n.RTT.Received);
    w.Key("rtt");
    w.BeginObject();
    w.Key("min");
    w.Float64(n.RTT.Min);
    w.Key("avg");
    w.Float64(n.RTT.Avg);
    w.Key("max");
    w.Float64(n.RTT.Max);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  // A link or branch naming a node the graph does not hold (a malformed graph) names
  // nobody: null.
  auto nodeAddr = [&](size_t i) { return i < g.Nodes.size() ? g.Nodes[i].Addr : IPAddr(); };
  // The same bounds check as nodeAddr, with TTL 0 standing for a node that is not there; a link
  // from index 9 in a graph of 5 nodes gets "ttl" 0 and "from" null.
  auto nodeTTL = [&](size_t i) { return i < g.Nodes.size() ? int(g.Nodes[i].TTL) : 0; };
  w.Key("links");
  w.BeginArray();
  for (const multipath::Link& l : g.Links) {
    w.BeginObject();
    w.Key("ttl");
    // The TTL of the link's near end; the far end's is not written.
    w.Int(nodeTTL(l.From));
    w.Key("from");
    writeAddr(w, nodeAddr(l.From));
    w.Key("to");
    writeAddr(w, nodeAddr(l.To));
    w.Key("flows");
    w.BeginArray();
    for (multipath::FlowID f : l.Flows) w.Int(f);
    w.EndArray();
    // The probes sent over the link and the answers its far end gave: its loss.
    w.Key("sent");
    w.Int(l.Sent);
    w.Key("received");
    w.Int(l.Received);
    w.EndObject();
  }
  w.EndArray();
  w.Key("branches");
  w.BeginArray();
  for (const multipath::BranchPoint& b : g.Branches) {
    w.BeginObject();
    w.Key("ttl");
    w.Int(nodeTTL(b.Node));
    w.Key("ip_address");
    writeAddr(w, nodeAddr(b.Node));
    w.Key("balancing");
    w.String(multipath::BalancingName(b.Kind));
    w.Key("next_hops");
    w.Int(b.NextHops);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// The document's members, inside the top-level object the caller opened and closes.
void writeMembers(JsonWriter& w, const Results& r, const JSONOptions& options) {
  // Shared by the plain and the analysis form, which is why it leaves the object open: the caller
  // may still add members after these.
  w.Key("test_run_id");
  w.String(r.TestRunID);
  w.Key("protocol");
  w.String(r.Protocol);
  w.Key("source");
  w.BeginObject();
  w.Key("public_ip");
  // Already text in the document, so it is written as it stands and not through ipText.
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
  // Null for no run list, [] for a list without runs.
  if (!r.Traceroute.Runs) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& run : *r.Traceroute.Runs) writeRun(w, run, options);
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
  // Follows the fixed members, so a document without a graph differs just by lacking this last
  // one.
  if (r.Multipath) {
    w.Key("multipath");
    writeMultipath(w, *r.Multipath);
  }
}

}  // namespace

Result<std::string> ToJSON(const Results& r, bool indent) {
  // The braces build a JSONOptions, which selects the other overload; passing the bare bool on
  // would call this one again.
  return ToJSON(r, JSONOptions{.Indent = indent});
}

Result<std::string> ToJSON(const Results& r, const JSONOptions& options) {
  JsonWriter w(options.Indent);
  w.BeginObject();
  writeMembers(w, r, options);
  w.EndObject();
  // Finish hands back a Result, so a failure reaches the caller in place of the text.
  return w.Finish();
}

Result<std::string> ToJSONWithAnalysis(const Results& r, bool indent,
                                       const std::vector<Finding>& findings) {
  // Forwards in the same way as ToJSON with a bool.
  return ToJSONWithAnalysis(r, JSONOptions{.Indent = indent}, findings);
}

Result<std::string> ToJSONWithAnalysis(const Results& r, const JSONOptions& options,
                                       const std::vector<Finding>& findings) {
  JsonWriter w(options.Indent);
  w.BeginObject();
  writeMembers(w, r, options);
  // Must come after writeMembers and before EndObject to be the last member of the top-level
  // object.
  w.Key("analysis");
  // The findings are the caller's; nothing is analysed here, and the key is written for an empty
  // list too.
  WriteFindings(w, findings);
  w.EndObject();
  return w.Finish();
}

}  // namespace trelvik::result
