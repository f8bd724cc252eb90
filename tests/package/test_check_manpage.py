#!/usr/bin/env python3
"""Tests of check-manpage.py against a small program and page of its own.

    python3 tests/package/test_check_manpage.py

The program is a script that prints help in the parser's layout; each case
changes the page or the help and names the difference the check must report.
"""

import importlib.util
import os
import stat
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("check_manpage", os.path.join(HERE, "check-manpage.py"))
check_manpage = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_manpage)

HELP = {k: textwrap.dedent(v) for k, v in {
    "": """\
        Tool
        Usage: tool [OPTIONS] [COMMAND]

        Options:
          -h,--help                       Print this help message and exit
          --state-dir PATH ($TOOL_STATE)
                                          Directory for storing state
          --ipv4,--no-ipv4                IPv4 monitor (default)

        Commands:
          api                             check API connection
          api ok                          Check API connection
          check                           run a single check
        """,
    "api": """\
        check API connection
        Usage: tool api [OPTIONS] [COMMAND]

        Options:
          -h,--help                       Print this help message and exit

        Commands:
          ok                              Check API connection
        """,
    "api ok": """\
        Check API connection
        Usage: tool api ok [OPTIONS]

        Options:
          -h,--help                       Print this help message and exit
        """,
    "check": """\
        run a single check
        Usage: tool check [OPTIONS] [IP...]

        Positionals:
          IP IP ...                       IP addresses to check

        Options:
          -h,--help                       Print this help message and exit
          --json                          Print the results as JSON
        """,
}.items()}

PAGE = r"""
.TH TOOL 8
.SH OPTIONS
.TP
.BR \-h ", " \-\-help
Help.
.TP
.BI \-\-state\-dir " path"
State, also from TOOL_STATE.
.TP
.BR \-\-ipv4 ", " \-\-no\-ipv4
IPv4.
.SH COMMANDS
.SS "api ok"
Checks.
.SS check
.B check
.IR IP " ..."
.TP
.B \-\-json
JSON.
.SH ENVIRONMENT
.TP
.B TOOL_STATE
The state directory.
"""


class CheckManpageTest(unittest.TestCase):
    def run_check(self, help_texts, page):
        with tempfile.TemporaryDirectory() as tmp:
            program = os.path.join(tmp, "tool")
            with open(program, "w") as f:
                f.write("#!/usr/bin/env python3\nimport sys\n")
                f.write(f"HELP = {help_texts!r}\n")
                f.write('print(HELP[" ".join(a for a in sys.argv[1:] if a != "--help")], end="")\n')
            os.chmod(program, stat.S_IRWXU)
            page_path = os.path.join(tmp, "tool.8")
            with open(page_path, "w") as f:
                f.write(page)
            return check_manpage.compare(program, page_path)

    def test_page_that_matches(self):
        problems, covered = self.run_check(HELP, PAGE)
        self.assertEqual(problems, [])
        self.assertEqual(covered, ["(global)", "api", "api ok", "check"])

    def test_differences_are_reported(self):
        check_help = HELP["check"]
        cases = [
            ("option added to a command",
             {"check": check_help.replace("  --json", "  --exit-status\n  --json")}, PAGE,
             "option of 'check': --exit-status is in the help but has no entry under .SS check"),
            ("option dropped from a command",
             {"check": check_help.replace("  --json                          Print the results as JSON\n", "")},
             PAGE, "option of 'check': --json has an entry under .SS check but is not in the help"),
            ("global option the page lacks", {}, PAGE.replace(".BR \\-\\-ipv4 \", \" \\-\\-no\\-ipv4", ".B \\-\\-ipv4"),
             "global option --no-ipv4 is in the help but has no entry under .SH OPTIONS"),
            ("option documented under the wrong command", {},
             PAGE.replace(".SS \"api ok\"\nChecks.\n", ".SS \"api ok\"\nChecks.\n.TP\n.B \\-\\-json\nJSON.\n"),
             "option of 'api ok': --json has an entry under .SS api ok but is not in the help"),
            ("new command",
             {"": HELP[""].replace("  check   ", "  status                          show state\n  check   "),
              "status": "Usage: tool status [OPTIONS]\n\nOptions:\n  -h,--help  Help\n"},
             PAGE, "command status is in the help but has no entry"),
            ("command the page lacks", {}, PAGE.replace('.SS "api ok"', ".SS api"),
             "command api ok is in the help but has no entry"),
            ("argument not named", {}, PAGE.replace('.IR IP " ..."', ".IR ADDRESS"),
             "argument IP of 'check' is not named under .SS check"),
            ("variable without an entry", {}, PAGE.replace(".B TOOL_STATE", ".B OTHER"),
             "environment variable TOOL_STATE is in the help but has no entry under .SH ENVIRONMENT"),
        ]
        for name, help_changes, page, expected in cases:
            with self.subTest(name):
                problems, _ = self.run_check({**HELP, **help_changes}, page)
                self.assertTrue(any(expected in p for p in problems), f"{expected!r} not in {problems}")


if __name__ == "__main__":
    unittest.main()
