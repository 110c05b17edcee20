"""https against the fakes: a test authority, a server certificate for 127.0.0.1, and a mount namespace in
which the programs trust that authority without any hook of their own.

    authority = TestAuthority(folder)          # made with the openssl command, valid for two days
    fake_model.py ... --tls-cert authority.cert --tls-key authority.key
    launcher = trusting(authority)             # a command prefix; raises Untrusted(reason) where not possible
    Program(launcher + [program, ...])         # the program (and all it starts) trusts the authority

The programs' HTTP client sets no CA option, so it reads the system bundle (SYSTEM_BUNDLE). Inside the
namespace a copy of that bundle with the test authority appended is bind-mounted over it; outside nothing
changes, so the same certificate is refused there. As root the namespace is a plain mount namespace
(unshare -m); otherwise a user namespace maps the caller to root in it (unshare -Urm), where the system
allows that. The prefix execs the program: its process id stays the one the caller started.
"""

import os
import shutil
import subprocess

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
OPENSSL_DEADLINE = 60.0
# $0 is the bundle; the program and its arguments follow.
MOUNT_AND_EXEC = 'mount --bind "$0" %s && exec "$@"' % SYSTEM_BUNDLE


class Untrusted(Exception):
    """The namespace cannot be made here; the message says why."""


def _openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, timeout=OPENSSL_DEADLINE,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class TestAuthority:
    """A certificate authority and a server certificate (with its key) for IP 127.0.0.1 in `folder`, and the
    bundle of the system's authorities plus this one (`bundle`)."""

    def __init__(self, folder):
        if shutil.which("openssl") is None:
            raise Untrusted("the openssl command is not installed")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        self.folder = folder
        self.ca = os.path.join(folder, "ca.crt")
        self.cert = os.path.join(folder, "server.crt")
        self.key = os.path.join(folder, "server.key")
        self.bundle = os.path.join(folder, "ca-certificates.crt")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
                 "-subj", "/CN=Quornell test authority",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
        _openssl("req", "-new", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1",
                 cwd=folder)
        with open(os.path.join(folder, "server.ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n")
        _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                 "-days", "2", "-extfile", "server.ext", "-out", "server.crt", cwd=folder)
        system = b""
        if os.path.isfile(SYSTEM_BUNDLE):
            with open(SYSTEM_BUNDLE, "rb") as f:
                system = f.read()
        with open(self.ca, "rb") as f:
            ours = f.read()
        with open(self.bundle, "wb") as f:
            f.write(system + (b"" if system.endswith(b"\n") or not system else b"\n") + ours)

    def server_args(self):
        """fake-model's arguments that make it serve https with the certificate."""
        return ["--tls-cert", self.cert, "--tls-key", self.key]


def namespace_prefix(bundle):
    """The command prefix that runs a program in a mount namespace with `bundle` over the system bundle."""
    unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-Urm"]
    return unshare + ["--", "sh", "-c", MOUNT_AND_EXEC, bundle]


def trusting(authority):
    """The prefix for `authority`, after a trial run of it; raises Untrusted with the reason when this
    system cannot make the namespace (no unshare, no user namespaces for a non-root caller, no system
    bundle to mount over)."""
    if shutil.which("unshare") is None:
        raise Untrusted("the unshare command is not installed")
    if not os.path.isfile(SYSTEM_BUNDLE):
        raise Untrusted(SYSTEM_BUNDLE + " does not exist: nothing to mount the test authority over")
    prefix = namespace_prefix(authority.bundle)
    check = 'cmp -s "$1" %s' % SYSTEM_BUNDLE
    try:
        got = subprocess.run(prefix + ["sh", "-c", check, "check", authority.bundle], timeout=OPENSSL_DEADLINE,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise Untrusted("%s: %s" % (" ".join(prefix[:2]), e))
    if got.returncode != 0:
        why = got.stdout.decode(errors="replace").strip() or "exit status %d" % got.returncode
        raise Untrusted("cannot mount the test authority in a namespace (%s): %s" % (" ".join(prefix[:2]), why))
    return prefix
