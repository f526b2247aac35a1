"""The floors check finds what it is there to find, on a small tree."""

import os
import tempfile
import unittest

import floors

README = """# Tree

## Layout

| Floor | Packages | What they hold |
|---|---|---|
| 0 | `base` | failures |
| 3 | `esp`, `account` | the link |
| 4 | `factory` | factory firmware |

## Next
"""

# Each package: its library's links, the links its users get, and its
# files. The tree as given passes.
PACKAGES = {
    "base": ([], [], {"error.h": "", "error.cc": '#include "base/error.h"\n'}),
    "esp": (["kestrel_base"], ["kestrel_base"],
            {"segment.h": '#include "base/error.h"\n', "port.cc": '#include "esp/segment.h"\n'}),
    "account": (["kestrel_base"], ["kestrel_base"],
                {"client.h": '#include "base/error.h"\n',
                 "client.cc": '#include "account/client.h"\n'}),
    # esp is a private link: its headers are factory's work, not its face.
    "factory": (["kestrel_base", "kestrel_esp"], ["kestrel_base", "$<LINK_ONLY:kestrel_esp>"],
                {"factory.h": "#pragma once\n#include <string>\n#include \"base/error.h\"\n",
                 "factory.cc": '#include "factory/factory.h"\n#include "esp/segment.h"\n'}),
}


class FloorsTest(unittest.TestCase):
    def check(self, change=lambda files, targets: None):
        with tempfile.TemporaryDirectory() as tmp:
            root = os.path.realpath(tmp)
            files = {"README.md": README, "tools/sim/sim.h": ""}
            targets = {}
            for name, (links, interface, sources) in PACKAGES.items():
                files[f"src/{name}/CMakeLists.txt"] = ""
                for f, text in sources.items():
                    files[f"src/{name}/{f}"] = text
                targets[f"kestrel_{name}"] = [
                    "STATIC_LIBRARY", f"src/{name}", [f for f in sources if f.endswith(".cc")],
                    list(links), list(interface), []]
            targets["kestrel_sim"] = ["STATIC_LIBRARY", "tools/sim", [], [], [], ["tools"]]
            change(files, targets)
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            tsv = os.path.join(root, "targets.tsv")
            with open(tsv, "w") as f:
                for name, (kind, folder, sources, links, interface, includes) in targets.items():
                    f.write("\t".join([name, kind, os.path.join(root, folder), ";".join(sources),
                                       ";".join(links), ";".join(interface),
                                       ";".join(os.path.join(root, d) for d in includes)]) + "\n")
            return floors.Checker(root, floors.read_targets(tsv, root),
                                  floors.read_floors(os.path.join(root, "README.md"))).run()

    def test_the_tree_as_given_passes(self):
        self.assertEqual(self.check(), [])

    def test_faults(self):
        def add(path, line):
            return lambda files, targets: files.__setitem__(path, files[path] + line)

        def add_test(files, targets):
            files["src/factory/factory_test.cc"] = '#include "sim.h"\n#include "esp/segment.h"\n'
            targets["factory_test"] = ["EXECUTABLE", "src/factory", ["factory_test.cc"],
                                       ["kestrel_factory", "kestrel_sim", "GTest::gtest"], [], []]

        def unplaced(files, targets):
            files["src/extra/CMakeLists.txt"] = ""

        def circle(files, targets):
            add("src/esp/segment.h", '#include "account/client.h"\n')(files, targets)
            add("src/account/client.h", '#include "esp/segment.h"\n')(files, targets)
            targets["kestrel_esp"][3].append("kestrel_account")
            targets["kestrel_account"][3].append("kestrel_esp")

        cases = [
            # name, change, the problem expected
            ("upward include", add("src/esp/segment.h", '#include "factory/factory.h"\n'),
             "segment.h includes factory/factory.h: factory is on floor 4, above esp on floor 3"),
            ("a header no source includes", lambda files, targets: files.__setitem__(
                "src/account/extra.h", '#include "esp/segment.h"\n'),
             "src/account/extra.h includes esp/segment.h, but kestrel_account does not link"),
            ("unlinked package", add("src/account/client.cc", '#include "esp/segment.h"\n'),
             "client.cc includes esp/segment.h, but kestrel_account does not link kestrel_esp"),
            ("a library using a tool", add("src/esp/port.cc", '#include "sim/sim.h"\n'),
             "port.cc includes sim/sim.h, a tool or test helper"),
            ("a test sees no private link of what it links", add_test,
             "factory_test.cc includes esp/segment.h, but factory_test does not link"),
            ("a package on no floor", unplaced, "src/extra is on no floor"),
            ("a circle on one floor", circle, "packages include each other"),
        ]
        for name, change, want in cases:
            with self.subTest(name):
                problems = self.check(change)
                self.assertTrue(any(want in p for p in problems), problems)

    def test_a_test_may_use_tools_and_the_faces_its_links_bring(self):
        def test(files, targets):
            files["src/account/client_test.cc"] = '#include "sim/sim.h"\n#include "base/error.h"\n'
            targets["account_test"] = ["EXECUTABLE", "src/account", ["client_test.cc"],
                                       ["kestrel_account", "kestrel_sim", "GTest::gtest"], [], []]

        self.assertEqual(self.check(test), [])


if __name__ == "__main__":
    unittest.main()
