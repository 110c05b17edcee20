"""quornell-assistant killed in the middle of a step that leaves a file or folder behind (a rewrite of the
agent's profile, an agent command, a save of the message progress): the next start removes what the kill
left, each with a log line, and group mentions are drafted again, the replayed one and a new one; an entry of
the profile folder that is not the program's own stays, and the status names it for the user to remove.

The kill comes from a small library the test builds and preloads: it ends the assistant with SIGKILL at the
N-th rename, link or mkdtemp whose target path holds a given text, before that call takes effect (mkdtemp:
just after it), and notes every such call in a file."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing.feed import covered_scenario, message_event, text_message  # noqa: E402
from quornell_testing import (AssistantRun, install_fake_agent, DEFAULT_DEADLINE, log_events,  # noqa: E402
                              model_config, parse_log_line, read_log, read_requests, require_program, wait_for, write_model_script)

DEADLINE = DEFAULT_DEADLINE
STORE = "S1"
GROUPS = ("g1@chatroom", "g2@chatroom")
AGENT_REPLY = {"verdict": "reply", "text": "周五下午三点可以"}
PROFILE_FILES = 5  # the agent's profile set

KILL_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int hits;

/* Notes a call whose target holds $QS_KILL_INTO in $QS_KILL_LOG; true at the $QS_KILL_WHEN-th. */
static int chosen(const char *target) {
  const char *into = getenv("QS_KILL_INTO"), *when = getenv("QS_KILL_WHEN"), *log = getenv("QS_KILL_LOG");
  if (into == NULL || when == NULL || target == NULL || strstr(target, into) == NULL) return 0;
  if (log != NULL) {
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!write(fd, target, strlen(target));
      (void)!write(fd, "\n", 1);
      close(fd);
    }
  }
  return __atomic_add_fetch(&hits, 1, __ATOMIC_SEQ_CST) == atoi(when);
}

int rename(const char *from, const char *to) {
  if (chosen(to)) kill(getpid(), SIGKILL);
  return ((int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename"))(from, to);
}

int renameat(int fromdir, const char *from, int todir, const char *to) {
  if (chosen(to)) kill(getpid(), SIGKILL);
  return ((int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat"))(fromdir, from, todir, to);
}

int linkat(int fromdir, const char *from, int todir, const char *to, int flags) {
  if (chosen(to)) kill(getpid(), SIGKILL);
  return ((int (*)(int, const char *, int, const char *, int))dlsym(RTLD_NEXT, "linkat"))(fromdir, from, todir, to,
                                                                                            flags);
}

char *mkdtemp(char *templ) {
  char *made = ((char *(*)(char *))dlsym(RTLD_NEXT, "mkdtemp"))(templ);
  if (made != NULL && chosen(made)) kill(getpid(), SIGKILL);
  return made;
}
"""


def kinds_of(paths):
    """The temporary names' kinds ("run-", ".profile-", ...) of `paths`."""
    return [os.path.basename(p).split("-", 1)[0] + "-" for p in paths]


def group_message(ident, conv, sent, text):
    return text_message(ident, conv, "group", sent, text)


class AgentLeftovers(unittest.TestCase):
    def prepare(self):
        """A fresh HOME: the assistant's configuration with two groups whose mentions the fake agent answers."""
        self.svc = AssistantRun(require_program(self, "quornell-assistant"), prefix="agent-left-", deadline=DEADLINE)
        self.addCleanup(self.svc.stop)
        self.home = self.svc.home
        model_dir = self.home.make_private_dir("model")
        write_model_script(model_dir, {"openai": {"content": "{}"}})
        _, port = self.svc.start_fake_model(model_dir)
        self.bin_dir, _, self.agent_args = install_fake_agent(self.home)
        with open(os.path.join(self.bin_dir, "scenario.json"), "w") as f:
            json.dump({"run": [{"session": "s1"}, {"final": json.dumps(AGENT_REPLY, ensure_ascii=False)}]}, f)
        now = time.time()
        self.mentions = [group_message("m1", GROUPS[0], now - 30, "@我 周五可以吗"),
                         group_message("n1", GROUPS[1], now - 20, "@我 也看一下")]
        with open(os.path.join(self.svc.data, "fake_mcp.json"), "w") as f:
            json.dump({"store": {"storeId": STORE, "messageHeadCommitSeq": 5, "messages": self.mentions,
                                 "conversations": [{"conversationId": g, "kind": "group", "displayName": g}
                                                   for g in GROUPS]},
                       "rules": []}, f)
        rules = [{"conversationId": g, "displayName": g, "enabled": True, "mentionMe": True,
                  "aggregateWaitSeconds": 0} for g in GROUPS]
        self.svc.write_config(model_config(port, tier=None, groups=rules))
        agent = os.path.join(self.home.app_support, "agent")
        self.profile = os.path.join(agent, "dsh-home", "profiles", "quornell-agent")
        self.tmp = os.path.join(agent, "tmp")
        self.state = os.path.join(self.home.app_support, "state")

    # ---- the kill ----
    def kill_library(self):
        if shutil.which("cc") is None:
            self.skipTest("no C compiler to build the kill library")
        source = os.path.join(self.home.path, "kill_at.c")
        with open(source, "w") as f:
            f.write(KILL_SOURCE)
        library = os.path.join(self.home.path, "kill_at.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", library, source, "-ldl"], check=True,
                       timeout=DEADLINE)
        return library

    def kill_env(self, into, when):
        """The environment of an assistant killed at the `when`-th call into `into`."""
        asan = os.environ.get("ASAN_OPTIONS", "")
        return {"LD_PRELOAD": self.kill_library(), "QS_KILL_INTO": into, "QS_KILL_WHEN": str(when),
                "QS_KILL_LOG": self.kill_log, "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}

    @property
    def kill_log(self):
        return os.path.join(self.home.path, "kill-calls")

    def kill_calls(self):
        try:
            with open(self.kill_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    # ---- the assistant ----
    def agent_status(self, program):
        return self.svc.admin_status(program)["agent"]

    def start(self, env=None, available=True):
        """Starts fake-sync and the assistant; waits for the agent's check and a poll after the head."""
        p = self.svc.start(covered_scenario(time.time(), STORE, 60), env=env, extra_args=self.agent_args)
        checked = wait_for(lambda: (lambda a: a if a["reason"] not in ("not_checked", "checking") else None)(
            self.agent_status(p)), DEADLINE, "the agent checked", program=p)
        if available:
            self.assertTrue(checked["available"], checked)
        sync = os.path.join(self.svc.data, "requests.jsonl")
        wait_for(lambda: any(r.get("command") == "message_events" and r.get("afterSeq") == 0
                             for r in read_requests(sync)), DEADLINE, "a poll after the head", program=p)
        return p, checked

    def mention(self, seq, msg):
        with open(os.path.join(self.svc.data, "feed.jsonl"), "a") as f:
            f.write(json.dumps(message_event(seq, msg, mentioned=True)) + "\n")

    def drafted(self, since=0):
        return [(e["fields"]["conv"], e["fields"]["source"]) for e in log_events(self.home)[since:]
                if e["event"] == "group_draft_ready"]

    def killed(self, p):
        p.wait(DEADLINE)
        self.assertEqual(p.returncode(), -signal.SIGKILL, p.stderr()[-2000:])
        self.svc.programs.remove(p)

    def leftovers(self):
        """What the tree and the state folder hold of this program's temporary names."""
        names = [os.path.join(self.profile, n) for n in os.listdir(self.profile) if n.startswith(".profile-")]
        names += [os.path.join(self.tmp, n) for n in os.listdir(self.tmp)]
        names += [os.path.join(self.state, n) for n in os.listdir(self.state) if n.startswith(".progress-")]
        return sorted(names)

    def removed_lines(self, since):
        """The paths of the log's removal lines after its first `since` lines (whole: a path may hold a space)."""
        lines = [l for l in read_log(self.home).splitlines() if parse_log_line(l)][since:]
        return sorted(l.split(" path=", 1)[1] for l in lines
                      if parse_log_line(l)["event"] in ("agent_stale_entry_removed", "progress_stale_temp_removed"))

    def restart_and_draft(self, left, replayed=True):
        """Starts again without the kill: what the kill left is removed, each with a log line, and the replayed
        mention (`replayed`; else the mention, posted now) and a new one in the other group are drafted."""
        since = len(log_events(self.home))
        again, _ = self.start()
        if not replayed:
            self.mention(1, self.mentions[0])
        wait_for(lambda: self.drafted(since), DEADLINE, "the first mention's draft", program=again)
        self.mention(2, self.mentions[1])
        wait_for(lambda: len(self.drafted(since)) == 2, DEADLINE, "the new mention's draft", program=again)
        again.stop(deadline=DEADLINE)
        self.assertEqual(again.returncode(), 0)
        self.assertEqual(self.drafted(since), [(GROUPS[0], "mention_me"), (GROUPS[1], "mention_me")])
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(self.removed_lines(since), left)

    # ---- cases ----
    def test_a_kill_while_the_profile_is_rewritten_leaves_group_drafting_on(self):
        # The profile's files are written at the check, as the evidence variant before a group run, and back
        # as the static set after it: a kill at the second file of either rewrite.
        for step, rewrite in (("before the agent runs", 1), ("after the agent answered", 2)):
            with self.subTest(step):
                self.prepare()
                at = PROFILE_FILES * rewrite + 2
                p, _ = self.start(env=self.kill_env("/profiles/quornell-agent/", at))
                self.mention(1, self.mentions[0])
                self.killed(p)
                calls = self.kill_calls()
                self.assertEqual(len(calls), at, calls)
                self.assertEqual(len(set(calls[:PROFILE_FILES])), PROFILE_FILES, calls)  # one rename per file
                left = self.leftovers()
                self.assertEqual(kinds_of(left), [".profile-", "evidence-"], left)
                self.assertEqual(self.drafted(), [])
                self.restart_and_draft(left)

    def test_a_kill_during_an_agent_command_or_a_progress_save_leaves_nothing_for_good(self):
        # The check's three commands come first; the fourth of a group run is its evidence profile's dump,
        # the fifth its agent. The progress file's first save, at the first poll, links its temporary file in
        # place.
        for what, into, when, kinds in (("the agent's command", "/agent/tmp/run-", 5, ["evidence-", "run-"]),
                                        ("a progress save", "message-progress.json", 1, [".progress-"])):
            with self.subTest(what):
                self.prepare()
                env = self.kill_env(into, when)
                mention = kinds[0] != ".progress-"
                if mention:
                    p, _ = self.start(env=env)
                    self.mention(1, self.mentions[0])
                else:
                    p = self.svc.start(covered_scenario(time.time(), STORE, 60), env=env, extra_args=self.agent_args)
                self.killed(p)
                left = self.leftovers()
                self.assertLessEqual(set(kinds), set(kinds_of(left)), left)  # a check's command may be cut too
                self.restart_and_draft(left, replayed=mention)

    def test_an_entry_that_is_not_the_programs_own_stays_and_the_status_names_it(self):
        self.prepare()
        os.makedirs(self.profile, mode=0o700)
        d = self.profile
        while d != self.home.app_support:
            os.chmod(d, 0o700)
            d = os.path.dirname(d)
        foreign = os.path.join(self.profile, ".profile-0123456789abcdef")
        with open(foreign, "w") as f:
            f.write("not ours")
        os.chmod(foreign, 0o644)
        p, agent = self.start(available=False)
        self.assertEqual(agent, {"available": False, "reason": "isolation_failed", "version": "", "managed": True,
                                 "path": foreign})
        p.stop(deadline=DEADLINE)
        self.svc.programs.remove(p)
        self.assertTrue(os.path.exists(foreign))
        self.assertEqual(self.removed_lines(0), [])

        os.remove(foreign)  # the user's remedy
        again, agent = self.start()
        self.assertEqual(agent, {"available": True, "reason": "", "version": "0.2.2-rc.5", "managed": True})
        again.stop(deadline=DEADLINE)


if __name__ == "__main__":
    unittest.main()
