#!/usr/bin/env python3
"""Tests of scripts/check-layers.py on small source trees of its own.

    python3 tests/layers/test_check_layers.py

Each case writes a few files under a temporary src/ and names the offence
the check must report, or none.
"""

import importlib.util
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location(
    "check_layers", os.path.join(HERE, "..", "..", "scripts", "check-layers.py"))
check_layers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_layers)

DECODERS_CMAKE = "add_library(quorvel_decoders STATIC\n  state/state_file.cpp\n)\n"


class CheckLayersTest(unittest.TestCase):
    def run_check(self, files):
        with tempfile.TemporaryDirectory() as root:
            src = os.path.join(root, "src")
            for path, text in files.items():
                full = os.path.join(src, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as f:
                    f.write(text)
            return check_layers.check(src)

    def test_cases(self):
        base = {"core/error.h": "#pragma once\n#include <string>\n", "common/logger.h": '#include "core/error.h"\n'}
        cases = [
            ("includes going down", {"api/client.cpp": '#include "common/logger.h"\n#include "api/client.h"\n'}, None),
            ("the program includes anything", {"main.cpp": '#include "cmd/commands.h"\n'}, None),
            ("an include going up", {"core/clock.cpp": '#include "common/logger.h"\n'},
             'src/core/clock.cpp:1: includes "common/logger.h": core (layer 0)'),
            ("an include within a layer", {"messages/ip.h": '\n#include "common/logger.h"\n'},
             'src/messages/ip.h:2: includes "common/logger.h": messages (layer 1)'),
            ("a folder in no layer", {"newthing/x.cpp": '#include "core/error.h"\n'},
             "src/newthing/x.cpp: folder newthing is in no layer"),
            ("an include of a folder in no layer", {"cmd/x.cpp": '#include "newthing/x.h"\n'},
             'includes "newthing/x.h": newthing is in no layer'),
            ("a nested library above its parent", {"ntp/localok/l.cpp": '#include "ntp/engine.h"\n'}, None),
            ("the parent including its nested library", {"ntp/engine.cpp": '#include "ntp/localok/l.h"\n'},
             "ntp (layer 3) may include only lower layers, ntp/localok is layer 4"),
            ("the commands including api ok", {"cmd/commands.cpp": '#include "cmd/apiok/api_ok_command.h"\n'}, None),
            ("generated messages in their library", {"ntp/packet.h": '#include "monitor/v2/monitor_manager.pb.h"\n'},
             None),
            ("generated messages below their library", {"core/ip.h": '#include "monitor/v2/monitor_manager.pb.h"\n'},
             "core (layer 0) may include only lower layers, messages is layer 1"),
            ("an include of a library linked through another",
             {"CMakeLists.txt": "target_link_libraries(quorvel_api PUBLIC quorvel_common)\n"
                                "target_link_libraries(quorvel_common PUBLIC quorvel_core)\n",
              "api/client.cpp": '#include "core/error.h"\n#include "common/logger.h"\n'}, None),
            ("an include of a lower library that is not linked",
             {"CMakeLists.txt": "target_link_libraries(quorvel_api PUBLIC quorvel_core)  # quorvel_common\n"
                                "target_link_libraries(quorvel_common PUBLIC quorvel_core)\n",
              "api/client.cpp": '#include "common/logger.h"\n'},
             'src/api/client.cpp:1: includes "common/logger.h": quorvel_api does not link quorvel_common'),
            ("a nested library's target",
             {"CMakeLists.txt": "target_link_libraries(quorvel_apiok PUBLIC quorvel_core)\n"
                                "target_link_libraries(quorvel_common PUBLIC quorvel_core)\n",
              "cmd/apiok/a.cpp": '#include "common/logger.h"\n'},
             "quorvel_apiok does not link quorvel_common"),
            ("a decoder including a plain header",
             {"CMakeLists.txt": DECODERS_CMAKE, "state/state_file.cpp": '#include "state/json_members.h"\n',
              "state/json_members.h": '#include "core/error.h"\n'}, None),
            ("a decoder including a header that reaches further",
             {"CMakeLists.txt": DECODERS_CMAKE, "state/state_file.h": '#include "state/app_config.h"\n',
              "state/app_config.h": '#include "common/logger.h"\n'},
             'src/state/state_file.h:1: includes "state/app_config.h": a decoder includes only core'),
        ]
        for name, files, want in cases:
            with self.subTest(name):
                problems = self.run_check({**base, **files})
                if want is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(want, problems[0])


if __name__ == "__main__":
    unittest.main()
