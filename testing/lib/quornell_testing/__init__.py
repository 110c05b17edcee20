"""The common base of Quornell's fake outside peers and integration tests (Python 3 standard library only).

- linejson: a threaded line-JSON Unix-socket server (LineJsonServer) and a client (LineClient)
- scenario: the scenario file format and a handler that plays it (see scenario.py for the format)
- recorder: request recording to JSON lines
- harness: private HOME, programs with deadlines, bounded waits, the assistant's log
- peer: a fake peer's process life (ready line, stop on SIGTERM, SIGINT or the end of its input)
- assistant: quornell-assistant run against fake-sync and fake-mcp, and a client of its links
- hostscenario: the assembled QuornellHost run against the fakes (also as a new user meets it), its readers
  and a SIGKILL storm driver
- trust: a test authority for https against the fakes, and the mount namespace in which programs trust it
- pictures: the PNG files programs write for people to look at
- feed: fake-sync feed records (a text message, its event) and a covered scenario
"""

from .assistant import (AssistantRun, LinkClient, active_account, install_fake_agent, model_config, model_requests,
                        write_model_script)
from .harness import (DEFAULT_DEADLINE, Program, TempHome, bin_dir, log_events, parse_log_line, program_path, read_log,
                      require_program, socket_accepts, wait_for, wait_for_file, wait_for_log_event,
                      wait_for_socket)
from .linejson import DEFAULT_MAX_LINE, Connection, LineClient, LineJsonServer, compact, encode_line
from .peer import run_until_stopped, stop_event
from .recorder import Recorder, read_records, read_requests
from .scenario import Scenario, ScenarioError, ScenarioHandler, play

__all__ = [
    "AssistantRun", "LinkClient", "active_account", "install_fake_agent", "model_config", "model_requests", "write_model_script",
    "Connection", "DEFAULT_DEADLINE", "DEFAULT_MAX_LINE", "LineClient", "LineJsonServer", "Program", "Recorder", "Scenario",
    "ScenarioError", "ScenarioHandler", "TempHome", "bin_dir", "compact", "encode_line", "log_events",
    "parse_log_line", "play", "program_path", "read_log", "read_records", "read_requests", "require_program", "run_until_stopped",
    "socket_accepts", "stop_event", "wait_for", "wait_for_file", "wait_for_log_event", "wait_for_socket",
]
