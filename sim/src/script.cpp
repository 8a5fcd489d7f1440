/*
 * Turns a text description into running devices. words cuts a line, number and literal check its
 * values, and parse_script builds one DeviceSetup per device line, adding the lines under it to
 * that setup. ScriptRunner::start gives each setup its own peer and transport, and respond plays
 * the rules against incoming data. Readers of other block kinds call take_blocks first, which
 * blanks their lines, and leave the rest for parse_script. Errors throw a ScriptError that names
 * the line.
 */
#include "sim/script.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace sim {
namespace script {

// noreturn lets functions such as literal end on a call to this without returning a value.
[[noreturn]] void fail(int line, const std::string& what) {
  throw ScriptError("line " + std::to_string(line) + ": " + what);
}

// Words of a line: quoted literals stay whole (quotes kept), ';' is a word of
// its own, '#' outside quotes ends the line.
std::vector<std::string> words(const std::string& line, int lineno) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  // Empty words are dropped, so runs of blanks count as one separator.
  auto flush = [&] {
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
  };
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      cur.push_back(c);
      if (c == '\\' && i + 1 < line.size()) {
        // Copies the escaped character along with its backslash, so an escaped quote does not end
        // the literal. The decoding is left to parse_bytes.
        cur.push_back(line[++i]);
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '#') break;
    // Does not flush, so a prefix stays joined to its literal: repeat:3:"ab" is one word.
    if (c == '"') {
      quoted = true;
      cur.push_back(c);
    } else if (c == ';') {
      flush();
      out.push_back(";");
    } else if (c == ' ' || c == '\t' || c == '\r') {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  if (quoted) fail(lineno, "unterminated quote");
  flush();
  return out;
}

// Base 0 accepts 0x for hex and reads a leading 0 as octal, so "010" is 8. The whole word must be
// used up, and the empty word needs its own test because strtol stops at its terminator as if it
// had succeeded.
long number(const std::string& s, int line, long lo, long hi) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 0);
  if (s.empty() || *end != '\0' || v < lo || v > hi) fail(line, "bad number \"" + s + "\"");
  return v;
}

// parse_bytes knows no line numbers; its exceptions are rethrown here with one.
Bytes literal(const std::string& s, int line) {
  try {
    return parse_bytes(s);
  } catch (const std::exception& e) {
    fail(line, e.what());
  }
}

// Reads an optional "dpi <value>" at *at. When present, *at moves past both words; otherwise it
// stays and the result is 300.
uint32_t sheet_dpi(const std::vector<std::string>& w, int line, size_t* at) {
  if (*at >= w.size() || w[*at] != "dpi") return 300;
  if (*at + 1 >= w.size()) fail(line, "sheet dpi needs a value");
  const auto dpi = static_cast<uint32_t>(number(w[*at + 1], line, 10, 4800));
  *at += 2;
  return dpi;
}

// The words that begin a device, and so end the block before them. A word missing here is taken
// for a statement of the preceding block, and take_blocks cannot find blocks with it as their
// head.
bool starts_device(const std::string& w) {
  return w == "usb" || w == "tcp" || w == "udp" || w == "asp" || w == "n" || w == "c" || w == "k" || w == "l" ||
         w == "wsscan";
}

// Hands the lines of the blocks that begin with head to the callbacks and returns the text with
// those lines emptied. Lines are blanked rather than removed, so the next reader still reports the
// right line numbers. For head n, the lines "usb 0", "n usb 3", "  pages 2" come back as "usb 0"
// and two empty lines.
std::string take_blocks(const std::string& text, const std::string& head, const LineFn& on_head,
                        const LineFn& on_statement) {
  std::vector<std::string> lines;
  {
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
  }
  std::vector<std::string> rest = lines;
  bool in_block = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const int line = static_cast<int>(i + 1);
    // Lines of foreign blocks are split as well, so an unterminated quote fails here whichever
    // block it is in.
    std::vector<std::string> w = words(lines[i], line);
    if (w.empty()) {
      // Comments and blank lines inside a block are cleared with it; outside, they stay as they
      // were.
      if (in_block) rest[i].clear();
      continue;
    }
    // Changes only at a line that begins a device; statements inherit the state of the device
    // above them.
    if (starts_device(w[0])) in_block = w[0] == head;
    if (!in_block) continue;
    rest[i].clear();
    if (w[0] == head)
      on_head(w, line);
    else
      on_statement(w, line);
  }
  std::string out;
  for (const std::string& l : rest) out += l + "\n";
  return out;
}

// at is the index of the kind in w, so callers can put their own words before it. For "fault tcp1
// short 4 10" with at 2, n is 3, the size 4 and the delay 10 ms.
Fault fault(const std::vector<std::string>& w, size_t at, int line) {
  if (w.size() <= at) fail(line, "fault needs a kind");
  const std::string& k = w[at];
  const size_t n = w.size() - at;  // the kind and its values
  Fault f;
  if (k == "short") {
    if (n < 2 || n > 3) fail(line, "fault short <size> [<ms>]");
    f.kind = Fault::kShort;
    // At least 1 here, as a piece must hold a byte, whereas disconnect accepts 0 and then closes
    // without sending data.
    f.size = static_cast<size_t>(number(w[at + 1], line, 1, 1 << 24));
    if (n == 3) f.delay_ms = static_cast<int>(number(w[at + 2], line, 0, 3600000));
  } else if (k == "stall") {
    if (n != 2) fail(line, "fault stall <ms>");
    f.kind = Fault::kStall;
    f.delay_ms = static_cast<int>(number(w[at + 1], line, 0, 3600000));
  } else if (k == "garbage") {
    if (n != 2) fail(line, "fault garbage <bytes>");
    f.kind = Fault::kGarbage;
    f.garbage = literal(w[at + 1], line);
  } else if (k == "disconnect") {
    if (n != 2) fail(line, "fault disconnect <bytes sent first>");
    f.kind = Fault::kDisconnect;
    f.size = static_cast<size_t>(number(w[at + 1], line, 0, 1 << 24));
  } else if (k == "timeout" || k == "reset") {
    if (n != 1) fail(line, "fault " + k + " takes no value");
    f.kind = k == "timeout" ? Fault::kTimeout : Fault::kReset;
  } else {
    fail(line, "unknown fault \"" + k + "\"");
  }
  return f;
}

}  // namespace script

namespace {

using script::fail;
using script::literal;
using script::number;

Action action(const std::vector<std::string>& w, int line) {
  Action a;
  // Reached by two semicolons in a row or one at the end of a rule.
  if (w.empty()) fail(line, "empty action");
  const std::string& verb = w[0];
  if (verb == "reply" && (w.size() == 2 || w.size() == 3)) {
    a.kind = Action::kReply;
    // Without this word the channel stays empty, which respond reads as the channel the data came
    // from. w.back() is the literal in both forms.
    if (w.size() == 3) a.channel = w[1];
    a.data = literal(w.back(), line);
  } else if (verb == "event" && w.size() == 2) {
    a.kind = Action::kEvent;
    a.data = literal(w[1], line);
  } else if (verb == "fault" && w.size() >= 3) {
    a.kind = Action::kFault;
    a.channel = w[1];
    a.fault = script::fault(w, 2, line);
  } else if (verb == "unplug" && w.size() == 1) {
    a.kind = Action::kUnplug;
  } else if (verb == "close" && w.size() == 1) {
    a.kind = Action::kClose;
  } else {
    fail(line, "bad action \"" + verb + "\"");
  }
  return a;
}

}  // namespace

// Accepts quoted text with escapes, hex: and repeat:. Throws std::invalid_argument on bad input,
// which literal turns into an error with a line number.
Bytes parse_bytes(const std::string& s) {
  if (s.rfind("hex:", 0) == 0) return from_hex(s.substr(4));
  if (s.rfind("repeat:", 0) == 0) {
    size_t colon = s.find(':', 7);
    if (colon == std::string::npos) throw std::invalid_argument("repeat:<count>:<bytes>");
    char* end = nullptr;
    long n = std::strtol(s.c_str() + 7, &end, 0);
    // The count must end exactly at the colon, which rejects "3x", and may be at most 16777216.
    // The limit covers the count, not the size of the result.
    if (end != s.c_str() + colon || n < 0 || n > (1 << 24)) throw std::invalid_argument("bad repeat count");
    // Recursive, so repeats nest: repeat:2:repeat:3:"ab" gives 12 bytes.
    Bytes unit = parse_bytes(s.substr(colon + 1));
    Bytes out;
    for (long i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
  }
  if (s.size() < 2 || s.front() != '"' || s.back() != '"')
    throw std::invalid_argument("not a byte literal: " + s + " (\"text\", hex:..., repeat:N:...)");
  Bytes out;
  // Starts after the opening quote and stops before the closing one.
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out.push_back(static_cast<uint8_t>(c));
      continue;
    }
    // The backslash is the last character before the closing quote, so the literal has no
    // character left to escape.
    if (i + 2 >= s.size()) throw std::invalid_argument("escape at the end of " + s);
    char e = s[++i];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '0': out.push_back(0); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'x': {
        // i stands on the x here; two digits and the closing quote must follow. "\x4" has 5
        // characters with i at 2, and 2 + 3 >= 5 throws.
        if (i + 3 >= s.size()) throw std::invalid_argument("short \\x escape in " + s);
        // Exactly two digits: from_hex would skip separators and could yield no byte at all.
        const auto digit = [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; };
        if (!digit(s[i + 1]) || !digit(s[i + 2])) throw std::invalid_argument("\\x needs two hex digits in " + s);
        out.push_back(from_hex(s.substr(i + 1, 2))[0]);
        i += 2;
        break;
      }
      default: throw std::invalid_argument(std::string("unknown escape \\") + e);
    }
  }
  return out;
}

// A usb, tcp or udp line opens a setup, and the lines after it belong to that one until the next.
// A known keyword with the wrong number of words, or under the wrong kind of device, falls through
// to the last branch and is reported as unreadable.
std::vector<DeviceSetup> parse_script(const std::string& text) {
  std::vector<DeviceSetup> setups;
  std::istringstream in(text);
  std::string raw;
  int line = 0;
  while (std::getline(in, raw)) {
    ++line;
    std::vector<std::string> w = script::words(raw, line);
    if (w.empty()) continue;
    const std::string& kw = w[0];
    if (kw == "usb" || kw == "tcp" || kw == "udp") {
      DeviceSetup d;
      d.line = line;
      if (kw == "usb") {
        if (w.size() != 2) fail(line, "usb <port>");
        d.kind = DeviceSetup::kUsb;
        d.port = static_cast<int>(number(w[1], line, 0, 126));
      } else {
        if (w.size() != 3) fail(line, kw + " <address> <port>");
        d.kind = kw == "tcp" ? DeviceSetup::kTcp : DeviceSetup::kUdp;
        d.address = w[1];
        d.port = static_cast<int>(number(w[2], line, 0, 65535));
      }
      setups.push_back(std::move(d));
      continue;
    }
    if (setups.empty()) fail(line, "\"" + kw + "\" before any usb, tcp or udp line");
    DeviceSetup& d = setups.back();
    const bool usb = d.kind == DeviceSetup::kUsb;
    if (kw == "descriptor" && usb && w.size() >= 3 && w.size() <= 5) {
      d.usb.vendor = static_cast<uint16_t>(number(w[1], line, 0, 0xFFFF));
      d.usb.product = static_cast<uint16_t>(number(w[2], line, 0, 0xFFFF));
      if (w.size() > 3) d.usb.bcd = static_cast<uint16_t>(number(w[3], line, 0, 0xFFFF));
      if (w.size() > 4) d.usb.language = static_cast<uint16_t>(number(w[4], line, 0, 0xFFFF));
    } else if (kw == "pipe" && usb && (w.size() == 5 || w.size() == 6 || w.size() == 7)) {
      // The first pipe line drops the pipes the setup began with; later ones add to the list.
      if (!d.pipes_given) d.usb.pipes.clear();
      d.pipes_given = true;
      // The number must equal the count so far, so pipes come in order without gaps, and 7 is the
      // highest.
      if (number(w[1], line, 0, 7) != static_cast<long>(d.usb.pipes.size()))
        fail(line, "pipes are numbered 0, 1, ...");
      UsbPipe p;
      static const char* types[] = {"control", "iso", "bulk", "interrupt"};
      bool found = false;
      // The type is the position in types, so bulk is stored as 2.
      for (uint32_t t = 0; t < 4; ++t)
        if (w[2] == types[t]) p.type = t, found = true;
      if (!found) fail(line, "pipe type is control, iso, bulk or interrupt");
      if (w[3] != "in" && w[3] != "out") fail(line, "pipe direction is in or out");
      p.endpoint = static_cast<uint8_t>(number(w[4], line, 0, 0xFF));
      // The direction is given twice, by word and by endpoint address, and both must agree: "in"
      // fits 0x81, "out" fits 0x02.
      if ((w[3] == "in") != ((p.endpoint & 0x80) != 0))
        fail(line, "IN endpoints have bit 7 set, OUT ones not");
      p.max_packet = w.size() > 5 ? static_cast<uint16_t>(number(w[5], line, 1, 0xFFFF)) : 512;
      p.interface = w.size() > 6 ? static_cast<uint8_t>(number(w[6], line, 0, 0xFF)) : 0;
      d.usb.pipes.push_back(p);
    } else if (kw == "greeting" && d.kind == DeviceSetup::kTcp && w.size() == 2) {
      d.greeting = literal(w[1], line);
    } else if (kw == "queue" && w.size() == 3) {
      d.initial.emplace_back(w[1], literal(w[2], line));
    } else if (kw == "event" && usb && w.size() == 2) {
      d.initial.emplace_back("event", literal(w[1], line));
    } else if (kw == "echo" && (w.size() == 2 || w.size() == 3)) {
      Rule r;
      r.channel = w[1];
      r.any_data = true;
      // respond then sends the received data in place of the action's own, which stays empty.
      r.echo = true;
      Action a;
      a.kind = Action::kReply;
      if (w.size() == 3) a.channel = w[2];
      r.actions.push_back(a);
      d.rules.push_back(std::move(r));
    } else if (kw == "on" && w.size() >= 5 && w[3] == "do") {
      Rule r;
      r.channel = w[1];
      if (w[2] == "*")
        r.any_data = true;
      else
        r.data = literal(w[2], line);
      std::vector<std::string> cur;
      // Runs one step past the end so that the last action is closed too. In on tcp "a" do reply
      // "b" ; close, the semicolon at index 6 ends the reply and i == 8 ends the close.
      for (size_t i = 4; i <= w.size(); ++i) {
        if (i == w.size() || w[i] == ";") {
          r.actions.push_back(action(cur, line));
          cur.clear();
        } else {
          cur.push_back(w[i]);
        }
      }
      d.rules.push_back(std::move(r));
    } else {
      fail(line, "cannot read \"" + raw + "\"");
    }
  }
  return setups;
}

// Everything one device needs. The transports refer to the peer, so it is declared before them and
// destroyed after them.
struct ScriptRunner::Running {
  DeviceSetup setup;
  Peer peer;
  std::unique_ptr<UsbDevice> usb;
  std::unique_ptr<TcpListener> tcp;
  std::unique_ptr<UdpPeer> udp;

  // A rule for tcp matches every TCP connection, as their channels are tcp1, tcp2 and so on; a
  // rule for tcp2 matches that connection alone.
  static bool matches(const std::string& rule, const std::string& channel) {
    return rule == "any" || rule == channel || (rule == "tcp" && channel.rfind("tcp", 0) == 0);
  }

  // The first rule that fits runs all its actions in order and ends the search, so a specific rule
  // must stand before a general one. deliver calls this without the peer's lock, which is why the
  // actions may queue and inject.
  void respond(Peer& p, const std::string& channel, const Bytes& data) {
    for (const Rule& r : setup.rules) {
      if (!matches(r.channel, channel) || (!r.any_data && r.data != data)) continue;
      for (const Action& a : r.actions) {
        const std::string& to = a.channel.empty() ? channel : a.channel;
        switch (a.kind) {
          case Action::kReply: p.queue(to, r.echo ? data : a.data); break;
          case Action::kEvent: p.queue("event", a.data); break;
          case Action::kFault: p.inject(to, a.fault); break;
          case Action::kUnplug:
            if (usb) usb->unplug_soon();
            break;
          case Action::kClose:
            // Ends all connections of the listener, not just the one that sent the data. It only
            // sets a request, so it can be called from the listener's own thread, where stop would
            // try to join itself.
            if (tcp) tcp->close_all();
            break;
        }
      }
      return;
    }
  }
};

ScriptRunner::ScriptRunner() = default;
ScriptRunner::~ScriptRunner() { stop(); }

std::vector<std::string> ScriptRunner::start(const std::vector<DeviceSetup>& setups,
                                             const std::string& root_dir) {
  std::vector<std::string> lines;
  for (const DeviceSetup& s : setups) {
    auto r = std::make_unique<Running>();
    r->setup = s;
    // The responder keeps this pointer. It stays valid when r moves into running_, because only
    // the unique_ptr moves and not the object.
    Running* self = r.get();
    r->peer.set_responder(
        [self](Peer& p, const std::string& ch, const Bytes& d) { self->respond(p, ch, d); });
    // Queued before the transport exists, so the data is ready when its thread first looks.
    for (const auto& [ch, data] : s.initial) r->peer.queue(ch, data);
    std::string err;
    if (s.kind == DeviceSetup::kUsb) {
      r->usb = std::make_unique<UsbDevice>(r->peer, s.usb);
      // fail throws and this device is destroyed, while those started before it keep running until
      // stop.
      if (!r->usb->attach(s.port, root_dir, &err)) fail(s.line, err);
      lines.push_back("usb " + std::to_string(s.port));
    } else if (s.kind == DeviceSetup::kTcp) {
      r->tcp = std::make_unique<TcpListener>(r->peer, s.address, static_cast<uint16_t>(s.port));
      // Set before start, so that even the first connection gets it.
      r->tcp->set_greeting(s.greeting);
      if (!r->tcp->start(&err)) fail(s.line, err);
      // Asks the listener for its port because a setup may say 0, and start then stores the one
      // the system picked.
      lines.push_back("tcp " + s.address + " " + std::to_string(r->tcp->port()));
    } else {
      r->udp = std::make_unique<UdpPeer>(r->peer, s.address, static_cast<uint16_t>(s.port));
      if (!r->udp->start(&err)) fail(s.line, err);
      lines.push_back("udp " + s.address + " " + std::to_string(r->udp->port()));
    }
    running_.push_back(std::move(r));
  }
  return lines;
}

// Ends each transport before its Running goes away; for TCP and UDP that joins the thread, so
// respond is no longer running on it. A second call finds the list empty.
void ScriptRunner::stop() {
  for (auto& r : running_) {
    if (r->usb) r->usb->unplug();
    if (r->tcp) r->tcp->stop();
    if (r->udp) r->udp->stop();
  }
  running_.clear();
}

}  // namespace sim
