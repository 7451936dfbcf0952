/*
 * Builds the text of the generated Python and JavaScript files. quoted_literal walks a string as
 * UTF-8 and, through per-language callbacks, turns it into a double-quoted literal for
 * python_literal or js_literal. python_send_code writes the executable path, the event table from
 * hermes_event_states() and a send() routine, and both Python builders embed that block unchanged.
 * The JavaScript builder embeds the path through js_literal instead. Nothing here touches the file
 * system: callers write the returned strings.
 */
#include "hooks/plugin_sources.hpp"

#include "common/text.hpp"

namespace tallyglow::hooks {

namespace {

// `prefix` followed by `value` as `digits` lower-case hexadecimal digits.
std::string hex_escape(std::string_view prefix, unsigned value, int digits) {
  std::string out(prefix);
  // Starts at the most significant nibble. With digits 4 the shift runs 12, 8, 4, 0, so value
  // 0x2028 yields "2", "0", "2", "8".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += "0123456789abcdef"[(value >> shift) & 0xF];
  return out;
}

// The code point of the well-formed UTF-8 sequence of `length` bytes at `text[at]`.
char32_t code_point_at(std::string_view text, size_t at, size_t length) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[at + k]); };
  if (length == 1) return byte(0);
  // The lead byte keeps its low bits: 0xFF >> (length + 1) is 0x1F for two bytes, 0x0F for three
  // and 0x07 for four. Each continuation byte then adds six bits. For example, E2 80 A8 gives 0x2,
  // then 0x80, then 0x2028.
  char32_t cp = byte(0) & (0xFF >> (length + 1));
  for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(k) & 0x3F);
  return cp;
}

// Characters that end or bend a line somewhere (C0 and C1 controls, DEL, the Unicode line and
// paragraph separators): always written as escapes, so a literal stays on its one line.
bool needs_escape(char32_t cp) {
  // Tab, CR and LF fall under cp < 0x20, so they reach the escape callback, which tries
  // short_escape first.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// A double-quoted literal. `escape` writes one code point that needs an escape; `invalid` writes
// one byte that is not part of valid UTF-8.
template <typename Escape, typename Invalid>
std::string quoted_literal(std::string_view value, Escape escape, Invalid invalid) {
  std::string out = "\"";
  for (size_t i = 0; i < value.size();) {
    // A length of zero is treated as an invalid byte. Only that one byte goes to `invalid`, and
    // the scan resumes at the next byte, so one bad byte never swallows its neighbours.
    const size_t length = common::utf8_sequence_length(value, i);
    if (length == 0) {
      out += invalid(static_cast<unsigned char>(value[i]));
      ++i;
      continue;
    }
    const char32_t cp = code_point_at(value, i, length);
    // Backslash and quote are handled before the control check so the literal cannot end early.
    // Both are ASCII, so casting cp back to char restores the original byte.
    if (cp == '\\' || cp == '"') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (needs_escape(cp)) {
      out += escape(cp);
    } else {
      // Every other character, multi-byte ones included, is copied from the input bytes rather
      // than re-encoded from cp.
      out.append(value.substr(i, length));
    }
    i += length;
  }
  out += '"';
  return out;
}

// These are the two-character escapes both languages share. An empty result tells the caller to
// fall back to a hexadecimal escape.
std::string short_escape(char32_t cp) {
  switch (cp) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return "";
  }
}

// The code both Hermes files share: the executable, the event map and the routine that runs
// the executable for a state, waiting at most five seconds, with nothing it prints reaching
// Hermes.
std::string python_send_code(std::string_view exe) {
  // Writes one dictionary line per event, in hermes_event_states() order, with key and value both
  // made Python literals, for example `    "pre_llm_call": "THINKING",`.
  std::string events;
  for (const auto& [event, state] : hermes_event_states()) {
    events += "    " + python_literal(event) + ": " + python_literal(state) + ",\n";
  }
  // The path is written once as EXE, so every send() in both Python files runs the same executable
  // with "--source hermes".
  return "EXE = " + python_literal(exe) + "\n\nEVENT_STATES = {\n" + events + "}\n\n\n" +
         R"PY(def send(state):
    """Runs the light's executable for `state`; the light is optional, so every failure is
    ignored."""
    try:
        subprocess.run(
            [EXE, "send", state, "--source", "hermes"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            timeout=5,
            check=False,
        )
    except Exception:
        pass
)PY";
}

}  // namespace

std::string python_literal(std::string_view value) {
  return quoted_literal(
      value,
      [](char32_t cp) {
        const std::string short_form = short_escape(cp);
        if (!short_form.empty()) return short_form;
        return cp <= 0xFF ? hex_escape("\\x", cp, 2) : hex_escape("\\u", cp, 4);
      },
      [](unsigned byte) { return hex_escape("\\udc", byte, 2); });
}

// Unlike python_literal, every invalid byte collapses to the same escape, so the original byte
// cannot be recovered from the output.
std::string js_literal(std::string_view value) {
  return quoted_literal(
      value,
      [](char32_t cp) {
        const std::string short_form = short_escape(cp);
        return short_form.empty() ? hex_escape("\\u", cp, 4) : short_form;
      },
      [](unsigned /*byte*/) { return std::string("\\ufffd"); });
}

const std::vector<std::pair<std::string, std::string>>& hermes_event_states() {
  // Built once on the first call and returned by reference. The generated EVENT_STATES and
  // register(ctx) follow this order. Several events share a state, for example pre_tool_call and
  // post_tool_call both report BUSY.
  static const std::vector<std::pair<std::string, std::string>> events = {
      {"on_session_start", "IDLE"},
      {"pre_llm_call", "THINKING"},
      {"pre_tool_call", "BUSY"},
      {"post_tool_call", "BUSY"},
      {"pre_approval_request", "WAIT_CONFIRM"},
      {"post_approval_response", "WAIT_CONFIRM"},
      {"api_request_error", "ERROR"},
      {"on_session_end", "SUCCESS"},
      {"subagent_start", "THINKING"},
      {"subagent_stop", "BUSY"},
  };
  return events;
}

std::string hermes_plugin_manifest(std::string_view plugin_name) {
  // plugin_name goes in unquoted as the YAML value of name. The version is quoted so YAML reads it
  // as the string '1.0', not a number.
  return "name: " + std::string(plugin_name) +
         "\n"
         "version: '1.0'\n"
         "description: TallyGlow-Zidez status indicator hooks\n";
}

std::string hermes_plugin_source(std::string_view exe) {
  // Each hook receives its state through _handler's parameter, so every closure keeps its own
  // state instead of the loop's last one. handle accepts and ignores whatever arguments Hermes
  // passes.
  return "\"\"\"TallyGlow-Zidez integration for Hermes Agent.\"\"\"\n"
         "\n"
         "import subprocess\n"
         "\n" +
         python_send_code(exe) +
         "\n"
         "\n"
         "def _handler(state):\n"
         "    def handle(*args, **kwargs):\n"
         "        send(state)\n"
         "\n"
         "    return handle\n"
         "\n"
         "\n"
         "def register(ctx):\n"
         "    for event, state in EVENT_STATES.items():\n"
         "        ctx.register_hook(event, _handler(state))\n";
}

std::string hermes_shell_hook_source(std::string_view exe) {
  // The script answers {} even when the payload is not JSON, not an object, or names an unknown
  // event: each failure lands in the except, and the write after it still runs. An event missing
  // from EVENT_STATES gives None and sends nothing.
  return "#!/usr/bin/env python3\n"
         "\"\"\"TallyGlow-Zidez shell hook for Hermes Agent: reads the hook payload from standard\n"
         "input, sends the state of its event to the light and answers {}.\"\"\"\n"
         "\n"
         "import json\n"
         "import subprocess\n"
         "import sys\n"
         "\n" +
         python_send_code(exe) +
         "\n"
         "\n"
         "def main():\n"
         "    try:\n"
         "        payload = json.loads(sys.stdin.read())\n"
         "        name = payload.get(\"hook_event_name\", \"\") if isinstance(payload, dict) else "
         "\"\"\n"
         "        state = EVENT_STATES.get(name) if isinstance(name, str) else None\n"
         "        if state:\n"
         "            send(state)\n"
         "    except Exception:\n"
         "        pass\n"
         "    sys.stdout.write(\"{}\\n\")\n"
         "    sys.stdout.flush()\n"
         "\n"
         "\n"
         "if __name__ == \"__main__\":\n"
         "    main()\n";
}

std::string opencode_plugin_source(std::string_view exe) {
  // The event handler reads the type from input.event.type, then input.type, then an empty string
  // that matches no entry. The tool hooks send BUSY directly. send() spawns without waiting,
  // whereas the Python send() waits up to five seconds.
  return "// TallyGlow-Zidez OpenCode plugin\n"
         "// Generated by TallyGlow-Zidez. Reinstall from the control panel to repair this file.\n"
         "\n"
         "const TALLYGLOW_EXE = " +
         js_literal(exe) +
         ";\n"
         "\n"
         "// opencode's event types and the light state each reports (permission.updated is the\n"
         "// name older opencode versions give to a permission request).\n"
         "const EVENT_STATES = new Map([\n"
         "  [\"session.created\", \"THINKING\"],\n"
         "  [\"session.idle\", \"SUCCESS\"],\n"
         "  [\"session.error\", \"ERROR\"],\n"
         "  [\"permission.asked\", \"WAIT_CONFIRM\"],\n"
         "  [\"permission.updated\", \"WAIT_CONFIRM\"],\n"
         "]);\n"
         "\n"
         "// Starts the light's executable for `state` without waiting for it; the light is\n"
         "// optional, so a failure to start it is ignored.\n"
         "/** @param {string} state */\n"
         "function send(state) {\n"
         "  try {\n"
         "    Bun.spawn([TALLYGLOW_EXE, \"send\", state, \"--source\", \"opencode\"], {\n"
         "      stdin: \"ignore\",\n"
         "      stdout: \"ignore\",\n"
         "      stderr: \"ignore\",\n"
         "    });\n"
         "  } catch {\n"
         "    // nothing to report to opencode\n"
         "  }\n"
         "}\n"
         "\n"
         "/** @type {import(\"@opencode-ai/plugin\").Plugin} */\n"
         "export const TallyGlowZidez = async () => ({\n"
         "  event: async (input) => {\n"
         "    /** @type {any} */\n"
         "    const received = input ?? {};\n"
         "    const type = String(received.event?.type ?? received.type ?? \"\");\n"
         "    const state = EVENT_STATES.get(type);\n"
         "    if (state) send(state);\n"
         "  },\n"
         "  \"tool.execute.before\": async () => send(\"BUSY\"),\n"
         "  \"tool.execute.after\": async () => send(\"BUSY\"),\n"
         "});\n";
}

}  // namespace tallyglow::hooks
