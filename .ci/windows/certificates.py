"""certificates.py: throwaway Authenticode certificates, made by openssl ca,
each self-signed, its key in the folder made for them only: for
.ci/windows/signing.py and the run's code-signing certificate of
.ci/release/ci-key.py. Needs openssl.

  Certificates(FOLDER).make(NAME, START, END, uses="code"|"server",
                            password=None)
makes FOLDER (new, 0700) once, then FOLDER/NAME.p12 (PKCS#12, the
certificate and its key, with password) and FOLDER/NAME.pem (the
certificate, which osslsigncode verify -CAfile takes), valid from START to
END (datetimes, UTC), for code signing or TLS servers; it returns the .p12.
The password goes to openssl on its standard input. A command that fails
raises Failed with what it said.
"""
import os
import subprocess


class Failed(Exception):
    """An openssl command failed; its message is the command and its output."""


def openssl(*arguments, stdin=None):
    done = subprocess.run(["openssl", *arguments], input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True,
                          stdin=None if stdin is not None else subprocess.DEVNULL)
    if done.returncode != 0:
        raise Failed("openssl %s: status %d:\n%s" % (" ".join(arguments), done.returncode, done.stdout))


class Certificates:
    """Self-signed certificates made by openssl ca, in folder."""

    def __init__(self, folder):
        self.folder = folder
        os.mkdir(folder, 0o700)
        with open(os.path.join(folder, "index.txt"), "w"):
            pass
        with open(os.path.join(folder, "serial"), "w") as file:
            file.write("01\n")
        with open(os.path.join(folder, "ca.cnf"), "w") as file:
            file.write("[ca]\ndefault_ca = throwaway\n[throwaway]\n"
                       "database = {0}/index.txt\nserial = {0}/serial\nnew_certs_dir = {0}\n"
                       "default_md = sha256\npolicy = anything\nunique_subject = no\n"
                       "[anything]\ncommonName = supplied\n"
                       "[code]\nextendedKeyUsage = codeSigning\nkeyUsage = digitalSignature\n"
                       "[server]\nextendedKeyUsage = serverAuth\nkeyUsage = digitalSignature\n".format(folder))

    def make(self, name, start, end, uses="code", password=None):
        """name.p12 (with password) and name.pem, valid from start to end."""
        base = os.path.join(self.folder, name)
        openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key",
                "-subj", "/CN=segundos %s (throwaway)" % name, "-out", base + ".csr")
        stamp = "%Y%m%d%H%M%SZ"
        openssl("ca", "-batch", "-config", os.path.join(self.folder, "ca.cnf"), "-selfsign",
                "-keyfile", base + ".key", "-in", base + ".csr", "-extensions", uses, "-notext",
                "-startdate", start.strftime(stamp), "-enddate", end.strftime(stamp), "-out", base + ".pem")
        openssl("pkcs12", "-export", "-inkey", base + ".key", "-in", base + ".pem", "-passout", "stdin",
                "-out", base + ".p12", stdin=(password or "") + "\n")
        return base + ".p12"
