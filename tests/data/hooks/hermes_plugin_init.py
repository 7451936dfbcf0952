"""TallyGlow-Zidez integration for Hermes Agent."""

import subprocess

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


def _handler(state):
    def handle(*args, **kwargs):
        send(state)

    return handle


def register(ctx):
    for event, state in EVENT_STATES.items():
        ctx.register_hook(event, _handler(state))
