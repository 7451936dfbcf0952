#!/usr/bin/env python3
"""TallyGlow-Zidez shell hook for Hermes Agent: reads the hook payload from standard
input, sends the state of its event to the light and answers {}."""

import json
import subprocess
import sys

EXE = "/opt/Tally Glow/TallyGlow-Zidez"

EVENT_STATES = {
    "on_session_start": "IDLE",
    "pre_llm_call": "THINKING",
    "pre_tool_call": "BUSY",
    "post_tool_call": "BUSY",
    "pre_approval_request": "WAIT_CONFIRM",
    "post_approval_response": "WAIT_CONFIRM",
    "api_request_error": "ERROR",
    "on_session_end": "SUCCESS",
    "subagent_start": "THINKING",
    "subagent_stop": "BUSY",
}


def send(state):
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


def main():
    try:
        payload = json.loads(sys.stdin.read())
        name = payload.get("hook_event_name", "") if isinstance(payload, dict) else ""
        state = EVENT_STATES.get(name) if isinstance(name, str) else None
        if state:
            send(state)
    except Exception:
        pass
    sys.stdout.write("{}\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
